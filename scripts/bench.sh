#!/bin/sh
# Builds an optimised tree (build-bench) and prints the benchmark table: the
# project's figures next to real floors and peers, in interleaved rounds
# (BENCH_ROUNDS, at least 5). Needs root (the agent, rsyslogd's private /dev).
# For steady figures run it on two processors of its own:
#   taskset -c 0,1 scripts/bench.sh
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
exec "$top/build-bench/bench/floors_bench"
