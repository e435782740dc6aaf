#!/bin/sh
# Fails when a package includes a header of a package above it, naming every such include.
# Usage: layering.sh <src folder>
set -eu
src=$1

# A package, then the packages it must not include: the window is the native side, which knows
# the logic only through its bridge; the lower packages know neither the shell that wires them
# together nor its front ends.
rules='
window usage shell app doctor installer relay
codex shell window app
common shell window app
relay shell window app
usage shell window app
platform shell window app
'

status=0
while read -r package forbidden; do
  [ -n "$package" ] || continue
  [ -d "$src/$package" ] || { echo "no package $package under $src"; status=1; continue; }
  pattern=$(printf '%s' "$forbidden" | tr ' ' '|')
  if found=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($pattern)/" "$src/$package"); then
    echo "$package must not include $forbidden:"
    printf '%s\n' "$found" | sed "s|^$src/|  |"
    status=1
  fi
done <<EOF
$rules
EOF
exit "$status"
