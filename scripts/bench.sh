#!/bin/sh
# Builds an optimised tree (build-bench) and runs the benchmarks, which print
# their figures next to the goals they are held to.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
for bench in launch_bench report_bench init_bench; do
	echo "== $bench"
	"$top/build-bench/bench/$bench"
done
