#!/usr/bin/env bash
# Makes docs/daychart.png again: the sample day of the demo, charted by the
# built programs at 23:59 on a fixed day, rendered by ansilove.
# Needs the release build (cmake --workflow --preset test) and the Debian
# packages libfaketime and ansilove.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/build/release
scratch=$(mktemp -d /tmp/daychart-picture.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

python3 "$top/e2e/e2e.py" at '2026-12-22 23:59:00' bash "$top/tools/demo.sh" \
  "$bin/recorder/TICKLOG" "$bin/chart/DAYCHART" "$scratch/demo" > /dev/null
ansilove -q -o "$top/docs/daychart.png" "$scratch/demo/DAYCHART.ANS"
echo "wrote $top/docs/daychart.png"
