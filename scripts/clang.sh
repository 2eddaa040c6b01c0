#!/usr/bin/env bash
# Builds the tool, the whole test suite and the libFuzzer targets with clang,
# LLVM's libc++ (its assertions on), AddressSanitizer and UndefinedBehavior-
# Sanitizer (LeakSanitizer included) in build/clang, and runs the tests.
# GoogleTest is compiled from Debian's source package for libc++; the
# benchmarks are left out, since Debian's Google Benchmark library is built
# for libstdc++. scripts/fuzz.sh runs the fuzz targets of the same tree.
#   scripts/clang.sh [CTEST ARGS...]
#   scripts/clang.sh --build-only      configure and build (OMBREL_TARGETS) only
# OMBREL_JOBS sets the build's parallelism (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
"$root/scripts/setup.sh" libc++-14-dev libc++abi-14-dev
# The tests' own code, the tool's glue and JUCE at -O0 (the build's
# heaviest compiles under the sanitizers; the code under test keeps -O2).
# Line tables are all the sanitizers' reports need (file and line of each
# frame); full debug information would take a sixth more to compile.
CC=clang CXX=clang++ "$root/scripts/build.sh" clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  -DOMBREL_SANITIZE=address,undefined -DOMBREL_BUILD_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-stdlib=libc++ -D_LIBCPP_ENABLE_ASSERTIONS=1" -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
  -DOMBREL_GTEST_SOURCE_DIR=/usr/src/googletest -DOMBREL_BUILD_BENCH=OFF -DOMBREL_BUILD_TOOLS=OFF \
  -DOMBREL_TEST_OPTIMIZATION=-O0 -DOMBREL_GLUE_OPTIMIZATION=-O0
[ $build_only -eq 0 ] || exit 0
cd "$root/build/clang"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
ctest --output-on-failure --parallel "${OMBREL_JOBS:-$(nproc)}" --timeout 1800 "$@"
