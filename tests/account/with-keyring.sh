#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so that the
# Secret Service tests (label "keyring") have a keyring to talk to:
#   tests/account/with-keyring.sh ctest --test-dir build -L keyring --output-on-failure
# The keyring lives in a temporary data folder and is gone afterwards.
set -eu
if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi
data_home=$(mktemp -d "${TMPDIR:-/tmp}/tarn-keyring.XXXXXX")
trap 'rm -rf "$data_home"' EXIT INT TERM
TARN_KEYRING_SANDBOX=1 XDG_DATA_HOME="$data_home" dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' with-keyring "$@"
