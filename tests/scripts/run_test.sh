#!/usr/bin/env bash
# scripts/run and scripts/install-deps, unchanged, from a copy of the scripts
# folder, on stand-ins for the system: id, sudo, runuser, dpkg-query, apt-get
# and cmake are stubs that log what they are asked to do (with the user they
# would run as), and the cmake stub builds a velmora that logs how it started.
#   run_test.sh SOURCE_DIR
# The stubs' bodies are quoted so that they expand when they run; the checks
# call their helpers through check.
# shellcheck disable=SC2016,SC2317
set -uo pipefail
source_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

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

# The real tools the scripts use besides the stubs; sudo is not among them.
tools=$work/tools
mkdir -p "$tools"
for tool in bash env grep mkdir cat chmod stat nproc dirname tee rm; do
  ln -s "$(command -v "$tool")" "$tools/$tool"
done

stubs=$work/stubs
with_sudo=$work/with-sudo
mkdir -p "$stubs" "$with_sudo"
stub() {
  printf '#!/bin/bash\n%s\n' "$2" >"$1"
  chmod +x "$1"
}
stub "$stubs/id" '
case "$*" in
  -u) echo "$FAKE_UID" ;;
  -un) if [[ $FAKE_UID == 0 ]]; then echo root; else echo "$USER"; fi ;;
  "-u "*) echo 1000 ;;
  *) exit 1 ;;
esac'
stub "$with_sudo/sudo" 'echo "sudo $*" >>"$LOG"; FAKE_UID=0 exec "$@"'
# runuser -u USER -- COMMAND...
stub "$stubs/runuser" 'echo "runuser $2 ${*:4}" >>"$LOG"; FAKE_UID=1000 USER=$2 exec "${@:4}"'
# dpkg-query -W -f=FORMAT PACKAGE...: the packages in FAKE_MISSING (or all)
# are missing until apt-get installs them.
stub "$stubs/dpkg-query" '
for p in "${@:3}"; do
  if [[ " $FAKE_MISSING " == *" $p "* || $FAKE_MISSING == all ]] && ! grep -qx -- "$p" "$LOG.installed" 2>/dev/null; then
    echo "dpkg-query: no packages found matching $p" >&2
  else
    echo "$p install ok installed"
  fi
done'
stub "$stubs/apt-get" '
echo "apt-get as $FAKE_UID: $*" >>"$LOG"
if [[ $1 == install ]]; then printf "%s\n" "${@:5}" >>"$LOG.installed"; fi'
stub "$stubs/locale" 'echo tr_TR.utf8'
# The configure step keeps a cached client id unless its entry is removed
# (-U), as CMake does with a cache variable.
stub "$stubs/cmake" '
echo "cmake as $FAKE_UID: $*" >>"$LOG"
if [[ $1 == --preset ]]; then
  mkdir -p build/release
  if [[ " $* " == *" -U VELMORA_GOOGLE_CLIENT_ID "* || ! -f build/release/CMakeCache.txt ]]; then
    echo "VELMORA_GOOGLE_CLIENT_ID:STRING=${VELMORA_GOOGLE_CLIENT_ID-}" >build/release/CMakeCache.txt
  fi
elif [[ $1 == --build ]]; then
  mkdir -p build/release/src/main
  printf "#!/bin/bash\necho \"velmora as \$FAKE_UID (\$USER), runtime \${XDG_RUNTIME_DIR-unset}: \$*\" >>\"\$LOG\"\n" \
    >build/release/src/main/velmora
  chmod +x build/release/src/main/velmora
fi'

repo=$work/repo
log=$work/log
out=$work/stderr
# scripts/run in a fresh copy of the scripts, as user FAKE_UID (0 = root),
# with the given variables and sudo on the PATH unless the first word is
# "no-sudo". Its log is in $log, its errors in $out, its status in $status.
status=0
run() {
  local path="$stubs:$with_sudo:$tools"
  if [[ ${1:-} == no-sudo ]]; then
    path="$stubs:$tools"
    shift
  fi
  rm -rf "$repo" "$log" "$log.installed"
  mkdir -p "$repo/scripts"
  cp "$source_dir/scripts/run" "$source_dir/scripts/install-deps" "$repo/scripts/"
  : >"$log"
  env -i PATH="$path" HOME="$work" LOG="$log" USER=asha FAKE_MISSING= "$@" \
    bash "$repo/scripts/run" --hidden "two words" 2>"$out" >/dev/null
  status=$?
}
logged() { grep -qF -- "$1" "$log"; }
not_logged() { ! grep -qF -- "$1" "$log"; }
said() { grep -qF -- "$1" "$out"; }
not_said() { ! said "$1"; }

