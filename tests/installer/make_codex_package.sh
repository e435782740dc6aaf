#!/bin/sh
# Builds a realistic "codex-package-x86_64-unknown-linux-musl.tar.gz" from the real Codex CLI:
# the npm package @openai/codex ships its Linux x86-64 build in an optional platform package
# (version "<version>-linux-x64") whose vendor/x86_64-unknown-linux-musl/ folder holds the
# packaged files (bin/codex, codex-resources/, codex-path/, codex-package.json).
# The packaged files also stay unpacked in <output dir>/files, for the end-to-end tests.
# Usage: make_codex_package.sh <output dir> <version>. Kept between runs once built.
set -eu
out=$1
version=$2
package="$out/codex-package-x86_64-unknown-linux-musl.tar.gz"
[ -s "$package" ] && [ -x "$out/files/bin/codex" ] && [ -s "$out/version" ] && [ "$(cat "$out/version")" = "$version" ] && exit 0

work="$out/npm"
rm -rf "$work"
mkdir -p "$work"
npm pack --silent --cache "$out/npm-cache" --pack-destination "$work" "@openai/codex@$version-linux-x64" >/dev/null
tar -xzf "$work/openai-codex-$version-linux-x64.tgz" -C "$work"
# Members named one by one: an archive of "." would begin with a "./" entry, which the
# installer refuses. gzip's fastest level: its 400 MB take less than half the default level's time, and
# the installer reads any level.
root="$work/package/vendor/x86_64-unknown-linux-musl"
tar -c -I 'gzip -1' -f "$package.part" -C "$root" $(ls -A "$root")
mv "$package.part" "$package"
rm -rf "$out/files"
mv "$root" "$out/files"
printf '%s' "$version" >"$out/version"
rm -rf "$work"
