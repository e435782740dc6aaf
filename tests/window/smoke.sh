#!/bin/sh
# Runs a window's smoke check. Usage: smoke.sh <program> [offscreen|xvfb|fails]
#   offscreen (default): Qt's offscreen platform; demands status 0 and exactly the ready line.
#   xvfb: the same on a private Xvfb server through the xcb platform.
#   fails: on the current X display; demands status 2 and nothing on stdout.
set -u
program=$1
mode=${2:-offscreen}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
case $mode in
  offscreen) QT_QPA_PLATFORM=offscreen "$program" --smoke-test >"$out" ;;
  xvfb) QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" "$program" --smoke-test >"$out" ;;
  fails) QT_QPA_PLATFORM=xcb "$program" --smoke-test >"$out" ;;
esac
status=$?
expected=0
ready="Orvane Linux window and menu ready"
if [ "$mode" = fails ]; then
  expected=2
  ready=""
fi
if [ "$status" -ne "$expected" ]; then
  echo "exit status $status, expected $expected" >&2
  exit 1
fi
if [ "$(cat "$out")" != "$ready" ] || [ "$(wc -l <"$out")" -ne "$([ -n "$ready" ] && echo 1 || echo 0)" ]; then
  echo "unexpected output:" >&2
  cat "$out" >&2
  exit 1
fi
