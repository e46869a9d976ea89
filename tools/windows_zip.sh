#!/usr/bin/env bash
# Makes the Windows package: both programs, stripped, their manual pages as
# text, and the README's Windows section, all text with CR LF line ends.
#
# Usage: windows_zip.sh OUT.zip TICKLOG.EXE DAYCHART.EXE STRIP SOURCE_DIR
set -euo pipefail
out=$(realpath -m "$1")
ticklog=$2 daychart=$3 strip=$4 source=$5

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

"$strip" -o "$stage/TICKLOG.EXE" "$ticklog"
"$strip" -o "$stage/DAYCHART.EXE" "$daychart"
crlf() { sed 's/$/\r/'; }
for page in TICKLOG DAYCHART; do
  mandoc -T ascii "$source/man/$page.1" | col -bx | crlf >"$stage/$page.TXT"
done
# From its heading to the next one of the same level.
awk '/^## /{on = ($0 == "## On Windows")} on' "$source/README.md" |
  crlf >"$stage/README.TXT"
grep -q . "$stage/README.TXT" || { echo "README has no Windows section" >&2; exit 1; }
crlf <"$source/LICENSE" >"$stage/LICENSE.TXT"

rm -f "$out"
(cd "$stage" && zip -q -X "$out" TICKLOG.EXE DAYCHART.EXE TICKLOG.TXT \
  DAYCHART.TXT README.TXT LICENSE.TXT)
