#!/usr/bin/env bash
# Runs the generators in tools/ from a built tree and checks that the files
# they write (the models in models/, analysis/bla_x.cpp and the generated
# seed corpus fuzz/corpus/model_load) are the committed ones: any changed
# or new file is reported (git status, untracked files included) and the
# check fails. The files are rewritten in place, so a failure leaves the
# generators' version in the working tree to look at.
#   scripts/check-generated.sh [BUILD_DIR]     (default build/release, built first)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build/release}"
if [ $# -eq 0 ]; then
  "$root/scripts/build.sh" release >/dev/null
fi
cd "$root"
"$dir/tools/make_demo_model" models/demo.nam
"$dir/tools/make_linear_model" models/lowpass.nam
"$dir/tools/make_bla_x" analysis/bla_x.cpp
"$dir/tools/make_fuzz_corpus" fuzz/corpus/model_load
changes=$(git status --porcelain --untracked-files=all -- models analysis/bla_x.cpp fuzz/corpus/model_load)
if [ -n "$changes" ]; then
  echo "check-generated: the generators write files that differ from the committed ones:" >&2
  echo "$changes" >&2
  exit 1
fi
echo "check-generated: models/, analysis/bla_x.cpp and fuzz/corpus/model_load are as the generators write them"
