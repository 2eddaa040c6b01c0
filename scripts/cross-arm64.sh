#!/usr/bin/env bash
# Cross-builds the spectral, engine and analysis tests for 64-bit Arm Linux
# (Debian's aarch64 toolchain, arm64 multiarch packages) in build/arm64 and
# runs them under qemu-user. Installs what it needs with apt first (adds the
# arm64 architecture to dpkg); does nothing more when all is present.
#   scripts/cross-arm64.sh [CTEST ARGS...]
# OMBREL_JOBS sets the build's parallelism (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

packages=(g++-aarch64-linux-gnu qemu-user libc6-dev:arm64 libstdc++-12-dev:arm64 libgtest-dev:arm64
  libgmock-dev:arm64 zlib1g-dev:arm64)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "cross-arm64: installing ${missing[*]}" >&2
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${as_root[@]}" dpkg --add-architecture arm64
  fi
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# JUCE's core links zlib. Only the test programs of the lower layers are built: the tool and the
# benchmarks would need arm64 builds of CLI11, libsndfile and Google
# Benchmark, and the generators in tools/ run on the build machine only.
dir="$root/build/arm64"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DOMBREL_NATIVE=OFF -DOMBREL_BUILD_CLI=OFF -DOMBREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --parallel "${OMBREL_JOBS:-$(nproc)}" --target test_spectral test_nam test_analysis
cd "$dir"
ctest --output-on-failure --parallel "${OMBREL_JOBS:-$(nproc)}" --timeout 1800 -L '^(spectral|nam|analysis)$' "$@"
