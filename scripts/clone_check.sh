#!/bin/sh
# clone_check.sh [CHECK...]: clones this repository afresh into awkward places
# and runs the README's test command (.ci/run) in each clone, as a new
# contributor or a CI system would. The checks (default: all, in this order):
#
#   private  the clone lies in a folder of mode 0700 (what mktemp -d makes)
#   quote    the clone's path holds a blank, a single quote and a non-ASCII
#            character
#   long     the clone's path is CLONE_CHECK_LONG characters long (400)
#   taskset  the test command under taskset -c CLONE_CHECK_CPUS (0,1); it
#            prints the time, which must stay under 20 minutes
#   busy     the threaded tests (plain and ThreadSanitizer builds) while
#            every processor of CLONE_CHECK_BUSY_CPUS (default: all) is kept
#            busy, in the clone of an earlier check or a new one
#
# Every run must pass, print less than 100 KB, and leave the System V IPC
# objects (ipcs) and the temporary folder (/tmp) as they were. Run as root,
# each run gets an IPC namespace and a /tmp of its own (unshare), so the
# comparison is exact even while other work runs on the host; otherwise the
# host's ipcs and /tmp are compared. At the end, the test names (ctest -N) of
# the builds made are compared: two builds of one commit list the same names
# (with fewer than two clones a second build is made to compare).
#
# Settings: CLONE_CHECK_REV (the commit to clone, default HEAD),
# CLONE_CHECK_DIR (the folder to work in, default a new one under /var/tmp;
# not under /tmp, which each run replaces). The work folder is removed when
# every check passed and kept for a look otherwise. TOLVAR_BUILD_JOBS and
# TOLVAR_TEST_JOBS pass on to the test command.
set -eu

# Run inside the namespaces: mounts the run's own /tmp, notes ipcs and /tmp,
# runs the command with its output in LOG, notes them again.
if [ "${1:-}" = "--isolated" ]; then
	tmp=$2 log=$3 before=$4 after=$5
	shift 5
	mount --bind "$tmp" /tmp
	{ ipcs; ls -A /tmp; } >"$before"
	status=0
	"$@" >"$log" 2>&1 || status=$?
	{ ipcs; ls -A /tmp; } >"$after"
	exit "$status"
fi

top=$(cd "$(dirname "$0")/.." && pwd)
rev=$(git -C "$top" rev-parse "${CLONE_CHECK_REV:-HEAD}")
long=${CLONE_CHECK_LONG:-400}
cpus=${CLONE_CHECK_CPUS:-0,1}
busy_cpus=${CLONE_CHECK_BUSY_CPUS:-}
checks=${*:-private quote long taskset busy}
for check in $checks; do
	case $check in
	private | quote | long | taskset | busy) ;;
	*)
		echo "clone_check: unknown check $check (private quote long taskset busy)" >&2
		exit 2
		;;
	esac
done

if [ -n "${CLONE_CHECK_DIR:-}" ]; then
	work=$CLONE_CHECK_DIR
	mkdir -p "$work"
else
	work=$(mktemp -d /var/tmp/clone-check.XXXXXX)
