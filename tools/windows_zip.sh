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

# The same commit gives the same zip, wherever and whenever it is built. Its
# entries are dated from the commit, and so is each program's header, which
# strip stamps with SOURCE_DATE_EPOCH where it is set, else with the time.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2>/dev/null || true)}
export SOURCE_DATE_EPOCH=${epoch:-1767225600}  # 2026-01-01 without a commit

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

# Neither the umask nor the time zone reaches the zip: zip keeps the files'
# modes, and their times in local time.
find "$stage" -type f -exec chmod 644 {} +
chmod 755 "$stage"/*.EXE
find "$stage" -exec touch -d "@$SOURCE_DATE_EPOCH" {} +

rm -f "$out"
(cd "$stage" && TZ=UTC zip -q -X "$out" TICKLOG.EXE DAYCHART.EXE TICKLOG.TXT \
  DAYCHART.TXT README.TXT LICENSE.TXT)
