#!/bin/sh
# build.sh [FOLDER [CMAKE-OPTION...]]: configures and builds the project in
# FOLDER (default: build) beside the sources. The build tree then holds a
# runnable suite in FOLDER/suite.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-build}
[ $# -gt 0 ] && shift
case $folder in /*) ;; *) folder=$top/$folder ;; esac

"$top/scripts/setup.sh"
generator=""
if command -v ninja >/dev/null 2>&1; then generator="-G Ninja"; fi
if [ ! -f "$folder/CMakeCache.txt" ]; then
	cmake -S "$top" -B "$folder" $generator "$@"
else
	cmake -S "$top" -B "$folder" "$@" >/dev/null
fi
cmake --build "$folder" --parallel "$(nproc)"
