#!/usr/bin/env bash
# Builds every target with g++ and clang++ at each CMake build type, and with
# g++ at build type None under the flags a Debian package build passes
# (dpkg-buildflags, all hardening on), with warnings fatal. Configures and
# builds only, all combinations at once; fails if any of them warns.
#
# Usage: tools/warning_matrix.sh [work directory, default a temporary one]
set -euo pipefail
cd "$(dirname "$0")/.."

work=${1:-$(mktemp -d /tmp/daychart-warnings.XXXXXX)}
[[ -n ${1:-} ]] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

# Builds with compiler $1 at build type $2 in a directory of its own.
build() {
  local dir=$work/$1-$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$1" \
    -DCMAKE_BUILD_TYPE="$2" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON &&
    cmake --build "$dir"
}

declare -A jobs
names=()
for compiler in g++ clang++; do
  for type in Debug RelWithDebInfo Release MinSizeRel; do
    build "$compiler" "$type" >"$work/$compiler-$type.log" 2>&1 &
    jobs["$compiler $type"]=$!
    names+=("$compiler $type")
  done
done
(
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  # CMake reads no CPPFLAGS; debhelper hands them over in the compile flags.
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
  build g++ None
) >"$work/g++-None.log" 2>&1 &
jobs["g++ None (dpkg-buildflags)"]=$!
names+=("g++ None (dpkg-buildflags)")

status=0
for combination in "${names[@]}"; do
  if wait "${jobs[$combination]}"; then
    echo "ok      $combination"
  else
    echo "FAILED  $combination"
    log=$work/${combination%% (*}.log
    grep -E -A4 '(warning|error):' "${log// /-}" | head -40 || tail -20 "${log// /-}"
    status=1
  fi
done
((status == 0)) || exit 1
echo "no warnings in any build"
