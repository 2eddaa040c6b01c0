#!/usr/bin/env bash
# Cross-builds the spectral, engine and analysis tests for 64-bit Arm Linux
# (Debian's aarch64 toolchain, arm64 multiarch packages) in build/arm64 and
# runs them under qemu-user. Installs what it needs with apt first (adds the
# arm64 architecture to dpkg); installs nothing when all is present.
#   scripts/cross-arm64.sh [CTEST ARGS...]
# OMBREL_JOBS sets the build's parallelism (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# The arm64 libraries come from Debian's arm64 packages beside the build
# machine's (multiarch); setup.sh updates apt's lists when it installs them.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
  fi
  "${as_root[@]}" dpkg --add-architecture arm64
fi
"$root/scripts/setup.sh" g++-aarch64-linux-gnu qemu-user libc6-dev:arm64 libstdc++-12-dev:arm64 \
  libgtest-dev:arm64 libgmock-dev:arm64 zlib1g-dev:arm64

# Only the test programs of the lower layers are built: the tool and the
# benchmarks would need arm64 builds of CLI11, libsndfile and Google
# Benchmark, and the generators in tools/ run on the build machine only.
# (JUCE's core needs the arm64 zlib; at -O0 it compiles in a third of the
# time, and the tests hardly run it.)
dir="$root/build/arm64"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DOMBREL_NATIVE=OFF -DOMBREL_BUILD_CLI=OFF -DOMBREL_BUILD_BENCH=OFF -DOMBREL_GLUE_OPTIMIZATION=-O0 >/dev/null
cmake --build "$dir" --parallel "${OMBREL_JOBS:-$(nproc)}" --target test_spectral test_nam test_analysis
cd "$dir"
ctest --output-on-failure --parallel "${OMBREL_JOBS:-$(nproc)}" --timeout 1800 -L '^(spectral|nam|analysis)$' "$@"
