#!/usr/bin/env bash
# Builds the libFuzzer targets in scripts/clang.sh's tree (build/clang:
# clang, libc++, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each one for a bounded time on its seed corpus (fuzz/corpus/<name>, new
# inputs go to build/clang/fuzz-work/corpus/<name>).
# Exits non-zero when a target finds a crash, a leak, a sanitizer report, a
# timeout or an out-of-memory; the input is kept in
# build/clang/fuzz-work/artifacts.
#   scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]     (default 60, all targets)
# OMBREL_JOBS sets the build parallelism (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
OMBREL_TARGETS=ombrel_fuzzers "$root/scripts/clang.sh" --build-only
dir="$root/build/clang"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$dir"/fuzz/fuzz_*; do
    [ -x "$exe" ] && targets+=("$(basename "$exe")")
  done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# Seed scripts of the serve fuzzer name models relative to the project root.
cd "$root"
status=0
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  seeds="$root/fuzz/corpus/$name"
  work="$dir/fuzz-work/corpus/$name"
  artifacts="$dir/fuzz-work/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  # A serve input may start several analyses of a second or more each.
  timeout=10
  [ "$name" = serve ] && timeout=60
  args=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout="$timeout"
        -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
  [ -d "$seeds" ] || seeds=""
  echo "== $target: ${seconds} s" >&2
  if ! "$dir/fuzz/$target" "${args[@]}" "$work" ${seeds:+"$seeds"}; then
    echo "== $target found a fault; inputs in $artifacts" >&2
    status=1
  fi
done
exit $status
