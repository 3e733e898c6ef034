#!/bin/bash
# e2e.sh PROJECT_DIR BUILD_DIR
#
# Both drivers with the real fetcher against a real news server: posts to
# three groups of one private INN instance, has tolvera and tolvera2 fetch
# them into their batches, and imports each batch into an instance of its
# own with INN's rnews. Three rounds: the first fetches everything, the
# second only what was posted since, the third nothing.
set -euo pipefail

PROJECT=$1
BUILD=$2
INN=$PROJECT/../shared/tools/inn
HERE=$(cd "$(dirname "$0")" && pwd)
PORT=${ARTPULL_E2E_PORT:-12561}  # and the two above it
TOLVERA=$BUILD/tolvera/tolvera
TOLVERA2=$BUILD/tolvera2/tolvera2
FETCHER_DIR=$BUILD/artpull

base=$(mktemp -d /tmp/ap-e2e.XXXXXX)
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

step "starting three INN instances on ports $PORT-$((PORT + 2))"
"$INN/inn-up" "$SRC" "$PORT" | head -1
"$INN/inn-up" "$T1" $((PORT + 1)) | head -1
"$INN/inn-up" "$T2" $((PORT + 2)) | head -1

# Sanitizer reports of the fetcher would otherwise vanish: the drivers never
# look at its exit status.
export ASAN_OPTIONS="log_path=$base/sanitizer:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="log_path=$base/sanitizer:print_stacktrace=1:${UBSAN_OPTIONS:-}"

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
  (cd "$base/d1" && PATH="$FETCHER_DIR:$PATH" timeout 120 "$TOLVERA" "127.0.0.1:$PORT" \
    </dev/zero >out.txt 2>err.txt) || fail "tolvera exited $?"
  (cd "$base/d2" && timeout 120 "$TOLVERA2" "$FETCHER_DIR/artpull" groups.lst \
    </dev/null >out.txt 2>err.txt) || fail "tolvera2 exited $?"
  ls "$base"/sanitizer* >/dev/null 2>&1 && { cat "$base"/sanitizer*; fail "sanitizer report"; }
  for d in d1 d2; do
    sed 's/^/   /' "$base/$d/err.txt"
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
    python3 "$HERE/batch_check.py" "$base/$d/news.dmp" "$base/new.ids" "$base"/ref/* \
      || fail "round $n: $d's batch"
  done
  if [ -s "$base/new.ids" ]; then
    "$INN/inn-import" "$T1" $((PORT + 1)) "$base/d1/news.dmp" >"$base/import1.txt" \
      || { cat "$base/import1.txt"; fail "round $n: importing tolvera's batch"; }
    "$INN/inn-import" "$T2" $((PORT + 2)) "$base/d2/news.dmp" >"$base/import2.txt" \
      || { cat "$base/import2.txt"; fail "round $n: importing tolvera2's batch"; }
    for f in import1 import2; do
      accepted=$(grep -c '^ *ACCEPTED .*; body identical;' "$base/$f.txt" || true)
      [ "$accepted" -eq "$(wc -l <"$base/new.ids")" ] || fail "round $n: $f accepted $accepted"
    done
    echo "   both batches imported: $accepted articles accepted each, bodies identical"
  fi
  # The importer takes the batch away.
  for d in d1 d2; do mv "$base/$d/news.dmp" "$base/round$n.$d.dmp" 2>/dev/null || true; done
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

step "round 3: nothing new"
run_drivers
check_lists
for d in d1 d2; do
  [ ! -s "$base/$d/news.dmp" ] || fail "round 3: $d fetched again"
done
grep -q '^test.alpha: 0 articles, mark 8$' "$base/d1/err.txt" || fail "round 3: no summary line"
echo "PASS"
