#!/usr/bin/env bash
# velmora --help and --version: each prints its text on standard output and
# ends with status 0, without a display or a session bus to start against; an
# unknown argument is refused with status 2.
#   command_line_test.sh PATH_TO_VELMORA
set -uo pipefail
program=$1
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {
  local label=$1
  shift
  if "$@"; then
    echo "ok   $label"
  else
    echo "FAIL $label"
    failed=1
  fi
}

# Nothing to start against: a start that went on would fail or hang here.
mkdir "$work/home"
quiet_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_DATA_HOME
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent HOME="$work/home")

for flag in --help -h; do
  status=0
  timeout 30 "${quiet_env[@]}" "$program" "$flag" >"$work/out" 2>"$work/err" || status=$?
  check "$flag ends with status 0 (was $status)" test "$status" -eq 0
  check "$flag prints the usage line" grep -q '^Usage: velmora \[--startup\]' "$work/out"
  check "$flag says velmora pastes the text" grep -q 'velmora pastes what you said' "$work/out"
  for option in --startup --help --version; do
    check "$flag lists $option" grep -qe "^  $option " "$work/out"
  done
  check "$flag writes nothing to standard error" test ! -s "$work/err"
done

status=0
timeout 30 "${quiet_env[@]}" "$program" --version >"$work/out" 2>"$work/err" || status=$?
check "--version ends with status 0 (was $status)" test "$status" -eq 0
check "--version prints the name and version" grep -qx 'velmora 0\.1\.1' "$work/out"
check "--version writes nothing to standard error" test ! -s "$work/err"
# An argument velmora does not know, a near miss of a known one among them, is
# refused with the usage on standard error and status 2, before anything starts.
for flag in --bogus --STARTUP --startup=1 -x help; do
  status=0
  timeout 30 "${quiet_env[@]}" "$program" --startup "$flag" --help >"$work/out" 2>"$work/err" || status=$?
  check "$flag ends with status 2 (was $status)" test "$status" -eq 2
  check "$flag is named on standard error" grep -qxF "velmora: unknown option '$flag'" "$work/err"
  check "$flag is followed by the usage on standard error" grep -q '^Usage: velmora \[--startup\]' "$work/err"
  check "$flag writes nothing to standard output" test ! -s "$work/out"
done

check "nothing makes a file in the home folder" test -z "$(ls -A "$work/home")"

exit "$failed"
