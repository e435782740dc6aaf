# Shared by run.sh and test.sh: installs Debian packages that are not there yet, as root
# directly or through sudo otherwise (the only use of sudo: apt-get needs root). Sourced, not run.

# The libraries and tools every build needs, and the certificate authorities the program trusts.
ORVANE_BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config ca-certificates
  libssl-dev zlib1g-dev nlohmann-json3-dev libtomlplusplus-dev
  libboost-dev libcurl4-openssl-dev libsecret-1-dev libkeyutils-dev libsqlite3-dev
  googletest libgtest-dev libgmock-dev
  qt6-base-dev qt6-translations-l10n fonts-noto-cjk
)

# What the tests need besides: lld to link them, the test CA, real peers (an HTTP/2 server,
# nginx, a Secret Service in a D-Bus session), iproute2 to give tests a loopback of their own,
# and Node.js for the Codex CLI from npm.
ORVANE_TEST_PACKAGES=(
  lld iproute2 openssl nghttp2-server nginx-light gnome-keyring dbus dbus-x11 libglib2.0-bin curl
  xvfb xauth x11-utils libx11-dev desktop-file-utils chromium dpkg-dev file xdg-utils keyutils sqlite3 tmux
)
# Node.js and npm for the Codex CLI, unless a Node.js with its own npm is already there (a
# vendor's nodejs package bundles npm and conflicts with Debian's).
if ! command -v npm >/dev/null 2>&1; then ORVANE_TEST_PACKAGES+=(nodejs npm); fi

ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  # One command as root, so that sudo asks for the password once; the variable goes through sudo
  # itself (env for root), as sudo drops the caller's environment.
  local as=(env)
  if [ "$(id -u)" -ne 0 ]; then as=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${as[@]}" DEBIAN_FRONTEND=noninteractive sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" >/dev/null' \
    install-packages "${missing[@]}"
}
