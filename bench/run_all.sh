#!/usr/bin/env bash
# Reruns both benchmarks on one Release build (no sanitizers) and prints the tables that the
# docs/performance.md shows, headed by the machine and the date:
#   - the relay against the direct connection and nginx (bench/relay/run_bench.py);
#   - the installer against GNU tar, and curl with sha256sum (bench/installer), on the real
#     Codex CLI package that the installer tests build from npm.
# Usage: bench/run_all.sh [BUILD_DIR]   (default build/bench). RUNS sets the runs per figure.
# Nothing else may use the machine meanwhile: the figures are wall-clock times on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/bench}")
runs=${RUNS:-5}

source scripts/packages.sh
ensure_packages "${ORVANE_BUILD_PACKAGES[@]}" "${ORVANE_TEST_PACKAGES[@]}" python3

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON -DORVANE_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 relay_process relay_bench relay_event_server installer_bench test_certs >/dev/null

# The same pinned Codex CLI version as the installer tests, packaged by their script.
version=$(sed -n 's/^set(CODEX_NPM_VERSION \(.*\))$/\1/p' tests/installer/CMakeLists.txt)
packages=$build/tests/installer/codex-package
sh tests/installer/make_codex_package.sh "$packages" "$version"

echo "# Benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GB RAM," \
     "$(. /etc/os-release && echo "$PRETTY_NAME"), kernel $(uname -r); loopback only."
echo
RUNS=$runs python3 bench/relay/run_bench.py "$build"
echo
echo "## Installer (Codex CLI $version package; medians of $runs runs)"
echo
# installer_bench prints one line per comparison; shown here as a table.
"$build/bench/installer/installer_bench" "$packages/codex-package-x86_64-unknown-linux-musl.tar.gz" "$runs" |
  awk '
    /^(small|realistic) package:/ { pkg = $1 " (" $(NF-2) " MB)"; next }
    /^$/ && header { next }
    / ours .* tools / {
      split($0, parts, / ours /); what = parts[1]; sub(/ +$/, "", what)
      match($0, /ours +[0-9.]+ s \( *[0-9.]+ MB\/s, peak +[0-9]+ KiB\)/); ours = substr($0, RSTART + 5, RLENGTH - 5)
      match($0, /tools +[0-9.]+ s \( *[0-9.]+ MB\/s, peak +[0-9]+ KiB\)/); tools = substr($0, RSTART + 6, RLENGTH - 6)
      match($0, /ratio [0-9.]+/); ratio = substr($0, RSTART + 6, RLENGTH - 6)
      if (!header++) { print "| package | comparison | ours | tools | ours/tools |"; print "|---|---|---|---|---|" }
      gsub(/ +/, " ", ours); gsub(/ +/, " ", tools)
      gsub(/^ /, "", ours); gsub(/^ /, "", tools); gsub(/\( /, "(", ours); gsub(/\( /, "(", tools)
      print "| " pkg " | " what " | " ours " | " tools " | " ratio "x |"
      next
    }
    { print }'
