#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the prefix, builds a
# small host adapter and a program that uses the capture library alone
# against the moved package and runs them, and runs the moved tool from an
# unrelated folder on its own demo model.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE CAPTURE_CONSUMER_SOURCE VERSION PLATFORM_ANSWER [CMAKE ARGS...]
set -euo pipefail
build="$1" consumer="$2" capture_consumer="$3" version="$4" answer="$5"
shift 5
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

# ombrel::capture alone: nothing of JUCE, CLI11, the sound-file, resampling,
# plotting or hashing libraries on its link line or among its libraries.
cmake -S "$capture_consumer" -B "$work/capture_consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "$@" >/dev/null
cmake --build "$work/capture_consumer" >/dev/null
link="$(ninja -C "$work/capture_consumer" -t commands capture_consumer | tail -n 1)"
case "$link" in
  *libombrel_capture.a*) ;;
  *) echo "capture_consumer is not linked with the capture library: $link" >&2; exit 1 ;;
esac
if grep -Eio 'juce|cli11|sndfile|samplerate|plplot|nettle|libombrel\.a' <<<"$link $(ldd "$work/capture_consumer/capture_consumer")"; then
  echo "capture_consumer links more than the capture library: $link" >&2
  exit 1
fi
esr="$("$work/capture_consumer/capture_consumer")"
echo "capture_consumer: $esr"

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

# The library's figure is the tool's: evaluate reports the same ESR at -6 dB.
"$tool" evaluate --levels -6 --json "$work/evaluation.json" "$prefix/share/ombrel/models/demo.nam" >/dev/null
python3 - "$work/evaluation.json" "$esr" <<'PY'
import json, sys
levels = json.load(open(sys.argv[1]))["inputs"][0]["levels"]
tool = next(l["esr"]["percent"] for l in levels if l["level_db"] == -6)
name, value = sys.argv[2].split()
if name != "esr_-6db" or abs(float(value) - tool) > 1e-9 * abs(tool):
    sys.exit(f"capture_consumer says {sys.argv[2]}, evaluate says {tool}")
print(f"evaluate at -6 dB: {tool}")
PY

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
