#!/usr/bin/env bash
# Checks that a portable x86-64 binary uses instructions beyond the x86-64
# baseline (AVX and wider: VEX/EVEX-encoded instructions, ymm/zmm or mask
# registers) only inside the engine's wide kernel tables, so that nothing
# compiled for a wide instruction set (an inline function or a template
# instantiated in several units) is shared with code that runs everywhere.
# Functions marked OMBREL_FMA_CLONES (spectral/fma_clones.h) have an FMA copy
# of their own, "[clone .fma]", which the loader picks only on processors
# with FMA; those copies are allowed too.
#   scripts/check-isa-leaks.sh BINARY...
set -euo pipefail
status=0
for binary in "$@"; do
  # The wide tables are the binary's kernel tables other than the baseline
  # one (nam/kernels/kernels_*.cpp), each in a namespace of its own.
  wide=$(nm -C "$binary" | sed -n 's/.* nam::kernels::\([a-z0-9_]*\)::table()$/\1/p' | grep -vx baseline | sort -u |
    paste -sd'|' -)
  leaks=$(objdump -d --no-show-raw-insn -C "$binary" | awk -v tables="${wide:-(none)}" '
    BEGIN {
      own = "^(nam::kernels::(" tables ")::|ombrel_eigen_(" tables ")::)"
      inner = "(^|[^a-z_])(ombrel_eigen_(" tables ")|nam::kernels::(" tables "))::"
    }
    /^[0-9a-f]+ <.*>:$/ { name = substr($0, index($0, "<") + 1); sub(/>:$/, "", name); next }
    NF >= 2 && $1 ~ /^[0-9a-f]+:$/ {
      insn = $2
      wide = (insn ~ /^v/ && insn !~ /^(verr|verw)$/) || $0 ~ /%[yz]mm[0-9]|%k[0-7]/
      if (wide && !(name in seen)) {
        seen[name] = 1
        allowed = name ~ own || name ~ inner
        if (name ~ /\[clone \.fma\]/) allowed = 1
        if (!allowed) print "  " name " (" insn ")"
      }
    }')
  if [ -n "$leaks" ]; then
    echo "check-isa-leaks: $binary: instructions beyond the baseline outside the wide kernels:" >&2
    echo "$leaks" | head -40 >&2
    status=1
  else
    echo "check-isa-leaks: $binary: wide instructions only in the wide kernel tables"
  fi
done
exit $status
