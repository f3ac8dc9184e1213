#!/bin/sh
# build_and_restart.sh: builds build/ as test.sh does (scripts/build.sh) and,
# when the build replaced the program of an agent running from build/, says so
# and stops that agent, by its pid, so that the next launch starts the new
# program. An agent still running a replaced program would go on running the
# deleted old one. The agent is the one named by DIAGMOND_PIDFILE (default
# /var/opt/ORVWhwdiag/logs/diagmond.pid); one running any other program is
# left alone.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
program=$top/build/suite/kiv/bin/diagmond
pidfile=${DIAGMOND_PIDFILE:-/var/opt/ORVWhwdiag/logs/diagmond.pid}

"$top/scripts/build.sh" build >/dev/null

pid=$(head -n 1 "$pidfile" 2>/dev/null || true)
case $pid in '' | *[!0-9]*) exit 0 ;; esac
running=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
# A replaced program reads as "PATH (deleted)"; one replaced in place has
# another file number than the built one.
[ "${running% (deleted)}" = "$program" ] || exit 0
[ "$(stat -L -c %d:%i "/proc/$pid/exe" 2>/dev/null)" != "$(stat -c %d:%i "$program")" ] || exit 0

echo "launch: the build replaced the program of the running agent (pid $pid); restarting it"
kill -TERM "$pid"
waited=0
while [ -d "/proc/$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null || true)" = "$running" ]; do
	if [ "$waited" -ge 300 ]; then
		echo "launch: the agent (pid $pid) did not stop within 30 s of SIGTERM" >&2
		exit 1
	fi
	sleep 0.1
	waited=$((waited + 1))
done
