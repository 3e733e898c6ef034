#!/bin/bash
# e2e_kills.sh PROJECT_DIR BUILD_DIR [ARTICLES]
#
# Posting through kills: ARTICLES (default 30) articles, a third without a
# Message-ID and two malformed, go to a private INN in rounds, each of which
# kills artpost: by SIGKILL from outside after a random delay, or, in the
# test build, at a random one of its kill points. Then artpost runs until it
# ends by itself with 0 or 1. The group, fetched back with INN's own client,
# must hold each good article exactly once, under the ID its file has in
# sent/, with its body identical; rejected/ the two malformed ones with their
# reasons; the out directory nothing else.
set -euo pipefail

PROJECT=$1
BUILD=$2
COUNT=${3:-30}
INN=$PROJECT/tests/tools/inn/inn
HERE=$(cd "$(dirname "$0")" && pwd)
ARTPOST=$BUILD/artpost/artpost
KILLABLE=$BUILD/artpost/tests/artpost_killable
export ARTPULL_KEEP=0 ARTPOST_DOMAIN=e2e.example.org

base=$(mktemp -d /tmp/apo-kills.XXXXXX)
chmod 755 "$base"
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
stop_all() {
  [ -d "$base/src" ] && "$INN" down "$base/src" >/dev/null 2>&1
  rm -rf "$base"
}
trap stop_all EXIT

PORT=$("$INN" up "$base/src" test.alpha) || fail "the server did not start"
out=$base/outgoing
mkdir "$out"
python3 "$HERE/write_articles.py" "$out" test.alpha "$COUNT" 2

points=(id-written sending answered moved)
waiting() { (cd "$out" && ls -A | grep -c -v -x -e sent -e rejected) || true; }
kills=0 rounds=0 by_itself=0
step "rounds of killed runs, while articles are waiting"
while [ "$(waiting)" -gt 0 ] && [ "$rounds" -lt 400 ]; do
  rounds=$((rounds + 1))
  if [ $((rounds % 2)) -eq 0 ] && [ -x "$KILLABLE" ]; then
    # A kill point of the test build, chosen at random among those this
    # run reaches: one of the first three times at that point.
    point=${points[RANDOM % 4]}
    reach=3
    if [ "$point" = id-written ]; then
      reach=$( (cd "$out" && grep -L -i -a '^Message-ID:' -- * 2>/dev/null || true) | grep -c . || true)
      [ "$reach" -gt 0 ] || point=sending
      [ "$reach" -gt 0 ] && [ "$reach" -le 3 ] || reach=3
    fi
    at=$point:$((RANDOM % reach + 1))
    status=0
    { (cd "$base" && ARTPOST_KILL_AT=$at timeout 60 "$KILLABLE" "127.0.0.1:$PORT" outgoing \
      >>log.txt 2>&1); } 2>/dev/null || status=$?
    how="at $at"
  else
    # From outside, at a random moment of its first 6 ms: early enough
    # that most rounds die before they are done.
    delay=$(printf "0.%03d" $((RANDOM % 6)))
    (cd "$base" && exec "$ARTPOST" "127.0.0.1:$PORT" outgoing >>log.txt 2>&1) &
    pid=$!
    sleep "$delay"
    kill -KILL "$pid" 2>/dev/null || true
    status=0
    { wait "$pid"; } 2>/dev/null || status=$?
    how="after ${delay}s"
  fi
  case $status in
    137) kills=$((kills + 1)) ;;
    0 | 1) by_itself=$((by_itself + 1)) ;;  # done before its kill
    *) cat "$base/log.txt"; fail "round $rounds ($how): artpost exited $status" ;;
  esac
done
[ "$(waiting)" -eq 0 ] || fail "after $rounds rounds articles are still waiting"
echo "   $rounds rounds: $kills killed artpost, $by_itself ended by themselves first"

step "a run after the rounds"
status=0
(cd "$base" && timeout 60 "$ARTPOST" "127.0.0.1:$PORT" outgoing >last.txt 2>&1) || status=$?
sed 's/^/   /' "$base/last.txt"
[ "$status" -eq 0 ] || fail "a run with nothing waiting exited $status"

step "what INN holds"
[ "$(ls -A "$out" | tr '\n' ' ')" = "rejected sent " ] || fail "the out directory holds $(ls -A "$out")"
sed 's/^/   /' "$out"/rejected/*.why
"$INN" fetch "$base/src" test.alpha "$base/back" 2>/dev/null || fail "fetching the group back"
python3 "$HERE/posted_check.py" "$out/sent" 2 --spool "$base/back" \
  || fail "the group is not what was posted"
[ "$(ls "$out/sent" | wc -l)" -eq $((COUNT - 2)) ] || fail "sent/ holds $(ls "$out/sent" | wc -l)"
grep -c "the server has it already" "$base/log.txt" | sed 's/^/   duplicates answered: /' || true
echo "PASS"
