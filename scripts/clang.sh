#!/usr/bin/env bash
# Builds the tool and the whole test suite with clang and LLVM's libc++ in
# build/clang and runs the tests. GoogleTest is compiled from Debian's
# source package for libc++; the benchmarks are left out, since Debian's
# Google Benchmark library is built for libstdc++.
#   scripts/clang.sh [CTEST ARGS...]
# OMBREL_JOBS sets the build's parallelism (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" libc++-14-dev libc++abi-14-dev
CC=clang CXX=clang++ "$root/scripts/build.sh" clang -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DOMBREL_GTEST_SOURCE_DIR=/usr/src/googletest -DOMBREL_BUILD_BENCH=OFF
cd "$root/build/clang"
ctest --output-on-failure --parallel "${OMBREL_JOBS:-$(nproc)}" --timeout 900 "$@"
