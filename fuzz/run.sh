#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time from its
# committed corpus. Fails on any finding; the crashing input is left in the
# findings directory printed at the end. A finding, once fixed, goes into
# fuzz/corpus/<target>/ under a name that says what it holds, so that every
# later run tries it first.
#
# Usage: fuzz/run.sh [seconds per target, default 60] [target ...]
# FUZZ_WORK=dir keeps the build, the grown corpora and the findings there;
# by default they go to a temporary directory, removed unless a target found
# something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(tally_reader_fuzzer number_roundtrip_fuzzer chart_fuzzer)
CXX=${CXX:-clang++}

# Each target's project sources, and the largest input worth making: the
# reader takes whole files, the others read a fixed few bytes.
declare -A sources=(
  [tally_reader_fuzzer]="shared/tally.cc shared/run_time_error.cc"
  [number_roundtrip_fuzzer]="shared/tally.cc shared/run_time_error.cc"
  [chart_fuzzer]="chart/chart.cc"
)
declare -A max_len=(
  [tally_reader_fuzzer]=65536
  [number_roundtrip_fuzzer]=48
  [chart_fuzzer]=20
)

work=${FUZZ_WORK:-$(mktemp -d /tmp/daychart-fuzz.XXXXXX)}
mkdir -p "$work/bin" "$work/findings"

status=0
for target in "${targets[@]}"; do
  [[ -n ${sources[$target]:-} ]] || { echo "no such target: $target" >&2; exit 2; }
  echo "== $target: build"
  # shellcheck disable=SC2086  # the source list splits on purpose
  "$CXX" -std=c++20 -g -O1 -fno-omit-frame-pointer -I. \
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
      "fuzz/$target.cc" ${sources[$target]} -o "$work/bin/$target"

  echo "== $target: ${seconds}s"
  # New inputs go to the scratch corpus; the committed one is only read.
  mkdir -p "$work/corpus/$target"
  if ! "$work/bin/$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len="${max_len[$target]}" -print_final_stats=1 \
        -artifact_prefix="$work/findings/$target-" \
        "$work/corpus/$target" "fuzz/corpus/$target"; then
    echo "!! $target found a fault; the input is in $work/findings/" >&2
    status=1
  fi
done

if ((status)); then
  ls -l "$work/findings"
elif [[ -z ${FUZZ_WORK:-} ]]; then
  rm -rf "$work"
fi
exit "$status"
