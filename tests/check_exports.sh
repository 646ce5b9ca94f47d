#!/bin/sh
# The shared library exports exactly the listed operations and nothing else.
set -eu
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort)
expected=$(sort "$2")
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from $2:"
  printf '%s\n' "$actual"
  exit 1
fi
echo "exports: $(echo $actual)"
