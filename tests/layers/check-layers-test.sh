#!/usr/bin/env bash
# The layer check itself: quiet on includes that run down, loud on one that runs up or on a
# file the table does not place.
set -euo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/message" "$tree/src/producer" "$tree/include" "$tree/binding"
echo '#include "message/Record.h"' >"$tree/src/producer/Sender.h"
echo '' >"$tree/src/message/Record.h"
echo '#include "Record.h"' >"$tree/src/message/Record.cpp"

"$check" "$tree" >/dev/null || { echo "FAIL: downward includes were refused"; exit 1; }

echo '#include "producer/Sender.h"' >>"$tree/src/message/Record.cpp"
if out=$("$check" "$tree"); then echo "FAIL: an upward include passed"; exit 1; fi
grep -q 'src/message/Record.cpp (layer 1) includes src/producer/Sender.h (layer 4)' <<<"$out" ||
  { echo "FAIL: the report does not name the include: $out"; exit 1; }

sed -i '$d' "$tree/src/message/Record.cpp"
echo '' >"$tree/src/Unplaced.h"
if out=$("$check" "$tree"); then echo "FAIL: a file outside the table passed"; exit 1; fi
grep -q 'src/Unplaced.h has no layer' <<<"$out" || { echo "FAIL: $out"; exit 1; }
rm "$tree/src/Unplaced.h"
mkdir -p "$tree/include/c"
echo '' >"$tree/include/c/CApi.h"
echo '#include "c/CApi.h"' >"$tree/binding/Addon.cpp"
"$check" "$tree" >/dev/null || { echo "FAIL: the addon was refused the C interface"; exit 1; }
echo '#include "message/Record.h"' >>"$tree/binding/Addon.cpp"
if out=$("$check" "$tree"); then echo "FAIL: the addon included the library past the C interface"; exit 1; fi
grep -q 'binding/Addon.cpp includes src/message/Record.h: the addon sees only the C interface' <<<"$out" ||
  { echo "FAIL: $out"; exit 1; }
echo "check-layers-test: ok"
