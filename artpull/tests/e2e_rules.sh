#!/bin/bash
# e2e_rules.sh PROJECT_DIR BUILD_DIR
#
# Rules against a real news server: a private INN instance holds test.mixed
# (300 articles of 1,000 bytes, subjects "test article N of 300", then 100 of
# 20,000 bytes) and test.capped (120 articles). The rules kill the first
# batch's articles whose number ends in 7 by their subject and the large ones
# by their size, and cap test.capped at 50. Both drivers run artpull over a
# list that also holds a parked group and a comment. Their batches must hold
# exactly the wanted articles, byte for byte as the server serves them, the
# marks must have passed every article, the kill log must name every killed
# one, and the parked group and the comment must be left as they were, with
# status 0. A second run finds nothing new and kills nothing again.
set -euo pipefail

PROJECT=$1
BUILD=$2
INN=$PROJECT/tests/tools/inn/inn
HERE=$(cd "$(dirname "$0")" && pwd)
TOLVERA=$BUILD/tolvera/tolvera
TOLVERA2=$BUILD/tolvera2/tolvera2
FETCHER_DIR=$BUILD/artpull
export ARTPULL_KEEP=0

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

base=$(mktemp -d /tmp/ap-rules.XXXXXX)
chmod 755 "$base"
SRC=$base/src
trap '"$INN" down "$SRC" >/dev/null 2>&1; rm -rf "$base"' EXIT
export ASAN_OPTIONS="log_path=$base/sanitizer:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="log_path=$base/sanitizer:print_stacktrace=1:${UBSAN_OPTIONS:-}"

step "a news server with test.mixed and test.capped"
PORT=$("$INN" up "$SRC" test.mixed test.capped) || fail "the server did not start"
"$INN" post "$SRC" test.mixed 300 1000 2>/dev/null || fail "posting to test.mixed"
"$INN" post "$SRC" test.mixed 100 20000 2>/dev/null || fail "posting to test.mixed"
"$INN" post "$SRC" test.capped 120 500 2>/dev/null || fail "posting to test.capped"
for g in test.mixed test.capped; do
  "$INN" fetch "$SRC" "$g" "$base/ref/$g" 2>/dev/null || fail "reference fetch of $g"
done

cat >"$base/rules.txt" <<'RULES'
# the first batch's articles numbered ...7, by subject
test.mixed  kill Subject /^test article [0-9]*7 of 300$/
# the large ones, by size
test.*,!test.capped  bytes 10000
test.capped  max 50
RULES

# What the rules leave, found from the server's own articles: the wanted
# Message-IDs, and the numbers killed.
python3 - "$base" <<'PY'
import os, re, sys
base = sys.argv[1]
def mid(a):
    return re.search(rb"^Message-ID:\s*(<[^>]+>)", a.split(b"\n\n", 1)[0], re.I | re.M).group(1)
def subject(a):
    return re.search(rb"^Subject:\s*(.*)$", a.split(b"\n\n", 1)[0], re.M).group(1)
want, killed = [], []
mixed = os.path.join(base, "ref", "test.mixed")
for n in sorted(int(x) for x in os.listdir(mixed)):
    a = open(os.path.join(mixed, str(n)), "rb").read()
    if re.match(rb"^test article [0-9]*7 of 300$", subject(a), re.I) or len(a) > 10000:
        killed.append(n)
    else:
        want.append(mid(a))
capped = os.path.join(base, "ref", "test.capped")
numbers = sorted(int(x) for x in os.listdir(capped))
for n in numbers[-50:]:
    want.append(mid(open(os.path.join(capped, str(n)), "rb").read()))
open(os.path.join(base, "want.ids"), "wb").write(b"".join(m + b"\n" for m in want))
open(os.path.join(base, "killed.numbers"), "w").write("".join("%d\n" % n for n in killed))
print("   %d wanted, %d to be killed, %d passed over by the cap"
      % (len(want), len(killed), len(numbers) - 50))
