/* Preloaded into Debian's 32-bit Wine when it runs under qemu-i386 (user
 * mode). qemu (10 as 7.2) leaves the signal context's trap number at -1, so
 * Wine takes every page fault for an illegal instruction (IsBadReadPtr, guard
 * pages and every handled access violation end the process). Filled in from
 * the signal before Wine's own handler sees it.
 *
 * Built with gcc -m32 by scripts/setup.d/wine32.sh.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <sys/ucontext.h>

typedef int (*sigaction_fn)(int, const struct sigaction *, struct sigaction *);
static void (*handlers[NSIG])(int, siginfo_t *, void *);

static int trapno(int sig, const siginfo_t *si) {
  switch (sig) {
    case SIGSEGV: return si->si_code == SI_KERNEL ? 13 : 14; /* #GP : #PF */
    case SIGBUS: return 13;
    case SIGILL: return 6;                                   /* #UD */
    case SIGFPE: return (si->si_code == FPE_INTDIV || si->si_code == FPE_INTOVF) ? 0 : 16;
    case SIGTRAP: return si->si_code == TRAP_TRACE ? 1 : 3;  /* #DB : #BP */
    default: return -1;
  }
}

static void on_trap(int sig, siginfo_t *si, void *ctx) {
  ucontext_t *uc = ctx;
  if (uc->uc_mcontext.gregs[REG_TRAPNO] == -1) uc->uc_mcontext.gregs[REG_TRAPNO] = trapno(sig, si);
  handlers[sig](sig, si, ctx);
}

static int mended(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP;
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
  static sigaction_fn real;
  if (!real) real = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
  if (sig <= 0 || sig >= NSIG || !mended(sig)) return real(sig, act, old);

  void (*before)(int, siginfo_t *, void *) = handlers[sig];
  struct sigaction mine;
  const struct sigaction *use = act;
  if (act && (act->sa_flags & SA_SIGINFO)) {
    mine = *act;
    mine.sa_sigaction = on_trap;
    use = &mine;
  }
  /* In place before the wrapper can run. */
  if (use == &mine) handlers[sig] = act->sa_sigaction;
  int r = real(sig, use, old);
  if (r != 0) {
    handlers[sig] = before;
    return r;
  }
  /* The program sees its own handler, never this one. */
  if (old && (old->sa_flags & SA_SIGINFO) && old->sa_sigaction == on_trap) old->sa_sigaction = before;
  return 0;
}
