#!/bin/sh
# Installs a build two ways and starts the installed assistant's smoke check each time:
#   1. `cmake --install` into a scratch prefix;
#   2. the Debian package made by CPack, installed on this machine with dpkg (which also proves
#      that its dependencies are met here), then removed again.
# Usage: package_check.sh <build dir>. Needs root for dpkg; exits 77 (skipped) otherwise.
set -eu
build=$1
[ "$(id -u)" -eq 0 ] || { echo "Skipped: dpkg installs the package as root only, and the tests never ask for sudo" >&2; exit 77; }
work=$(mktemp -d)
installed=no
cleanup() {
  [ "$installed" = yes ] && dpkg --remove orvane-assistant >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The installed program, its desktop entry and icon under <root><prefix>, and its smoke check.
check() {
  root=$1 prefix=$2
  test -x "$root$prefix/bin/orvane-assistant"
  grep -qx 'Exec=orvane-assistant' "$root$prefix/share/applications/orvane-assistant.desktop"
  test -s "$root$prefix/share/icons/hicolor/scalable/apps/orvane-assistant.svg"
  grep -qx 'ExecStart=orvane-assistant serve' "$root$prefix/lib/systemd/user/orvane-assistant.service"
  out=$(HOME="$work/home" QT_QPA_PLATFORM=offscreen "$root$prefix/bin/orvane-assistant" --smoke-test)
  [ "$out" = "Orvane Linux window and menu ready" ] || { echo "smoke check said: $out" >&2; exit 1; }
}
mkdir -p "$work/home"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check "$work/prefix" ""

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/orvane-assistant_*.deb)
dpkg-deb --field "$deb" Depends | grep -q 'libqt6widgets6'
dpkg-deb --field "$deb" Depends | grep -q 'libsecret-1-0'
dpkg-deb --field "$deb" Depends | grep -q 'fonts-noto-cjk'
dpkg-deb --field "$deb" Depends | grep -q 'ca-certificates'
dpkg-deb --field "$deb" Depends | grep -q 'libkeyutils1'
# Removed afterwards even when the install stops half-way (an unmet dependency leaves it unpacked).
installed=yes
dpkg --install "$deb" >/dev/null
[ "$(command -v orvane-assistant)" = /usr/bin/orvane-assistant ]
check "" /usr
