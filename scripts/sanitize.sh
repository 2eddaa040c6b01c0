#!/usr/bin/env bash
# Builds the tests with the given sanitizers in build/san-<sanitizers> and
# runs them. Extra arguments go to ctest (for example -L plugin).
#   scripts/sanitize.sh address,undefined
#   scripts/sanitize.sh thread -L plugin
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sanitizers="$1"
shift
name="san-${sanitizers//,/-}"
# Line tables (-g1) are all the sanitizers' reports need. JUCE and the
# tool's glue at -O0: instrumented, they compile three times as fast so.
"$root/scripts/build.sh" "$name" -DOMBREL_SANITIZE="$sanitizers" -DOMBREL_BUILD_BENCH=OFF -DOMBREL_GLUE_OPTIMIZATION=-O0 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cd "$root/build/$name"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
ctest --output-on-failure --parallel "$(nproc)" --timeout 1800 "$@"
