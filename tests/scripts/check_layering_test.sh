#!/usr/bin/env bash
# scripts/check-layering on a copy of the tree: it passes on the tree as it is,
# and each case breaks one rule in a fresh copy and expects the check to fail
# with the problem it names.
#   check_layering_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
failed=0

fresh_copy() {
  rm -rf "$tree"
  mkdir -p "$tree"
  cp -r "$source_dir/CMakeLists.txt" "$source_dir/src" "$tree/"
}

# expect LABEL PATTERN: the check fails on the copy and names PATTERN.
expect() {
  local output
  if output=$(python3 "$source_dir/scripts/check-layering" "$tree" 2>&1); then
    echo "FAIL $1: passed"
    failed=1
  elif ! grep -qE -- "$2" <<<"$output"; then
    printf 'FAIL %s: no problem matching %s in:\n%s\n' "$1" "$2" "$output"
    failed=1
  else
    echo "ok   $1"
  fi
}

fresh_copy
if python3 "$source_dir/scripts/check-layering" "$tree"; then
  echo "ok   the tree as it is"
else
  echo "FAIL the tree as it is"
  failed=1
fi

# One line added at the top of a file: FILE | LINE | the problem expected.
while IFS='|' read -r file line pattern; do
  fresh_copy
  sed -i "1a $line" "$tree/$file"
  expect "$line in $file" "^$file:2: $pattern"
done <<'CASES'
src/recorder/quit.cc|#include <gio/gio.h>|recorder includes GLib and GIO \(<gio/gio.h>\), which only
src/recorder/quit.cc|#include <curl/curl.h>|recorder includes libcurl \(<curl/curl.h>\), which only net may
src/recorder/quit.cc|#include <sqlite3.h>|recorder includes SQLite \(<sqlite3.h>\), which only db may
src/recorder/quit.cc|#include <xcb/xcb.h>|recorder includes X11 \(<xcb/xcb.h>\), which only
src/recorder/quit.cc|#include <gtk/gtk.h>|recorder includes GTK
src/recorder/quit.cc|#include <pulse/pulseaudio.h>|recorder includes PulseAudio
src/desktop/foreground.cc|#include <X11/Xlib.h>|<X11/Xlib.h> outside the X11 backends
src/db/snippets.cc|#include <sqlite3.h>|<sqlite3.h> outside the SQLite backends
src/base/log.cc|#include <foo/bar.h>|<foo/bar.h> is of a library check-layering does not know
src/analytics/analytics.cc|#include "auth/pkce.h"|velmora_analytics includes auth/pkce.h but does not declare velmora_auth
src/desktop/capslock_guard_main.cc|#include "desktop/clipboard_content.h"|velmora-capslock-guard includes desktop/clipboard_content.h but does not declare velmora_desktop
src/recorder/quit.cc|#include "streaming/silence.h"|recorder includes streaming, which comes after it
CASES

# A dependency left undeclared, one declared against the module order, and a
# source no target builds.
fresh_copy
sed -i 's/DEPS velmora_base velmora_db)/DEPS velmora_base)/' "$tree/src/spoken/CMakeLists.txt"
expect "spoken without db declared" \
  "^src/spoken/placeholders.h:[0-9]+: velmora_spoken includes db/snippet_row.h but does not declare velmora_db"
fresh_copy
sed -i 's/DEPS velmora_base)/DEPS velmora_base velmora_learning)/' "$tree/src/forms/CMakeLists.txt"
expect "forms declares learning" "velmora_forms depends on velmora_learning of learning, which comes after it"
fresh_copy
echo 'namespace velmora {}' >"$tree/src/recorder/orphan.cc"
expect "a source no target builds" "^src/recorder/orphan.cc: no target of src/recorder/CMakeLists.txt builds it"

exit $failed
