#!/bin/sh
# kit_example_test.sh SOURCE-TOP BUILD-FOLDER
#
# Runs the commands of the README's "Writing a diagnostic" section as they
# stand, with the suite, the work folder and the agent's key file in a
# temporary folder, and checks what they made: the report lines of the
# example stand-alone and under the agent, the link of the programs, and that
# a copy of the example with a mistyped report or a bad message file does not
# build. Stops the agent it started by its pid and leaves nothing behind.
set -eu
top=$1
build=$2
tmp=$(cd "$(mktemp -d)" && pwd -P)
agent_pidfile="$tmp/logs/diagmond.pid"
export SUITE="$tmp/suite" WORK="$tmp/work" BUILD="$build" DIAGMOND_PIDFILE="$agent_pidfile"
status=0

stop_agent() {
	[ -f "$agent_pidfile" ] || return 0
	pid=$(head -n 1 "$agent_pidfile")	# later lines are the agent's records
	case $pid in '' | *[!0-9]*) return 0 ;; esac
	kill "$pid" 2>/dev/null || return 0
	i=0
	while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	if kill -0 "$pid" 2>/dev/null; then
		echo "FAIL: the agent $pid did not end on SIGTERM" >&2
		kill -KILL "$pid" 2>/dev/null || true
		status=1
	fi
}
# The low 24 bits of the keys that ftok makes from a file: its device and
# inode.
key_bits() {
	stat -c '%d %i' "$1" | awk '{ printf "%02x%04x", $1 % 256, $2 % 65536 }'
}
# The library's queue of messages to tests (project 'K') outlives the tests
# that share it by design; the one on these key bits goes. Only while the key
# file exists: a removed file's inode, so its key bits, may already be
# another test's.
remove_test_queue() {
	[ -n "$1" ] || return 0
	for key in $(ipcs -q | awk '{ print $1 }' | grep -Ei "^0x4b$1\$"); do
		ipcrm -Q "$key" || true
	done
}
# The ids of the queues the agent recorded in its pid file ("queue NAME KEY
# ID" lines), read while it runs: once it has removed the file, another
# test's new file may get its inode and queues under the same keys.
recorded_queues() {
	sed -n 's/^queue [a-z]* [0-9a-f]* \([0-9][0-9]*\)$/\1/p' "$agent_pidfile"
}
# The queues of those ids still there.
queues_left() {
	for id in "$@"; do
		awk -v id="$id" '$2 == id { print id }' /proc/sysvipc/msg
	done
}
agent_queues= standalone_key_bits=
cleanup() {
	[ -z "$agent_queues" ] && [ -f "$agent_pidfile" ] && agent_queues=$(recorded_queues)
	stop_agent
	for id in $(queues_left $agent_queues); do
		ipcrm -q "$id" || true
	done
	remove_test_queue "$standalone_key_bits"
	rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
	echo "FAIL: $*" >&2
	status=1
}

# The file holds a line that matches the extended expression.
expect_line() {
	file=$1 re=$2 what=$3
	grep -Eq -- "$re" "$file" || { fail "$what: no line matches /$re/ in:"; cat "$file" >&2; }
}

# ---- The README's commands, as they stand ----
commands="$tmp/kit-commands.sh"
awk '/^### Writing a diagnostic/ { in_section = 1; next }
     in_section && /^#/ { exit }
     in_section && /^    / { print substr($0, 5) }' "$top/README.md" >"$commands"
grep -q 'libtest_add_diagnostic\|cmake -S examples/clocktest' "$commands" ||
	{ echo "FAIL: no kit commands found in $top/README.md" >&2; exit 1; }
mkdir -p "$WORK"
if ! (cd "$top" && sh -eu "$commands") >"$tmp/out" 2>"$tmp/err"; then
	cat "$tmp/out" "$tmp/err" >&2
	echo "FAIL: the README's kit commands failed" >&2
	exit 1
fi

# Stand-alone with CMake's build: its own texts from its catalogue.
date_time='[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
expect_line "$tmp/err" "^Diagnostic\.clocktest\.2000 $date_time clocktest clock INFO: Reading the monotonic clock 500 times in 2 pass\(es\)\." "stand-alone start"
for pass in 1 2; do
	expect_line "$tmp/err" "^Diagnostic\.clocktest\.clock\.2001 $date_time clocktest clock INFO: Pass $pass: 500 readings, the clock never went back; the largest step was [0-9]+ ns\." "stand-alone pass $pass"
done
# The plain compiler line's build, run from the suite: one pass of 1000.
expect_line "$tmp/err" "^Diagnostic\.clocktest\.clock\.2001 $date_time clocktest clock INFO: Pass 1: 1000 readings, the clock never went back" "pkg-config build"
if grep -q 'is newer than the catalogue' "$tmp/err"; then fail "a catalogue just compiled was called stale"; fi
if grep -q 'Could not find text' "$tmp/err"; then
	fail "a text was not found:"
	grep 'Could not find text' "$tmp/err" >&2
fi

