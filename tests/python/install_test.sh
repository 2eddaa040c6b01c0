#!/usr/bin/env bash
# The package as users install it, each used from an unrelated folder:
#   install_test.sh prefix BUILD_DIR SITE_DIR PYTHON MODEL
#     `cmake --install` of the package into a prefix that is then moved,
#     imported with PYTHONPATH=<moved prefix>/SITE_DIR;
#   install_test.sh pip SOURCE_DIR PYTHON MODEL
#     `pip install --no-build-isolation --no-index` of a clean copy of the
#     source tree (its tracked and new files) into a virtual environment
#     created with --system-site-packages.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

case "$1" in
  prefix)
    build="$2" site="$3" python="$4" model="$5"
    cmake --install "$build" --component python --prefix "$work/first/prefix" >/dev/null
    mkdir "$work/moved"
    mv "$work/first/prefix" "$work/moved/"
    rm -rf "$work/first"
    cd /
    PYTHONPATH="$work/moved/prefix/$site" "$python" "$here/installed_use.py" "$work/moved/prefix/$site" "$model"
    ;;
  pip)
    source="$2" python="$3" model="$4"
    mkdir "$work/source"
    if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      (cd "$source" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do
          if [ -e "$file" ]; then printf '%s\0' "$file"; fi
        done | xargs -0 cp --parents -t "$work/source")
    else
      (cd "$source" && tar --exclude=./build -cf - .) | (cd "$work/source" && tar -xf -)
    fi
    "$python" -m venv --system-site-packages "$work/venv"
    (cd "$work" && "$work/venv/bin/pip" install --quiet --no-build-isolation --no-index ./source)
    cd /
    "$work/venv/bin/python" "$here/installed_use.py" "$work/venv" "$model"
    ;;
  *)
    echo "usage: install_test.sh prefix|pip ..." >&2
    exit 2
    ;;
esac
