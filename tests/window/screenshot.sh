#!/bin/sh
# Makes docs/window.png: the window as it opens, on a private Xvfb server, cut out of the screen.
# Needs xvfb, imagemagick and x11-utils. Usage: screenshot.sh <window_smoke program> <output.png> [title]
# The title picks another top-level window, e.g. "Codex 配置已被其他程序修改" with window_conflict.
set -eu
program=$1
output=$2
title=${3:-Orvane 连接助手}
xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
  QT_QPA_PLATFORM=xcb "$1" &
  pid=$!
  sleep 3
  import -window "$(xwininfo -root -tree | awk -v t="\"$3\"" "index(\$0, t) {print \$1; exit}")" "$2"
  kill "$pid"
' sh "$program" "$output" "$title"
