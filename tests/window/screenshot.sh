#!/bin/sh
# Makes docs/window.png: the window as it opens, on a private Xvfb server, cut out of the screen.
# Needs xvfb, imagemagick and x11-utils. Usage: screenshot.sh <window_smoke program> <output.png>
set -eu
program=$1
output=$2
xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
  QT_QPA_PLATFORM=xcb "$1" &
  pid=$!
  sleep 3
  import -window "$(xwininfo -root -tree | awk "/\"Orvane 连接助手\"/ {print \$1; exit}")" "$2"
  kill "$pid"
' sh "$program" "$output"
