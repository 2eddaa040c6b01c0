#!/usr/bin/env bash
# Runs the engine and analysis tests once per kernel path (OMBREL_KERNELS)
# that this machine's processor can run, and names the paths it skips.
#   scripts/kernel-paths.sh [--skip-active] [BUILD_DIR]     (default build/release, built first)
# --skip-active leaves out the path the build picks by itself (the one
# `ombrel --version` names), for a caller that has just run the whole suite
# on it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
skip_active=0
if [ "${1:-}" = --skip-active ]; then
  skip_active=1
  shift
fi
dir="${1:-$root/build/release}"
if [ $# -eq 0 ]; then
  "$root/scripts/build.sh" release >/dev/null
fi
# The build names its kernel paths, lowest first; the widest is tested first.
mapfile -t paths < <("$dir/nam/kernel_paths" | cut -f1 | tac)
active=""
if [ $skip_active -eq 1 ]; then
  active=$(env -u OMBREL_KERNELS "$dir/ombrel" --version | sed -n 's/.*engine kernels: \([a-z0-9]*\).*/\1/p')
  [ -n "$active" ] || { echo "kernel-paths: $dir/ombrel --version names no kernel path" >&2; exit 1; }
fi
ran=() skipped=()
for path in "${paths[@]}"; do
  if [ "$path" = "$active" ]; then
    echo "kernel-paths: skipping $path: the active path, already tested"
    skipped+=("$path")
    continue
  fi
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
  # Through CTest, one process per test, on every core.
  OMBREL_KERNELS="$path" ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 900 \
    -L '^(nam|analysis)$'
  ran+=("$path")
done
echo "kernel-paths: tested ${ran[*]:-nothing}; skipped ${skipped[*]:-nothing}"
[ ${#ran[@]} -gt 0 ] || [ -n "$active" ]
