#!/usr/bin/env bash
# Makes the Windows package: both programs, stripped, their manual pages as
# text in their Windows reading, the batch files and the README of windows/,
# and the licence; all text with CR LF line ends and at most 79 columns, as
# Notepad and a console show it whole.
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
texts=(TICKLOG.TXT DAYCHART.TXT LOGON.BAT CHART.BAT README.TXT LICENSE.TXT)
for page in TICKLOG DAYCHART; do
  # The pages read the register "windows" for what Windows does otherwise.
  printf '.nr windows 1\n' | cat - "$source/man/$page.1" |
    mandoc -T ascii | col -bx | crlf >"$stage/$page.TXT"
done
for file in LOGON.BAT CHART.BAT README.TXT; do
  crlf <"$source/windows/$file" >"$stage/$file"
done
crlf <"$source/LICENSE" >"$stage/LICENSE.TXT"
# Each text: ASCII, every line ended by CR LF, at most 79 columns before it.
for text in "${texts[@]}"; do
  LC_ALL=C awk '!/\r$/ || length($0) > 80 || /[^\r -~]/ { bad = 1 }
                END { exit bad }' "$stage/$text" &&
    [ "$(tail -c 2 "$stage/$text" | od -An -tx1)" = " 0d 0a" ] ||
    { echo "$text: not ASCII, CR LF and at most 79 columns" >&2; exit 1; }
done

# Neither the umask nor the time zone reaches the zip: zip keeps the files'
# modes, and their times in local time.
find "$stage" -type f -exec chmod 644 {} +
chmod 755 "$stage"/*.EXE
find "$stage" -exec touch -d "@$SOURCE_DATE_EPOCH" {} +

rm -f "$out"
(cd "$stage" && TZ=UTC zip -q -X "$out" TICKLOG.EXE DAYCHART.EXE "${texts[@]}")
