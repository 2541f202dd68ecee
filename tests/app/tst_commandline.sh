#!/usr/bin/env bash
# The program's command line without a display: --help and --version print and end with 0 before
# anything starts (no log, no lock file). Anything else that the program does not know (an unknown
# option, a stray argument, an option without its value) is ignored with a warning in the log, and
# the program starts: it takes its lock file, then waits in front of its missing tray.
# Usage: tst_commandline.sh PATH-TO-vellacast VERSION
set -euo pipefail
program=$1
version=$2
work=$(mktemp -d /tmp/vellacast-cli.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
unset DISPLAY WAYLAND_DISPLAY
failures=0

# arguments | a line of standard output that must be there (extended regular expression)
while IFS='|' read -r args pattern; do
  status=0
  # shellcheck disable=SC2086
  "$program" $args >out.txt 2>err.txt || status=$?
  if [ "$status" != 0 ] || ! grep -Eq -- "$pattern" out.txt; then
    echo "FAIL: vellacast $args: exit $status, stdout: $(cat out.txt), stderr: $(cat err.txt)"
    failures=$((failures + 1))
  fi
done <<CASES
--version|^vellacast $version\$
-v|^vellacast $version\$
--help|--minimized +Start in the system tray
-h|^Usage: vellacast \[options\]
--version --bogus|^vellacast $version\$
CASES

if ls vellacast_* vellacast.lock >/dev/null 2>&1; then
  echo "FAIL: the command line alone wrote files: $(ls)"
  failures=$((failures + 1))
fi

# arguments | the warning in the log (extended regular expression)
n=0
while IFS='|' read -r args pattern; do
  n=$((n + 1))
  mkdir "$work/run$n"
  cd "$work/run$n"
  # shellcheck disable=SC2086
  QT_QPA_PLATFORM=offscreen "$program" $args >out.txt 2>&1 &
  pid=$!
  started=no
  for _ in $(seq 600); do
    if [ -e vellacast.lock ] && grep -Eq -- "$pattern" vellacast_*.log 2>/dev/null; then
      started=yes
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  status=0
  wait "$pid" 2>/dev/null || status=$?
  pid=
  if [ "$started" != yes ]; then
    echo "FAIL: vellacast $args did not start with the warning (exit $status): $(cat out.txt)"
    failures=$((failures + 1))
  fi
  if grep -q secret vellacast_*.log 2>/dev/null; then
    echo "FAIL: vellacast $args: a password in the log"
    failures=$((failures + 1))
  fi
done <<CASES
--bogus|Command line: Unknown option 'bogus'\. Ignored\.
--minimized --what|Command line: Unknown option 'what'\. Ignored\.
stray|Command line: Unexpected argument 'stray'\. Ignored\.
-platform|Command line: Missing value after '-platform'\. Ignored\.
https://7:secret@example.org/a|Unexpected argument 'https://example.org/a'\. Ignored\.
CASES
cd "$work"

[ "$failures" = 0 ] && echo PASS
exit "$failures"
