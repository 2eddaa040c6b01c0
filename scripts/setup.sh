#!/usr/bin/env bash
# Installs, with Debian's apt, every package that the build, the tests, the
# benchmarks, the fuzzers and the command-line tool need. Does nothing when
# all of them are present; safe to run any number of times. Packages given
# as arguments (e.g. by scripts/clang.sh) are installed too.
#   scripts/setup.sh [EXTRA PACKAGE...]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libeigen3-dev nlohmann-json3-dev juce-modules-source
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libsndfile1-dev
  clang libclang-rt-14-dev clang-format
  qemu-user
  libsamplerate0-dev libplplot-dev plplot-driver-cairo nettle-dev
  liblbfgspp-dev
  python3 python3-dev python3-venv python3-setuptools python3-wheel python3-pip
  pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-matplotlib
  chromium
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
