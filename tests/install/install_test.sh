#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the prefix, builds a
# small host adapter against the moved package and runs it, and runs the
# moved tool from an unrelated folder on its own demo model.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE VERSION PLATFORM_ANSWER [CMAKE ARGS FOR THE CONSUMER...]
set -euo pipefail
build="$1" consumer="$2" version="$3" answer="$4"
shift 4
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/first/prefix" >/dev/null
mkdir "$work/moved"
mv "$work/first/prefix" "$work/moved/"
rm -rf "$work/first"
prefix="$work/moved/prefix"

cmake -S "$consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "$@" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$answer"

cd /
tool="$prefix/bin/ombrel"
case "$("$tool" --version)" in
  "ombrel $version, engine kernels: "?*) ;;
  *) echo "wrong --version: $("$tool" --version)" >&2; exit 1 ;;
esac
"$tool" analyze --json "$work/demo.json" 2>/dev/null
key="$(grep -o '"key":"[^"]*"' "$work/demo.json")"
[ "$key" = "\"key\":\"$prefix/share/ombrel/models/demo.nam\"" ] || { echo "analyze used $key" >&2; exit 1; }
echo "ombrel analyze from /: $key"

# A lone copy of the tool has no demo model and says so.
mkdir "$work/lone"
cp "$tool" "$work/lone/"
if "$work/lone/ombrel" analyze >"$work/lone.out" 2>"$work/lone.err"; then
  echo "a lone copy of the tool analysed something" >&2
  exit 1
fi
grep -q "the demo model is not installed next to this program" "$work/lone.err" || {
  cat "$work/lone.err" >&2
  exit 1
}
echo "lone copy: $(cat "$work/lone.err")"
