#!/bin/sh
# Runs the window's smoke check and demands exit status 0 and exactly the ready line on stdout.
# Usage: smoke.sh <program> [xvfb]  (xvfb: on a private Xvfb server through the xcb platform)
set -u
program=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if [ "${2:-}" = xvfb ]; then
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" "$program" --smoke-test >"$out"
else
  QT_QPA_PLATFORM=offscreen "$program" --smoke-test >"$out"
fi
status=$?
if [ "$status" -ne 0 ]; then
  echo "exit status $status, expected 0" >&2
  exit 1
fi
if [ "$(cat "$out")" != "Orvane Linux window and menu ready" ] || [ "$(wc -l <"$out")" -ne 1 ]; then
  echo "unexpected output:" >&2
  cat "$out" >&2
  exit 1
fi
