#!/usr/bin/env bash
# Checks the x86-64 baseline kernel path on a processor without AVX, under
# qemu's user-mode emulator (-cpu Nehalem: SSE4.2, no AVX):
#  1. the portable build's kernel and kernel-path tests pass there (any
#     wide instruction that leaked into code running on the baseline would
#     stop them); and the analysis there (where the FMA copies of the spectral and DC
#     filter loops are not taken) gives the event it gives here, byte for
#     byte, on the same kernel path;
#  2. no function outside the wide kernel tables uses a wide instruction;
#  3. asking for a wider path there, or running a build whose lowest kernel
#     path is AVX2 (OMBREL_ISA=avx2), ends with a clear message and exit
#     status 1, not an illegal-instruction crash.
#   scripts/qemu-baseline.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cpu="${OMBREL_QEMU_CPU:-Nehalem}"
if [ "$(uname -m)" != x86_64 ]; then
  echo "qemu-baseline: not an x86-64 machine; nothing to do"
  exit 0
fi
"$root/scripts/build.sh" release >/dev/null
release="$root/build/release"
model="$root/models/demo.nam"

# The kernel tests run every kernel on every path the processor has; the
# whole engine's baseline path runs in the analysis compared below.
echo "qemu-baseline: test_nam's kernel tests under qemu-x86_64 -cpu $cpu"
qemu-x86_64 -cpu "$cpu" "$release/tests/test_nam" --gtest_brief=1 --gtest_filter='KernelPaths.*'

echo "qemu-baseline: ombrel analyze under qemu-x86_64 -cpu $cpu against the same path here"
# The two runs side by side: the emulated one takes the longer.
OMBREL_KERNELS=sse2 "$release/ombrel" analyze "$model" >"$release/qemu-here.json" 2>/dev/null &
here=$!
qemu-x86_64 -cpu "$cpu" "$release/ombrel" analyze "$model" >"$release/qemu-there.json" 2>/dev/null
wait $here
if ! cmp -s "$release/qemu-here.json" "$release/qemu-there.json"; then
  echo "qemu-baseline: the analysis on the baseline processor differs from the same path here" >&2
  exit 1
fi

"$root/scripts/check-isa-leaks.sh" "$release/tests/test_nam" "$release/tests/test_analysis" "$release/ombrel"

# Expects a refusal: exit status 1 and a message naming what is missing.
expect_refusal() {
  local what="$1" pattern="$2"
  shift 2
  local output status=0
  output=$("$@" 2>&1) || status=$?
  echo "qemu-baseline: $what: exit $status: $output"
  if [ "$status" -ne 1 ] || ! grep -q "$pattern" <<<"$output"; then
    echo "qemu-baseline: $what: expected exit status 1 and a message matching '$pattern'" >&2
    exit 1
  fi
}

expect_refusal "OMBREL_KERNELS=avx2" "lacks AVX, AVX2, FMA" \
  env OMBREL_KERNELS=avx2 qemu-x86_64 -cpu "$cpu" "$release/ombrel" info "$model"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/isa-avx2" -G Ninja -DOMBREL_ISA=avx2 -DOMBREL_BUILD_TESTS=OFF \
  -DOMBREL_BUILD_BENCH=OFF -DOMBREL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$root/build/isa-avx2" --parallel "${OMBREL_JOBS:-$(nproc)}" --target ombrel_cli >/dev/null
expect_refusal "OMBREL_ISA=avx2 build" "need a processor with AVX, AVX2, FMA" \
  qemu-x86_64 -cpu "$cpu" "$root/build/isa-avx2/ombrel" info "$model"
echo "qemu-baseline: passed"
