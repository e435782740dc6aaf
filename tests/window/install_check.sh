#!/bin/sh
# Installs the desktop component into a scratch prefix and checks the entry and its icon.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --component desktop --prefix "$prefix" >/dev/null
entry=$prefix/share/applications/orvane-assistant.desktop
test -f "$prefix/share/icons/hicolor/scalable/apps/orvane-assistant.svg"
desktop-file-validate "$entry"
grep -qx 'Exec=orvane-assistant' "$entry"
grep -qx 'Icon=orvane-assistant' "$entry"
grep -qx 'Name=Orvane 连接助手' "$entry"
