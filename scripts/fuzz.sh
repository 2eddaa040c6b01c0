#!/usr/bin/env bash
# Builds the libFuzzer targets in scripts/clang.sh's tree (build/clang:
# clang, libc++, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each one for a bounded time on its seed corpus (fuzz/corpus/<name>, new
# inputs go to build/clang/fuzz-work/corpus/<name>), as many targets at a
# time as there are cores.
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

# One fuzzing process per target; as many targets at a time as there are
# cores (each has its seconds to itself), its output in a log printed when it
# ends.
fuzz_one() {
  local target="$1" name="${1#fuzz_}"
  local seeds="$root/fuzz/corpus/$name"
  local work="$dir/fuzz-work/corpus/$name"
  local artifacts="$dir/fuzz-work/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  # A serve input may start several analyses of a second or more each.
  local timeout=10
  [ "$name" = serve ] && timeout=60
  local args=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout="$timeout"
              -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
  [ -d "$seeds" ] || seeds=""
  if "$dir/fuzz/$target" "${args[@]}" "$work" ${seeds:+"$seeds"}; then
    echo 0 >"$dir/fuzz-work/$name.status"
  else
    echo 1 >"$dir/fuzz-work/$name.status"
  fi
}

logs="$dir/fuzz-work"
mkdir -p "$logs"
parallel=$(nproc)
running=0
for target in "${targets[@]}"; do
  if [ $running -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== $target: ${seconds} s" >&2
  rm -f "$logs/${target#fuzz_}.status"
  fuzz_one "$target" >"$logs/${target#fuzz_}.log" 2>&1 &
  running=$((running + 1))
done
wait || true

status=0
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  echo "== $target" >&2
  if [ "$(cat "$logs/$name.status" 2>/dev/null)" = 0 ]; then
    grep -E '^(Done|stat::)' "$logs/$name.log" >&2 || true
  else
    tail -n 60 "$logs/$name.log" >&2
    echo "== $target found a fault; inputs in $dir/fuzz-work/artifacts/$name, its log in $logs/$name.log" >&2
    status=1
  fi
done
exit $status
