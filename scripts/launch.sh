#!/bin/sh
# Builds the suite and runs one real launch from the build tree, as an operator
# would:  cd build/suite/kiv/bin && ./tolvar -o cpu.tvopt YEAR
# The launcher starts the agent (through hwlaunch) when it is down and ends at
# once. This script notes the newest run id before the launch, waits with
# kivcmd wait (at most LAUNCH_WAIT seconds, default 120) for the run that the
# launch started, shows it with kivcmd results, and exits with kivcmd wait's
# status: 0 passed, 1 a test failed, 2 the run did not complete, 3 the wait ran
# out, 4 no run came. Needs the super-user (tolvar sets its user id to 0).
# The agent keeps running afterwards; stop it with: kill "$(cat PIDFILE)".
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
option_file=${1:-cpu.tvopt}
wait_s=${LAUNCH_WAIT:-120}

"$top/scripts/build_and_restart.sh"

cd "$top/build/suite/kiv/bin"
# The run this launch starts is the first one newer than this.
before=$(./kivcmd runs 2>/dev/null | tail -n 1)
echo "launch: ./tolvar -o $option_file $(date +%Y)"
status=0
./tolvar -o "$option_file" "$(date +%Y)" || status=$?
if [ "$status" -ne 0 ]; then
	echo "launch: tolvar ended with status $status: the run was not started" >&2
	exit "$status"
fi
echo "launch: tolvar ended with status 0; waiting for the run to end"
status=0
./kivcmd wait --after "$before" --timeout "$wait_s" || status=$?
newest=$(./kivcmd runs 2>/dev/null | tail -n 1)
if [ -n "$newest" ] && [ "$newest" != "$before" ]; then
	./kivcmd results "$newest" || true
fi
exit "$status"
