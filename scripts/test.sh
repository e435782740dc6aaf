#!/usr/bin/env bash
# Installs what the tests need, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest (labels: one per package).
# Extra arguments go to ctest, for example: scripts/test.sh -L codex
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${ORVANE_BUILD_PACKAGES[@]}" "${ORVANE_TEST_PACKAGES[@]}"

# Line tables only (-g1) are all a sanitizer's report needs, and compile a seventh faster than full
# debug information; lld links the test programs in a third of the time the default linker takes.
# Position-dependent programs: the sanitizers' metadata would otherwise need 850,000 relocations
# in each, which take half of every link and most of the Debian packaging's dependency scan.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -no-pie" >/dev/null
# The real Codex CLI's package comes from npm, which waits on the network more than on the
# processors: for a whole run it is fetched while the build runs, and the fixture that makes it
# later finds it made. A failure here is the fixture's to report.
fetch=
if [ $# -eq 0 ]; then
  (cd build/asan && ctest -R '^installer_codex_package$' >/dev/null 2>&1) &
  fetch=$!
fi
cmake --build build/asan
# The optimised build that scripts/run.sh makes must build too (the compiler warns differently).
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
cmake --build build/release

# The same options as the check_<label> targets (tests/CMakeLists.txt).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ -n "$fetch" ]; then wait "$fetch" || true; fi
cd build/asan
# Twice as many tests as processors, and two more: many of them wait on a peer or a timer for part
# of their run, and on two processors four at a time still left a sixth of the time idle.
status=0
ctest --output-on-failure --timeout 600 -j"$(( $(nproc) * 2 + 2 ))" "$@" || status=$?
# CTest names the tests that did not run; why each skipped is in its output, which only the log
# keeps: a GoogleTest case's "file:line: Skipped" line and the reason after it, or a script's
# "Skipped: reason".
awk '/^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, ": ") + 2) }
     /: Skipped$/ { if ((getline why) > 0) reasons[name] = why }
     /^Skipped: / { reasons[name] = substr($0, 10) }
     END { n = 0; for (t in reasons) if (n++ == 0) print "Skipped, and why:";
           for (t in reasons) print "  " t ": " reasons[t] }' Testing/Temporary/LastTest.log
exit "$status"
