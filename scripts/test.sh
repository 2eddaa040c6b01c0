#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" release
cd "$root/build/release"
ctest --output-on-failure --parallel "$(nproc)" --timeout 900
