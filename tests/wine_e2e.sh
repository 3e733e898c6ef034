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
INN=$PROJECT/../shared/tools/inn
WINE_RUN=$PROJECT/../shared/tools/win/wine-run
CHECK=$PROJECT/artpull/tests/batch_check.py
PORT=${WINE_E2E_PORT:-12590}  # and the two above it
[ -x "$WIN/artpull/artpull.exe" ] || { echo "no artpull.exe in $WIN"; exit 1; }

base=$(mktemp -d /tmp/wine-e2e.XXXXXX)
chmod 755 "$base"  # the news user must reach the instances inside
SRC=$base/src T1=$base/in1 T2=$base/in2
stop_all() {
  for d in "$SRC" "$T1" "$T2"; do
    if [ -d "$d" ]; then "$INN/inn-down" "$d" >/dev/null 2>&1 & fi
  done
  wait
  rm -rf "$base"
}
trap stop_all EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
win() { echo "Z:$1"; }  # a path of this side as the Windows programs name it

step "starting three INN instances on ports $PORT-$((PORT + 2))"
"$INN/inn-up" "$SRC" "$PORT" | head -1
"$INN/inn-up" "$T1" $((PORT + 1)) | head -1
"$INN/inn-up" "$T2" $((PORT + 2)) | head -1

mkdir "$base/d1" "$base/d2"
printf 'test.alpha\r\ntest.beta\r\ntest.gamma\r\n' >"$base/d1/groups.id"
printf 'SERVER=127.0.0.1:%s\r\ntest.alpha\r\ntest.beta\r\ntest.gamma\r\n' "$PORT" \
  >"$base/d2/groups.lst"

declare -A total=([test.alpha]=0 [test.beta]=0 [test.gamma]=0)
post() {  # post GROUP COUNT SIZE
  "$INN/inn-post" "$SRC" "$PORT" "$1" "$2" "$3" 2>/dev/null || fail "posting to $1"
  total[$1]=$((total[$1] + $2))
}

run_drivers() {
  # NUL bytes for tolvera's Esc checks: none of them is Esc, and they never run out.
  (cd "$base/d1" && WINEPATH="$(win "$WIN/artpull")" timeout 240 "$WINE_RUN" \
    "$WIN/tolvera/tolvera.exe" "127.0.0.1:$PORT" </dev/zero >out.txt 2>err.txt) \
    || { cat "$base/d1/out.txt" "$base/d1/err.txt"; fail "tolvera.exe exited $?"; }
  (cd "$base/d2" && timeout 240 "$WINE_RUN" "$WIN/tolvera2/tolvera2.exe" \
    "$(win "$WIN/artpull/artpull.exe")" groups.lst </dev/null >out.txt 2>err.txt) \
    || { cat "$base/d2/out.txt" "$base/d2/err.txt"; fail "tolvera2.exe exited $?"; }
  for d in d1 d2; do
    leftovers=$(cd "$base/$d" && ls | grep -v -x -e groups.id -e groups.lst -e news.dmp \
      -e out.txt -e err.txt || true)
    [ -z "$leftovers" ] || fail "$d: files left behind: $leftovers"
  done
}

check_lists() {
  want=$(printf '%s test.alpha\r\n%s test.beta\r\n%s test.gamma\r\n' \
    "${total[test.alpha]}" "${total[test.beta]}" "${total[test.gamma]}")
  [ "$(cat "$base/d1/groups.id")" = "$want" ] || fail "tolvera's group list: $(od -c "$base/d1/groups.id")"
  want2=$(printf 'SERVER=127.0.0.1:%s\r\n%s' "$PORT" "$want")
  [ "$(cat "$base/d2/groups.lst")" = "$want2" ] || fail "tolvera2's group list: $(od -c "$base/d2/groups.lst")"
}

# check_round N: the batches hold exactly the articles posted since the
# last round, byte for byte as the server serves them, and INN takes them.
check_round() {
  local n=$1
  sort "$SRC/posted.msgids" >"$base/all.ids"
  comm -23 "$base/all.ids" "$base/seen.ids" >"$base/new.ids"
  cp "$base/all.ids" "$base/seen.ids"
  rm -rf "$base/ref"
  for g in test.alpha test.beta test.gamma; do
    "$INN/inn-fetch" "$PORT" "$g" "$base/ref/$g" 2>/dev/null || fail "reference fetch of $g"
  done
  for d in d1 d2; do
    python3 "$CHECK" "$base/$d/news.dmp" "$base/new.ids" "$base"/ref/* || fail "round $n: $d's batch"
  done
  "$INN/inn-import" "$T1" $((PORT + 1)) "$base/d1/news.dmp" >"$base/import1.txt" \
    || { cat "$base/import1.txt"; fail "round $n: importing tolvera.exe's batch"; }
  "$INN/inn-import" "$T2" $((PORT + 2)) "$base/d2/news.dmp" >"$base/import2.txt" \
    || { cat "$base/import2.txt"; fail "round $n: importing tolvera2.exe's batch"; }
  for f in import1 import2; do
    accepted=$(grep -c '^ *ACCEPTED .*; body identical;' "$base/$f.txt" || true)
    [ "$accepted" -eq "$(wc -l <"$base/new.ids")" ] || fail "round $n: $f accepted $accepted"
  done
  echo "   both batches imported: $accepted articles accepted each, bodies identical"
  for d in d1 d2; do mv "$base/$d/news.dmp" "$base/round$n.$d.dmp"; done
}

: >"$base/seen.ids"

step "round 1: 6 + 3 + 4 articles, all new"
post test.alpha 6 2000
post test.beta 3 500
post test.gamma 4 3000
run_drivers
check_lists
check_round 1

step "round 2: 2 + 0 + 1 more; only those are fetched"
post test.alpha 2 2000
post test.gamma 1 100
run_drivers
check_lists
check_round 2
echo "PASS"
