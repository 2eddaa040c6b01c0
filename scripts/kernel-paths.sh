#!/usr/bin/env bash
# Runs the engine and analysis tests once per kernel path (OMBREL_KERNELS)
# that this machine's processor can run, and names the paths it skips.
#   scripts/kernel-paths.sh [BUILD_DIR]     (default build/release, built first)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build/release}"
if [ $# -eq 0 ]; then
  "$root/scripts/build.sh" release >/dev/null
fi
# The build names its kernel paths, lowest first; the widest is tested first.
mapfile -t paths < <("$dir/nam/kernel_paths" | cut -f1 | tac)
ran=() skipped=()
for path in "${paths[@]}"; do
  # The probe test fails, naming what the processor lacks, for a path it
  # cannot run.
  if ! probe=$(OMBREL_KERNELS="$path" "$dir/tests/test_nam" \
    --gtest_filter='KernelPaths.TheProcessorRunsAtLeastTheBaselineAndTheActivePathIsOneOfThem' 2>&1); then
    reason=$(echo "$probe" | grep -o 'description "[^"]*' | head -1 | sed 's/^description "//')
    echo "kernel-paths: skipping $path: ${reason:-the processor cannot run it}"
    skipped+=("$path")
    continue
  fi
  echo "kernel-paths: $path"
  for t in test_nam test_analysis; do
    OMBREL_KERNELS="$path" "$dir/tests/$t" --gtest_brief=1
  done
  ran+=("$path")
done
echo "kernel-paths: tested ${ran[*]:-nothing}; skipped ${skipped[*]:-nothing}"
[ ${#ran[@]} -gt 0 ]
