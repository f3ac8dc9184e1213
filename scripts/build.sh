#!/bin/sh
# build.sh [FOLDER [CMAKE-OPTION...]]: configures and builds the project in
# FOLDER (default: build) beside the sources. The build tree then holds a
# runnable suite in FOLDER/suite.
#
# Every folder is configured with the same base options (warnings are errors)
# before the ones given, so test.sh and launch.sh configure build/ alike and
# neither makes the other rebuild it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-build}
[ $# -gt 0 ] && shift
case $folder in /*) ;; *) folder=$top/$folder ;; esac

"$top/scripts/setup.sh"
if [ ! -f "$folder/CMakeCache.txt" ]; then
	if command -v ninja >/dev/null 2>&1; then
		cmake -S "$top" -B "$folder" -G Ninja -DTOLVAR_WERROR=ON "$@"
	else
		cmake -S "$top" -B "$folder" -DTOLVAR_WERROR=ON "$@"
	fi
else
	cmake -S "$top" -B "$folder" -DTOLVAR_WERROR=ON "$@" >/dev/null
fi
cmake --build "$folder" --parallel "${TOLVAR_BUILD_JOBS:-$(nproc)}"