fi
work=$(cd "$work" && pwd -P)
case $work/ in /tmp/*)
	echo "clone_check: the work folder may not lie under /tmp: $work" >&2
	exit 2
	;;
esac
# Open, so that only the check's own folders decide who may enter.
chmod 755 "$work"

isolated=no
if [ "$(id -u)" -eq 0 ] && unshare --ipc --mount --propagation private true 2>/dev/null; then
	isolated=yes
fi
echo "clone_check: commit $rev, work folder $work, own IPC namespace and /tmp per run: $isolated"

failed=""
results=$work/results
: >"$results"
clones=""
last_passed=""

# note CHECK RESULT SECONDS BYTES TEXT: one line of the summary.
note() {
	printf '%-8s %-7s %6s s %8s bytes  %s\n' "$1" "$2" "$3" "$4" "$5" >>"$results"
	printf 'clone_check: %s %s (%s s, %s bytes of output) %s\n' "$1" "$2" "$3" "$4" "$5"
	[ "$2" = passed ] || failed="$failed $1"
}

# clone DEST: a fresh clone of the commit at DEST.
clone() {
	mkdir -p "$(dirname "$1")"
	git clone --quiet --no-hardlinks "$top" "$1"
	git -C "$1" checkout --quiet --detach "$rev"
}

# run CHECK DEST COMMAND...: runs the command in the clone DEST, checks its
# status, output size and leftovers, and notes the result.
run() {
	check=$1 dest=$2
	shift 2
	log=$work/$check.log
	snap=$work/$check.snapshot
	start=$(date +%s)
	status=0
	if [ "$isolated" = yes ]; then
		mkdir -p "$work/$check.tmp"
		chmod 1777 "$work/$check.tmp"
		(cd "$dest" && env -u TMPDIR unshare --ipc --mount --propagation private \
			"$top/scripts/clone_check.sh" --isolated "$work/$check.tmp" "$log" "$snap.before" "$snap.after" "$@") ||
			status=$?
	else
		{ ipcs; ls -A /tmp; } >"$snap.before"
		(cd "$dest" && env -u TMPDIR "$@") >"$log" 2>&1 || status=$?
		{ ipcs; ls -A /tmp; } >"$snap.after"
	fi
	seconds=$(($(date +%s) - start))
	bytes=$(wc -c <"$log")
	why=""
	[ "$status" -eq 0 ] || why="$why exit status $status;"
	[ "$bytes" -lt 102400 ] || why="$why output of 100 KB or more;"
	if ! cmp -s "$snap.before" "$snap.after"; then
		why="$why left behind:$(diff "$snap.before" "$snap.after" | sed -n 's/^> / /p' | tr '\n' ' ');"
	fi
	if [ -n "$why" ]; then
		note "$check" FAILED "$seconds" "$bytes" "${why%;}; output: $log"
		echo "clone_check: the end of $log:" >&2
		tail -n 40 "$log" | sed 's/^/    /' >&2
	else
		note "$check" passed "$seconds" "$bytes" "in $dest"
		last_passed=$dest
	fi
	clones="$clones $check"
	printf '%s\n' "$dest" >"$work/$check.clone"
}

# long_path BASE LENGTH: BASE followed by folders up to LENGTH characters.
long_path() {
	path=$1
	while [ "${#path}" -lt "$2" ]; do
		left=$(($2 - ${#path} - 1))
		[ "$left" -gt 100 ] && left=100
		[ "$left" -lt 1 ] && left=1
		path=$path/$(printf "%${left}s" "" | tr ' ' 'l')
	done
	printf '%s' "$path"
}

for check in $checks; do
	case $check in
	private)
		dest=$(mktemp -d "$work/private.XXXXXX")/tolvar
		echo "clone_check: private: in $(dirname "$dest") (mode $(stat -c %a "$(dirname "$dest")"))"
		clone "$dest"
		run private "$dest" ./.ci/run
		;;
	quote)
		dest="$work/o'brien dir é/tolvar"
		clone "$dest"
		run quote "$dest" ./.ci/run
		;;
	long)
		dest=$(long_path "$work/long" "$long")
		echo "clone_check: long: a path of ${#dest} characters"
		clone "$dest"
		run long "$dest" ./.ci/run
		;;
	taskset)
		dest=$work/taskset/tolvar
		clone "$dest"
		echo "clone_check: taskset: .ci/run on processors $cpus"
		run taskset "$dest" taskset -c "$cpus" ./.ci/run
		seconds=$(tail -n 1 "$results" | awk '{print $3}')
		if [ "$seconds" -ge 1200 ]; then
			note taskset FAILED "$seconds" - "took 20 minutes or more on processors $cpus"
		fi
		echo "clone_check: taskset: .ci/run took $seconds s on processors $cpus"
		;;
	busy)
		dest=$last_passed
		if [ -z "$dest" ]; then
			dest=$work/busy/tolvar
			clone "$dest"
			run busy-build "$dest" ./.ci/run
			dest=$last_passed
		fi
		if [ -z "$dest" ]; then
			note busy FAILED 0 0 "no clone whose test command passed"
			continue
		fi
		set --
		[ -z "$busy_cpus" ] || set -- taskset -c "$busy_cpus"
		count=$("$@" nproc)
		echo "clone_check: busy: the threaded tests in $dest while $count processors ${busy_cpus:+($busy_cpus) }are kept busy"
		busy_pids=""
		i=0
		while [ "$i" -lt "$count" ]; do
			"$@" sh -c 'while :; do :; done' &
			busy_pids="$busy_pids $!"
			i=$((i + 1))
		done
		run busy "$dest" "$@" env TOLVAR_TEST_LABEL=threads scripts/test.sh plain tsan
		for pid in $busy_pids; do
			kill "$pid" 2>/dev/null || true
			wait "$pid" 2>/dev/null || true
		done
		;;
	esac
done

# Two builds of one commit list the same tests under the same names.
lists=""
for check in $clones; do
	# The busy check reuses the clone of another.
	[ "$check" != busy ] || continue
	dest=$(cat "$work/$check.clone")
	[ -f "$dest/build/CTestTestfile.cmake" ] || continue
	(cd "$dest/build" && ctest -N) | grep -E '^ *Test +#' >"$work/$check.names"
	lists="$lists $check"
done
set -- $lists
if [ $# -eq 1 ]; then
	dest=$(cat "$work/$1.clone")
	echo "clone_check: names: a second build of the commit in $dest/build-again"
	lists="$lists again"
	"$dest/scripts/build.sh" "$dest/build-again" >"$work/again.log" 2>&1
	(cd "$dest/build-again" && ctest -N) | grep -E '^ *Test +#' >"$work/again.names"
	set -- "$1" again
fi
if [ $# -ge 2 ]; then
	first=$1
	shift
	differ=""
	for other in "$@"; do
		cmp -s "$work/$first.names" "$work/$other.names" || differ="$differ $other"
	done
	tests=$(wc -l <"$work/$first.names")
	if [ -z "$differ" ]; then
		note names passed - - "$tests tests, the same names in the builds of:$lists"
	else
		note names FAILED - - "the names of $first differ from those of:$differ (lists in $work/*.names)"
	fi
fi

echo "clone_check: summary"
sed 's/^/    /' "$results"
if [ -n "$failed" ]; then
	echo "clone_check: failed:$failed; the clones and logs stay in $work" >&2
	exit 1
fi
rm -rf "$work"
echo "clone_check: all checks passed"