# Under the agent, from the option file.
log="$tmp/logs/diagmond.log"
[ -f "$log" ] || { fail "no agent log $log"; exit 1; }
expect_line "$log" "Diagnostic\.clocktest\.2000 .*clocktest clock INFO: Reading the monotonic clock 5000 times in 2 pass\(es\)\." "under the agent: start"
for pass in 1 2; do
	expect_line "$log" "Diagnostic\.clocktest\.clock\.2001 .*clocktest clock INFO: Pass $pass: 5000 readings, the clock never went back" "under the agent: pass $pass"
done
expect_line "$log" "test clocktest ended \(exit status 0\)" "under the agent: the test's end"
# None of the agent's queues may outlive it.
agent_queues=$(recorded_queues)
[ "$(echo $agent_queues | wc -w)" = 3 ] || fail "the agent's pid file records queues \"$agent_queues\", not three"
stop_agent
left=$(queues_left $agent_queues)
if [ -n "$left" ]; then
	fail "the agent left its queues $left:"
	ipcs -q >&2
fi
# The programs below run without the agent, on a key file of their own.
export DIAGMOND_PIDFILE="$tmp/standalone.pid"
: >"$DIAGMOND_PIDFILE"
standalone_key_bits=$(key_bits "$DIAGMOND_PIDFILE")

# ---- How the programs link ----
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
for prog in tolvar diagmond hwlaunch scriptrun kivcmd cputest memtest; do
	file="$SUITE/kiv/bin/$prog"
	[ -f "$file" ] || { fail "$prog is not installed"; continue; }
	if readelf -d "$file" | grep -Eq '\((RUNPATH|RPATH)\)'; then fail "$prog carries a run path"; fi
	if needed "$file" | grep -q '^libtest'; then fail "$prog needs a shared libtest"; fi
done
needed "$SUITE/kiv/bin/clocktest" | grep -qx 'libtest.so.1' || fail "the pkg-config build does not need libtest.so.1"
if needed "$WORK/clocktest-static" | grep -q '^libtest'; then fail "the static pkg-config build needs a shared libtest"; fi
# Away from the suite it finds no texts: each missing number is followed,
# once, by where it was looked for.
(cd "$WORK" && ./clocktest-static -p 2 -o samples=10) 2>"$tmp/away.err" || fail "the static build failed to run away from the suite"
for number in 2000 2001; do
	expect_line "$tmp/away.err" "clocktest-static clock WARNING: \"Could not find text for message id $number\.\"" "away: message $number missing"
	expect_line "$tmp/away.err" "clocktest-static clock WARNING: \"Message $number was looked for in the message files $WORK/\.\./locale/C/LC_MESSAGES/clocktest-static\.msg, $WORK/\.\./\.\./locale/C/LC_MESSAGES/clocktest-static\.msg, .*$WORK/\./clocktest-static\.msg and in the catalogues .*$WORK/\.\./\.\./locale/C/LC_MESSAGES/clocktest-static\.cat\.\"" "away: where $number was looked for"
done
[ "$(grep -c 'Message 2001 was looked for' "$tmp/away.err")" = 1 ] || fail "away: the places for 2001 were named more than once"
grep -A1 'Could not find text for message id 2001\.' "$tmp/away.err" | grep -q 'Message 2001 was looked for' ||
	fail "away: the places do not follow the first WARNING for 2001"
# Run from the suite's programs folder, where it finds its texts.
cp "$WORK/clocktest-static" "$SUITE/kiv/bin/clocktest"
"$SUITE/kiv/bin/clocktest" -o samples=10 2>"$tmp/static.err" || fail "the static build failed to run"
expect_line "$tmp/static.err" "Pass 1: 10 readings" "static pkg-config build"
readelf -d "$SUITE/lib/libtest.so.1" | grep -q 'SONAME.*\[libtest\.so\.1\]' || fail "libtest.so.1 has no soname libtest.so.1"
for sym in $(nm -D --defined-only "$SUITE/lib/libtest.so.1" | awk '{ sub(/@.*/, "", $3); if ($3 != "LIBTEST_1") print $3 }'); do
	grep -qw -- "$sym" "$SUITE/include/libtest.h" "$SUITE/include/control_cmd.h" ||
		fail "libtest.so.1 exports $sym, which the installed headers do not declare"
done
for sym in test_init kiv_message kiv_register_msg_formats kiv_connect kiv_cmd test_end; do
	nm -D --defined-only "$SUITE/lib/libtest.so.1" | grep -q " $sym@@LIBTEST_1\$" || fail "libtest.so.1 does not export $sym under LIBTEST_1"
done

# Each installed header builds on its own, in C and in C++.
for header in "$SUITE"/include/*.h; do
	name=${header##*/}
	printf '#include <%s>\n' "$name" >"$tmp/header.c"
	cc -Wall -Wextra -Werror -I"$SUITE/include" -c -o /dev/null "$tmp/header.c" 2>"$tmp/header.err" ||
		fail "$name does not build on its own in C: $(head -n 3 "$tmp/header.err")"
	c++ -Wall -Wextra -Werror -I"$SUITE/include" -x c++ -c -o /dev/null "$tmp/header.c" 2>"$tmp/header.err" ||
		fail "$name does not build on its own in C++: $(head -n 3 "$tmp/header.err")"
