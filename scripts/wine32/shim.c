/* Preloaded into Debian's 32-bit Wine when it runs under qemu-i386 (user
 * mode). It mends two places where qemu 7.2 differs from the kernel and Wine
 * relies on the kernel:
 *
 * - MAP_FIXED_NOREPLACE is ignored, so the address is just a hint: Wine's
 *   reservation of the address space then probes for minutes per process.
 *   Emulated here: a mapping that does not land on the address is undone and
 *   fails with EEXIST. An offset that is not page-aligned must fail with
 *   EINVAL (Wine falls back to reading PE sections with 0x200 alignment);
 *   qemu maps something else instead.
 * - The signal context's trap number stays -1, so Wine takes every page fault
 *   for an illegal instruction. Filled in from the signal before Wine's own
 *   handler sees it.
 *
 * Built with gcc -m32 by scripts/setup.d/wine32.sh.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/ucontext.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

#define PAGE 4096u

static void *map(void *addr, size_t len, int prot, int flags, int fd, uint64_t off) {
  if (off % PAGE) { errno = EINVAL; return MAP_FAILED; }
  int noreplace = flags & MAP_FIXED_NOREPLACE;
  flags &= ~MAP_FIXED_NOREPLACE;
  long r = syscall(SYS_mmap2, addr, len, prot, flags, fd, (unsigned long)(off / PAGE));
  if (r == -1) return MAP_FAILED;
  /* qemu takes the address as a hint and uses it when the range is free. A
   * check of the map beforehand would race with other threads' mappings. */
  if (noreplace && (void *)r != addr) {
    syscall(SYS_munmap, (void *)r, len);
    errno = EEXIST;
    return MAP_FAILED;
  }
  return (void *)r;
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (off < 0) { errno = EINVAL; return MAP_FAILED; }
  return map(addr, len, prot, flags, fd, (uint64_t)off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) {
  if (off < 0) { errno = EINVAL; return MAP_FAILED; }
  return map(addr, len, prot, flags, fd, (uint64_t)off);
}

/* --- trap numbers ------------------------------------------------------- */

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