run FAKE_UID=1000
check "a user with every package: no sudo, no apt-get" not_logged "apt-get"
check "a user with every package: velmora runs as the user with the arguments" \
  logged "velmora as 1000 (asha), runtime unset: --hidden two words"
check "a build without a client says it cannot sign in" said "has no Google OAuth client"
check "a build without a client is configured as it was" logged "cmake as 1000: --preset release"
check "scripts/run ends as velmora does" test "$status" = 0

run FAKE_UID=1000 FAKE_MISSING="cmake libgtk-3-dev chromium clang-16"
check "a user with packages missing: apt-get runs through sudo" \
  logged "sudo env DEBIAN_FRONTEND=noninteractive apt-get install"
check "a user with packages missing: apt-get runs as root" \
  logged "apt-get as 0: install -y -qq --no-install-recommends cmake libgtk-3-dev"
check "a user: no test-only package is installed" not_logged "chromium"
check "a user: only apt-get runs as root" not_logged "cmake as 0"
check "a user with packages missing: velmora runs as the user" logged "velmora as 1000 (asha)"

run no-sudo FAKE_UID=1000 FAKE_MISSING="cmake"
check "a user without sudo and with packages missing: fails before the build" test "$status" != 0
check "a user without sudo: says to install as root" said "sudo is not installed: run this as root"
check "a user without sudo: nothing is built" not_logged "cmake"

run no-sudo FAKE_UID=0 SUDO_USER=asha FAKE_MISSING="cmake" XDG_RUNTIME_DIR=/run/user/0
check "root through sudo: packages are installed as root, without sudo" logged "apt-get as 0: install"
check "root through sudo: no test-only package is installed" not_logged "chromium"
check "root through sudo: the rest runs as the user who called sudo" logged "runuser asha bash scripts/run --hidden two words"
check "root through sudo: the build runs as that user" logged "cmake as 1000: --build"
check "root through sudo: nothing is built as root" not_logged "cmake as 0"
if [[ -d /run/user/1000 ]]; then expected=/run/user/1000; else expected="unset"; fi
check "root through sudo: velmora runs as that user, with that user's runtime folder" \
  logged "velmora as 1000 (asha), runtime $expected: --hidden two words"
check "root through sudo: no warning about root" not_said "not advised"

for who in "FAKE_UID=0" "FAKE_UID=0 SUDO_USER=root"; do
  # shellcheck disable=SC2086
  run no-sudo $who USER=root
  check "root ($who): warns that running as root is not advised" said "running velmora as root is not advised"
  check "root ($who): goes on and runs velmora" logged "velmora as 0 (root)"
  check "root ($who): does not change user" not_logged "runuser"
done

run FAKE_UID=1000 VELMORA_GOOGLE_CLIENT_ID=client-7.apps.example VELMORA_GOOGLE_CLIENT_SECRET=s3cret-value
check "a client in the environment replaces the cached one" \
  logged "cmake as 1000: --preset release -U VELMORA_GOOGLE_CLIENT_ID -U VELMORA_GOOGLE_CLIENT_SECRET"
check "the secret is on no command line" not_logged "s3cret-value"
check "a build with a client: no notice about sign-in" not_said "no Google OAuth client"

# The two package sets.
install_line() {
  rm -rf "$repo" "$log" "$log.installed"
  mkdir -p "$repo/scripts"
  cp "$source_dir/scripts/install-deps" "$repo/scripts/"
  : >"$log"
  env -i PATH="$stubs:$tools" LOG="$log" FAKE_UID=0 FAKE_MISSING=all bash "$repo/scripts/install-deps" "$@" \
    >/dev/null 2>"$out"
  status=$?
  grep '^apt-get as 0: install' "$log"
}
run_set=$(install_line --run)
all_set=$(install_line)
has() { [[ " $1 " == *" $2 "* ]]; }
lacks() { ! has "$@"; }
for p in build-essential cmake libwebkit2gtk-4.1-dev libgtk-3-dev libpulse-dev libsqlite3-dev; do
  check "the run set has $p" has "$run_set" "$p"
  check "the whole set has $p" has "$all_set" "$p"
done
for p in chromium clang-16 xvfb libgtest-dev pulseaudio webkit2gtk-driver clang-format-14; do
  check "the run set lacks the test package $p" lacks "$run_set" "$p"
  check "the whole set has the test package $p" has "$all_set" "$p"
done
install_line --bogus >/dev/null
check "install-deps refuses an unknown option" test "$status" = 2

exit "$failed"