done

for page in man1/tolvar.1 man1/kivcmd.1 man8/diagmond.8 man3/libtest.3; do
	[ -f "$SUITE/share/man/$page" ] || fail "the manual page $page is not installed"
done

# ---- A copy of the example that must not build ----
copy="$tmp/copy"
cp -R "$top/examples/clocktest" "$copy"
cp "$copy/clocktest.c" "$tmp/clocktest.c.orig"
cp "$copy/clocktest.msg" "$tmp/clocktest.msg.orig"
cp "$copy/clocktest.fr.msg" "$tmp/clocktest.fr.msg.orig"
cmake -S "$copy" -B "$copy/build" -DCMAKE_PREFIX_PATH="$SUITE" >"$tmp/configure.log" 2>&1 ||
	{ cat "$tmp/configure.log" >&2; fail "the copy does not configure"; exit 1; }

restore() {
	cp "$tmp/clocktest.c.orig" "$copy/clocktest.c"
	cp "$tmp/clocktest.msg.orig" "$copy/clocktest.msg"
	cp "$tmp/clocktest.fr.msg.orig" "$copy/clocktest.fr.msg"
}

# must_not_build FILE SED-EXPRESSION EXPECTED-TEXT WHAT: the edit must change
# the file, and the build must then fail with the expected text.
must_not_build() {
	file=$1 edit=$2 expected=$3 what=$4
	restore
	sed "$edit" "$tmp/$file.orig" >"$copy/$file"
	if cmp -s "$copy/$file" "$tmp/$file.orig"; then
		fail "$what: the edit changed nothing"
		return
	fi
	if cmake --build "$copy/build" >"$tmp/build.log" 2>&1; then
		fail "$what: built"
		return
	fi
	grep -Fq -- "$expected" "$tmp/build.log" || { fail "$what: no \"$expected\" in:"; cat "$tmp/build.log" >&2; }
}

must_not_build clocktest.c 's/CLOCK_PASSED, pass, samples, largest)/CLOCK_PASSED, pass, samples, "largest")/' \
	"expects argument of type" "a string for %ld"
must_not_build clocktest.c 's/CLOCK_WENT_BACK, pass, i, -step)/CLOCK_WENT_BACK, pass, i)/' \
	"expects a matching" "an argument too few"
must_not_build clocktest.c 's/CLOCK_START, samples, pass_count)/CLOCK_START, samples, pass_count, 3)/' \
	"too many arguments for format" "an argument too many"
must_not_build clocktest.c 's/CLOCK_START, samples/CLOCK_STARTED, samples/' \
	"KIV_MSGFMT_CLOCK_STARTED" "a message that the file does not name"
must_not_build clocktest.msg 's/^2001 /2000 /' \
	"clocktest.msg:9: message 2000 appears twice (first at line 7)" "a number twice"
must_not_build clocktest.msg 's/^6001 /6001x/' \
	"clocktest.msg:15: message 6001: no blank between the number" "a malformed line"
must_not_build clocktest.msg 's/ns\.$/ns%n./' \
	"clocktest.msg:9: message 2001: %n writes through an argument" "a %n"
must_not_build clocktest.fr.msg 's/Passe %d, lecture %d/Passe %s, lecture %d/' \
	"clocktest.fr.msg:8: message 6001 takes (char *, int, long) but (int, int, long) in" "a translation that disagrees"

# ---- A changed message file is compiled anew ----
restore
cmake --build "$copy/build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "the copy does not build"; }
run_copy() { "$copy/build/suite/kiv/bin/clocktest" -o samples=10 2>&1 || true; }
run_copy | grep -q 'INFO: Reading the monotonic clock 10 times' || fail "the copy does not report its text"
sleep 1 # a coarse file clock must see the edit as newer
sed 's/^2000 Reading the monotonic clock/2000 Sampling the monotonic clock/' "$tmp/clocktest.msg.orig" >"$copy/clocktest.msg"
cmake --build "$copy/build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "the edited copy does not build"; }
run_copy | grep -q 'INFO: Sampling the monotonic clock 10 times' || fail "the edited text is not in the rebuilt catalogue"
[ -f "$copy/build/suite/locale/fr/LC_MESSAGES/clocktest.cat" ] || fail "the translation is not compiled"
# A message file edited after its catalogue: start-up says so, naming both.
locale="$copy/build/suite/locale/C/LC_MESSAGES"
touch "$locale/clocktest.msg"
run_copy >"$tmp/stale.err"
expect_line "$tmp/stale.err" "clocktest clock WARNING: \"The message file $locale/clocktest\.msg is newer than the catalogue $locale/clocktest\.cat: " "a stale catalogue"
[ "$(grep -c 'is newer than the catalogue' "$tmp/stale.err")" = 1 ] || fail "the stale catalogue was reported more than once"

exit $status
