#!/bin/sh
# The shared library exports exactly the operations that the export list,
# include/ZELTOurl.def, names, and nothing else.
#   check_exports.sh LIBRARY DEF
set -eu
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort)
expected=$(awk '/^[ \t]*;/ {next} /^EXPORTS/ {on=1; next} on && NF {print $1}' "$2" | sort)
if [ -z "$expected" ]; then
  echo "$2 names no export"
  exit 1
fi
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from $2:"
  printf '%s\n' "$actual"
  exit 1
fi
echo "exports: $(echo $actual)"
