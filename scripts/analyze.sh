#!/usr/bin/env bash
# Sets up, builds and runs the main job: the analysis of a model file, the
# project's demo model when none is given. Extra arguments go to
# `ombrel analyze` (for example --json FILE).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" release >&2
exec "$root/build/release/ombrel" analyze "$@"
