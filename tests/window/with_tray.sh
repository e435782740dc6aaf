#!/bin/sh
# Runs a command on the current X display while tray_owner holds the system tray selection.
# Usage: with_tray.sh <tray_owner> <command> [arguments...]
set -u
owner=$1
shift
fifo=$(mktemp -u)
mkfifo "$fifo"
"$owner" 120 >"$fifo" &
pid=$!
read -r line <"$fifo"
rm -f "$fifo"
if [ "$line" != "tray ready" ]; then
  echo "no tray owner" >&2
  kill "$pid" 2>/dev/null
  exit 1
fi
"$@"
status=$?
kill "$pid"
wait "$pid" 2>/dev/null
exit $status