PY
[ "$(wc -l <"$base/killed.numbers")" -eq 130 ] || fail "the reference holds no 130 to kill"

list='0 test.mixed\r\n0 test.capped\r\n#test.dead\r\n# parked above: the server has no test.dead\r\n'
mkdir "$base/d1" "$base/d2"
printf "$list" >"$base/d1/groups.id"
printf "SERVER=127.0.0.1:%s\r\n$list" "$PORT" >"$base/d2/groups.id"
want_list() { printf "%s400 test.mixed\r\n120 test.capped\r\n#test.dead\r\n# parked above: the server has no test.dead\r\n" "$1"; }

run_drivers() {  # run_drivers ROUND
  export ARTPULL_RULES=$base/rules.txt
  (cd "$base/d1" && ARTPULL_KILL_LOG=$base/d1.kill.log PATH="$FETCHER_DIR:$PATH" timeout 120 \
    "$TOLVERA" "127.0.0.1:$PORT" </dev/zero >out.txt 2>err.txt) || fail "round $1: tolvera exited $?"
  (cd "$base/d2" && ARTPULL_KILL_LOG=$base/d2.kill.log timeout 120 \
    "$TOLVERA2" "$FETCHER_DIR/artpull" </dev/null >out.txt 2>err.txt) || fail "round $1: tolvera2 exited $?"
  ls "$base"/sanitizer* >/dev/null 2>&1 && { cat "$base"/sanitizer*; fail "sanitizer report"; }
  for d in d1 d2; do sed 's/^/   /' "$base/$d/err.txt"; done
}

check_lists() {  # check_lists ROUND
  [ "$(cat "$base/d1/groups.id")" = "$(want_list '')" ] \
    || fail "round $1: tolvera's list: $(od -c "$base/d1/groups.id" | head)"
  [ "$(cat "$base/d2/groups.id")" = "$(want_list "SERVER=127.0.0.1:$PORT"$'\r\n')" ] \
    || fail "round $1: tolvera2's list: $(od -c "$base/d2/groups.id" | head)"
}

step "round 1: both drivers under the rules"
run_drivers 1
check_lists 1
for d in d1 d2; do
  python3 "$HERE/batch_check.py" "$base/$d/news.dmp" "$base/want.ids" "$base"/ref/* \
    || fail "$d's batch"
  cut -f2 "$base/$d.kill.log" | sort -n >"$base/$d.killed"
  cmp -s "$base/$d.killed" "$base/killed.numbers" || fail "$d's kill log: $(diff "$base/$d.killed" "$base/killed.numbers" | head)"
  awk -F'\t' 'NF != 4 || $1 != "test.mixed" || $3 !~ /^<.*>$/ || $4 !~ /^line [24]: / { bad = 1 } END { exit bad }' \
    "$base/$d.kill.log" || fail "$d's kill log: a line that is not group, number, Message-ID, rule"
  grep -q '^test.mixed: 270 articles, 130 killed, mark 400$' "$base/$d/err.txt" || fail "$d: summary of test.mixed"
  grep -q '^test.capped: 50 articles, 70 passed over by the cap, mark 120$' "$base/$d/err.txt" \
    || fail "$d: summary of test.capped"
  ! grep -q 'dead' "$base/$d/err.txt" || fail "$d: the parked group was asked for"
  mv "$base/$d/news.dmp" "$base/$d.round1.dmp"
done
echo "   both batches hold exactly the $(wc -l <"$base/want.ids") wanted articles; the kill logs name all 130"

step "round 2: nothing new, nothing killed again"
run_drivers 2
check_lists 2
for d in d1 d2; do
  [ ! -s "$base/$d/news.dmp" ] || fail "round 2: $d fetched again"
  [ "$(wc -l <"$base/$d.kill.log")" -eq 130 ] || fail "round 2: $d killed again"
done
grep -q '^test.mixed: 0 articles, mark 400$' "$base/d2/err.txt" || fail "round 2: summary"
echo "PASS"
