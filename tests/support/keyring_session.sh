#!/bin/sh
# Runs the given command in a private D-Bus session whose Secret Service is gnome-keyring with a
# fresh login keyring, created and unlocked with a throw-away password. It all lives in a
# temporary home that is removed afterwards; no keyring of the user's is ever touched.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-keyring-XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
here=$(cd "$(dirname "$0")" && pwd)
dbus-run-session --dbus-daemon="$here/quiet_dbus_daemon.sh" -- sh -c '
  printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  # The daemon detaches before it owns its bus name; wait for it, or the first request would
  # have the bus activate a second daemon.
  gdbus wait --session --timeout 10 org.freedesktop.secrets || exit 1
  exec "$@"' keyring-session "$@"
