#!/bin/bash
# wine_e2e.sh PROJECT_DIR WIN_BUILD_DIR
#
# The Windows programs with the Windows fetcher against a real news server,
# under Wine: posts to three groups of one private INN instance, has
# tolvera.exe (artpull.exe found along the path by cmd.exe) and tolvera2.exe
# (artpull.exe by path, with a SERVER= line) fetch them into their batches,
# and imports each batch into an instance of its own with INN's rnews. Two
# rounds: everything, then only what was posted since.
set -euo pipefail

PROJECT=$1
WIN=$2
INN=$PROJECT/tests/tools/inn/inn
WINE_RUN=$PROJECT/tests/tools/win/wine-run
[ -x "$WIN/artpull/artpull.exe" ] || { echo "no artpull.exe in $WIN"; exit 1; }

base=$(mktemp -d /tmp/wine-e2e.XXXXXX)
chmod 755 "$base"  # the news user must reach the instances inside
source "$PROJECT/artpull/tests/e2e_rounds.sh"
stop_all() {
  stop_servers
  rm -rf "$base"
}
trap stop_all EXIT

win() { echo "Z:$1"; }  # a path of this side as the Windows programs name it

start_servers
write_lists

run_drivers() {
  # NUL bytes for tolvera's Esc checks: none of them is Esc, and they never run out.
  (cd "$base/d1" && WINEPATH="$(win "$WIN/artpull")" timeout 240 "$WINE_RUN" \
    "$WIN/tolvera/tolvera.exe" "127.0.0.1:$PORT" </dev/zero >out.txt 2>err.txt) \
    || { st=$?; cat "$base/d1/out.txt" "$base/d1/err.txt"; fail "tolvera.exe exited $st"; }
  (cd "$base/d2" && timeout 240 "$WINE_RUN" "$WIN/tolvera2/tolvera2.exe" \
    "$(win "$WIN/artpull/artpull.exe")" groups.lst </dev/null >out.txt 2>err.txt) \
    || { st=$?; cat "$base/d2/out.txt" "$base/d2/err.txt"; fail "tolvera2.exe exited $st"; }
  check_left_overs
}

first_rounds
echo "PASS"
