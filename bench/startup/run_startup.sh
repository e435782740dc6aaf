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

declare -A mapped memory
for ((run = 0; run < runs; run++)); do
  for program in "${programs[@]}"; do
    title="Orvane 连接助手"
    [[ $program == *startup_floor_tray ]] && title="Orvane floor"
    read -r us kib < <(measure "$program" "$title")
    mapped[$program]+="$us "
    memory[$program]+="$kib "
  done
done

echo "## Window start, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, median of $runs runs"
echo
echo "| program | exec → window mapped (ms) | RSS after 3 s (MiB) | ÷ floor (mapped, RSS) |"
echo "|---|---|---|---|"
floor=${programs[0]}
floor_ms=$(tr ' ' '\n' <<<"${mapped[$floor]}" | grep . | median)
floor_kib=$(tr ' ' '\n' <<<"${memory[$floor]}" | grep . | median)
for program in "${programs[@]}"; do
  ms=$(tr ' ' '\n' <<<"${mapped[$program]}" | grep . | median)
  kib=$(tr ' ' '\n' <<<"${memory[$program]}" | grep . | median)
  awk -v p="$program" -v ms="$ms" -v kib="$kib" -v fms="$floor_ms" -v fkib="$floor_kib" \
    'BEGIN { printf "| %s | %.1f | %.1f | %.2fx, %.2fx |\n", p, ms / 1000, kib / 1024, ms / fms, kib / fkib }'
done

# A command from exec to exit: `status` reads the settings, the backup and the keyring's presence
# and prints; the floor starts Qt's core, listens and ends.
cost() { "$build/bench/startup/startup_command_cost" "$@"; }
declare -A took peak
commands=("$build/bench/startup/startup_floor_headless --exit")
for program in "${programs[@]:1}"; do commands+=("$program status" "$program --version"); done
for ((run = 0; run < runs; run++)); do
  for command in "${commands[@]}"; do
    read -r us kib < <(HOME=$work DBUS_SESSION_BUS_ADDRESS=disabled: cost $command 2>/dev/null)
    took[$command]+="$us "
    peak[$command]+="$kib "
  done
done
echo
echo "## A command, exec → exit, median of $runs runs"
echo
echo "| command | time (ms) | peak RSS (MiB) | ÷ headless floor (time, RSS) |"
echo "|---|---|---|---|"
floor=${commands[0]}
floor_us=$(tr ' ' '\n' <<<"${took[$floor]}" | grep . | median)
floor_kib=$(tr ' ' '\n' <<<"${peak[$floor]}" | grep . | median)
for command in "${commands[@]}"; do
  us=$(tr ' ' '\n' <<<"${took[$command]}" | grep . | median)
  kib=$(tr ' ' '\n' <<<"${peak[$command]}" | grep . | median)
  awk -v c="$command" -v us="$us" -v kib="$kib" -v fus="$floor_us" -v fkib="$floor_kib" \
    'BEGIN { printf "| %s | %.1f | %.1f | %.2fx, %.2fx |\n", c, us / 1000, kib / 1024, us / fus, kib / fkib }'
done
