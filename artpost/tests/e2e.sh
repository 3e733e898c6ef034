#!/bin/bash
# e2e.sh PROJECT_DIR BUILD_DIR [WIN_BUILD_DIR]
#
# The poster against a real news server: articles written offline (a third
# without a Message-ID, some in CR LF, two malformed) are posted with
# artpost to a private INN, one of them once more from another out
# directory (INN's duplicate answer settles it as sent), then fetched back
# with tolvera running artpull into news.dmp, and that batch imported into a
# second INN: each body identical, each Message-ID once. With WIN_BUILD_DIR
# the poster is artpost.exe under Wine (WINEPREFIX set), the rest native.
set -euo pipefail

PROJECT=$1
BUILD=$2
INN=$PROJECT/tests/tools/inn/inn
HERE=$(cd "$(dirname "$0")" && pwd)
POSTER=("$BUILD/artpost/artpost")
[ -n "${3:-}" ] && POSTER=("$PROJECT/tests/tools/win/wine-run" "$3/artpost/artpost.exe")
TOLVERA=$BUILD/tolvera/tolvera
FETCHER_DIR=$BUILD/artpull
export ARTPULL_KEEP=0 ARTPOST_DOMAIN=e2e.example.org

base=$(mktemp -d /tmp/apo-e2e.XXXXXX)
chmod 755 "$base"  # the news user must reach the instances inside
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
stop_all() {
  for d in "$base/src" "$base/dst"; do
    if [ -d "$d" ]; then "$INN" down "$d" >/dev/null 2>&1 & fi
  done
  wait
  rm -rf "$base"
}
trap stop_all EXIT

step "two INN instances"
PORT=$("$INN" up "$base/src" test.alpha) || fail "the source server did not start"
"$INN" up "$base/dst" test.alpha >/dev/null || fail "the importing server did not start"
news=$base/news
mkdir -p "$news/outgoing"
python3 "$HERE/write_articles.py" "$news/outgoing" test.alpha 12 2

step "posting 12 articles, two of them malformed"
status=0
(cd "$news" && timeout 240 "${POSTER[@]}" "127.0.0.1:$PORT" >post.txt 2>&1) || status=$?
sed 's/^/   /' "$news/post.txt"
[ "$status" -eq 1 ] || fail "artpost exited $status, not 1 (two rejected)"
[ "$(ls -A "$news/outgoing" | tr '\n' ' ')" = "rejected sent " ] \
  || fail "the out directory holds $(ls -A "$news/outgoing")"
[ "$(ls "$news/outgoing/sent" | wc -l)" -eq 10 ] || fail "sent/ holds $(ls "$news/outgoing/sent")"
grep -q "10 sent, 2 rejected, 0 left for the next run" "$news/post.txt" || fail "no summary"

step "one of them again, from another out directory: a duplicate, counted as sent"
mkdir "$news/again"
cp "$news/outgoing/sent/article05" "$news/again/copy"
status=0
(cd "$news" && timeout 240 "${POSTER[@]}" "127.0.0.1:$PORT" again >again.txt 2>&1) || status=$?
sed 's/^/   /' "$news/again.txt"
[ "$status" -eq 0 ] || fail "the repeated article: artpost exited $status"
grep -q "the server has it already" "$news/again.txt" || fail "no word of the duplicate"
[ -f "$news/again/sent/copy" ] || fail "the duplicate did not go to sent/"
rm -r "$news/again"

step "fetching the group back with tolvera and artpull"
printf 'test.alpha\r\n' >"$news/groups.id"
(cd "$news" && PATH="$FETCHER_DIR:$PATH" timeout 120 "$TOLVERA" "127.0.0.1:$PORT" \
  </dev/zero >out.txt 2>err.txt) || { cat "$news/err.txt"; fail "tolvera exited $?"; }
sed 's/^/   /' "$news/err.txt"
python3 "$HERE/posted_check.py" "$news/outgoing/sent" 2 --batch "$news/news.dmp" \
  || fail "the batch is not what was posted"

step "importing the batch into the second INN"
"$INN" import "$base/dst" "$news/news.dmp" >"$base/import.txt" \
  || { cat "$base/import.txt"; fail "importing the batch"; }
accepted=$(grep -c '^ *ACCEPTED .*; body identical;' "$base/import.txt" || true)
[ "$accepted" -eq 10 ] || { cat "$base/import.txt"; fail "$accepted of 10 accepted"; }
echo "   10 accepted, bodies identical"
echo "PASS"
