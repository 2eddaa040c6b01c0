#!/usr/bin/env bash
# Configures and builds ombrel in build/<name> (default build/release).
#   scripts/build.sh [NAME [extra cmake arguments...]]
# OMBREL_JOBS sets the build's parallelism (default: all cores);
# OMBREL_TARGETS (space-separated) builds only those targets.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
name="${1:-release}"
shift || true
"$root/scripts/setup.sh"
dir="$root/build/$name"
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
targets=()
for t in ${OMBREL_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" --parallel "${OMBREL_JOBS:-$(nproc)}" "${targets[@]}"
