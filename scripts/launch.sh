#!/bin/sh
# Builds the suite and runs one real launch from the build tree, as an operator
# would:  cd build/suite/kiv/bin && ./tolvar -o cpu.tvopt YEAR
# The launcher starts the agent (through hwlaunch) when it is down and ends at
# once; this script then waits, at most LAUNCH_WAIT seconds (default 120), for
# the kernel to be idle again and shows the run's lines from the agent's log
# and a one-line summary. Needs the super-user (tolvar sets its user id to 0).
# The agent keeps running afterwards; stop it with: kill "$(cat PIDFILE)".
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
option_file=${1:-cpu.tvopt}
wait_s=${LAUNCH_WAIT:-120}

"$top/scripts/build.sh" build >/dev/null

pidfile=${DIAGMOND_PIDFILE:-/var/opt/ORVWhwdiag/logs/diagmond.pid}
log=$(dirname "$pidfile")/diagmond.log
offset=0
[ -f "$log" ] && offset=$(wc -c <"$log")

cd "$top/build/suite/kiv/bin"
echo "launch: ./tolvar -o $option_file $(date +%Y)"
status=0
./tolvar -o "$option_file" "$(date +%Y)" || status=$?
if [ "$status" -ne 0 ]; then
	echo "launch: tolvar ended with status $status: the run was not started" >&2
	exit "$status"
fi
echo "launch: tolvar ended with status 0; waiting for the run to end"

# The run has ended when the agent has written its end line for it.
run_lines() { tail -c +"$((offset + 1))" "$log" 2>/dev/null || true; }
waited=0
until run_lines | grep -q ' run ended: ' && ./kivcmd status / 2>/dev/null | grep -q idle; do
	if [ "$waited" -ge "$wait_s" ]; then
		echo "launch: the run did not end within $wait_s s; kernel status:" >&2
		./kivcmd status / >&2 || true
		exit 1
	fi
	sleep 1
	waited=$((waited + 1))
done

echo "launch: the run's lines from $log:"
run_lines | sed 's/^/    /'
summary=$(run_lines | sed -n 's/.* run ended: \(.*\)$/\1/p' | tail -n 1)
echo "launch: summary: $summary"
case $summary in
*" 0 failed, 0 errors reported") exit 0 ;;
*) exit 1 ;;
esac
