# Sourced by the bench/fuzz-*.sh scripts: builds one libFuzzer target under
# AddressSanitizer and UndefinedBehaviorSanitizer (clang from Debian) and
# runs it against the corpus and dictionary its script writes.
#   fuzz_build NAME SOURCE... [-lLIB...]   sets $work (build/NAME, corpus inside)
#   fuzz_run NAME SECONDS
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

fuzz_build() {
  local name=$1
  shift
  work=$root/build/$name
  mkdir -p "$work/corpus"
  command -v clang++ >/dev/null || { echo "$name: clang++ is missing (apt-get install clang)" >&2; exit 1; }
  clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root" \
    "$@" -o "$work/$name"
}

fuzz_run() {
  local name=$1 seconds=$2
  "$work/$name" -max_total_time="$seconds" -max_len=4096 -dict="$work/dict" "$work/corpus" 2>&1 | tail -n 3
  echo "$name: ${seconds}s without a finding"
}
