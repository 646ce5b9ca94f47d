#!/usr/bin/env bash
# check_symbols.sh LIBRARY SYMBOLS: the symbols file of libzeltourl1 lists
# exactly what LIBRARY exports, each symbol once (dpkg-gensymbols -c4: no
# symbol missing, none new). A new operation needs its line, with the version
# that brings it.
set -euo pipefail
library=$1 symbols=$2
command -v dpkg-gensymbols >/dev/null || { echo "check_symbols: needs dpkg-gensymbols (dpkg-dev)" >&2; exit 1; }
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
# dpkg-gensymbols reads a package's tree, with the library under its real name.
mkdir -p "$tree/usr/lib"
cp "$(readlink -f "$library")" "$tree/usr/lib/"
version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$(dirname "$symbols")/changelog")
dpkg-gensymbols -plibzeltourl1 -v"$version" -I"$symbols" -P"$tree" \
  -e"$tree/usr/lib/$(basename "$(readlink -f "$library")")" -c4 -O"$tree/symbols"
echo "the symbols file agrees with $(basename "$library")"
