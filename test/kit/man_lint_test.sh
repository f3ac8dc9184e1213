#!/bin/sh
# man_lint_test.sh SOURCE-TOP: every manual page is clean under mandoc -Tlint.
# mandoc looks for the pages that one page refers to beside it, so the check
# runs in the pages' folder, where all of the suite's pages lie.
set -eu
top=$1
command -v mandoc >/dev/null 2>&1 || { echo "FAIL: mandoc is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
status=0
cd "$top/man"
for name in tolvar.1 kivcmd.1 diagmond.8 libtest.3; do
	[ -f "$name" ] || { echo "FAIL: no manual page $name" >&2; status=1; }
done
for page in *.[1-9]; do
	if ! out=$(mandoc -Tlint "$page" 2>&1) || [ -n "$out" ]; then
		echo "FAIL: $page is not clean under mandoc -Tlint:" >&2
		echo "$out" >&2
		status=1
	fi
done
exit $status
