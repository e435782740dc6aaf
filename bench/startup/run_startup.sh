#!/usr/bin/env bash
# Times the window's start beside the floor of a Qt tray program, on a private Xvfb server:
# exec → window mapped (xwininfo says it is viewable), and the resident memory three seconds after
# the start (idle, not connected); then a command's cost (exec → exit, peak memory) beside a
# headless Qt program that listens and ends. Runs alternate between the programs; medians of RUNS
# runs.
# Usage: bench/startup/run_startup.sh [BUILD_DIR] [ASSISTANT ...]
#   BUILD_DIR (default build/bench) is configured Release with -DORVANE_BENCH=ON and built here;
#   each ASSISTANT is a program to time (default: the build's orvane-assistant), so that a build of
#   another commit can be timed beside it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:-build/bench}")
shift || true
runs=${RUNS:-7}

source scripts/packages.sh
ensure_packages "${ORVANE_BUILD_PACKAGES[@]}" xvfb x11-utils
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON -DORVANE_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 startup_floor_tray startup_floor_headless startup_command_cost orvane-assistant >/dev/null
programs=("$build/bench/startup/startup_floor_tray")
if [ $# -gt 0 ]; then programs+=("$@"); else programs+=("$build/src/orvane-assistant"); fi

work=$(mktemp -d)
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
until [ -s "$work/display" ]; do sleep 0.05; done
display=:$(cat "$work/display")

# One start of `program`: the milliseconds until its window is viewable, then its RSS in KiB.
measure() {
  local program=$1 title=$2 home
  home=$(mktemp -d -p "$work")
  local start end pid rss
  start=$(date +%s%N)
  HOME=$home DISPLAY=$display QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled: "$program" >/dev/null 2>&1 &
  pid=$!
  # By the window list, which shows the UTF-8 title as xwininfo -name cannot; for 20 s at most.
  local id="" tries=0
  until [ -n "$id" ] && xwininfo -display "$display" -id "$id" 2>/dev/null | grep -q IsViewable; do
    id=$(xwininfo -display "$display" -root -children 2>/dev/null | awk -v t="\"$title\":" 'index($0, t) { print $1; exit }')
    ((++tries < 10000)) || { echo "no window from $program" >&2; kill "$pid"; return 1; }
    sleep 0.002
  done
  end=$(date +%s%N)
  sleep 3
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$(( (end - start) / 1000 )) $rss"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
medianOf() { tr ' ' '\n' <<<"$1" | grep . | median; }

# RUNS rounds of `how` over the items, each giving microseconds and KiB, kept by item in the
# associative arrays named `times` and `kibs`.
collect() {
  local -n times=$1 kibs=$2
  local how=$3 run item us kib
  shift 3
  for ((run = 0; run < runs; run++)); do
    for item in "$@"; do
      read -r us kib < <("$how" "$item")
      times[$item]+="$us "
      kibs[$item]+="$kib "
    done
  done
}

# The rows of one table: each item's median time and memory, and both against the first item's.
table() {
  local -n times=$1 kibs=$2
  shift 2
  local first=$1 item
  local fus fkib
  fus=$(medianOf "${times[$first]}")
  fkib=$(medianOf "${kibs[$first]}")
  for item in "$@"; do
    awk -v i="$item" -v us="$(medianOf "${times[$item]}")" -v kib="$(medianOf "${kibs[$item]}")" -v fus="$fus" -v fkib="$fkib" \
      'BEGIN { printf "| %s | %.1f | %.1f | %.2fx, %.2fx |\n", i, us / 1000, kib / 1024, us / fus, kib / fkib }'
  done
}

window() {
  local title="Orvane 连接助手"
  [[ $1 == *startup_floor_tray ]] && title="Orvane floor"
  measure "$1" "$title"
}

declare -A mapped memory
collect mapped memory window "${programs[@]}"
echo "## Window start, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, median of $runs runs"
echo
echo "| program | exec → window mapped (ms) | RSS after 3 s (MiB) | ÷ floor (mapped, RSS) |"
echo "|---|---|---|---|"
table mapped memory "${programs[@]}"

# A command from exec to exit: `status` reads the settings, the backup and the keyring's presence
# and prints; the floor starts Qt's core, listens and ends.
commandCost() {
  # shellcheck disable=SC2086  # the command's words
  HOME=$work DBUS_SESSION_BUS_ADDRESS=disabled: "$build/bench/startup/startup_command_cost" $1 2>/dev/null
}
declare -A took peak
commands=("$build/bench/startup/startup_floor_headless --exit")
for program in "${programs[@]:1}"; do commands+=("$program status" "$program --version"); done
collect took peak commandCost "${commands[@]}"
echo
echo "## A command, exec → exit, median of $runs runs"
echo
echo "| command | time (ms) | peak RSS (MiB) | ÷ headless floor (time, RSS) |"
echo "|---|---|---|---|"
table took peak "${commands[@]}"
