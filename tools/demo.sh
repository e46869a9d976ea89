#!/usr/bin/env bash
# Shows the main job on a sample day: lays down a busy day's tally in a
# scratch folder, records one call now, makes the chart and prints it,
# converted from code page 437 for a UTF-8 terminal.
#   demo.sh TICKLOG DAYCHART SCRATCH_DIR
set -euo pipefail
ticklog=$1 daychart=$2 dir=$3

rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
# Midnight to 3 am first; the evening slot is off the scale.
printf ' 2 \r\n 0 \r\n 1 \r\n 6 \r\n 11 \r\n 9 \r\n 14 \r\n 7 \r\n' > DAYCHART.DAT
"$ticklog"
"$daychart"
iconv -f CP437 -t UTF-8 DAYCHART.ANS
# The chart ends in the last bar's colour: the terminal's own back.
printf '\033[0m'
echo "The chart is $dir/DAYCHART.ANS; the tally is reset to zeros."
