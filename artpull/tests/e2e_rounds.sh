# e2e_rounds.sh: what the end-to-end tests of the drivers share, sourced by
# each. Before sourcing: INN (tests/tools/inn/inn) and base (a directory of
# the test's, reachable by the news user). start_servers sets PORT, the port
# the source server found free; each importing server has a port of its own.
# The test defines run_drivers and its rounds; its drivers work in $base/d1
# (tolvera) and $base/d2 (tolvera2).

SRC=$base/src T1=$base/in1 T2=$base/in2
E2E_CHECK=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/batch_check.py

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

start_servers() {
  step "starting three INN instances"
  PORT=$("$INN" up "$SRC") || fail "the source server did not start"
  "$INN" up "$T1" >/dev/null || fail "the first importing server did not start"
  "$INN" up "$T2" >/dev/null || fail "the second importing server did not start"
  echo "   source on port $PORT, importers on $("$INN" port "$T1") and $("$INN" port "$T2")"
}

stop_servers() {
  for d in "$SRC" "$T1" "$T2"; do
    if [ -d "$d" ]; then "$INN" down "$d" >/dev/null 2>&1 & fi
  done
  wait
}

# The same three groups in both drivers' lists; tolvera2's names the server.
write_lists() {
  mkdir "$base/d1" "$base/d2"
  printf 'test.alpha\r\ntest.beta\r\ntest.gamma\r\n' >"$base/d1/groups.id"
  printf 'SERVER=127.0.0.1:%s\r\ntest.alpha\r\ntest.beta\r\ntest.gamma\r\n' "$PORT" \
    >"$base/d2/groups.lst"
  : >"$base/seen.ids"
}

declare -A total=([test.alpha]=0 [test.beta]=0 [test.gamma]=0)
post() {  # post GROUP COUNT SIZE
  "$INN" post "$SRC" "$1" "$2" "$3" 2>/dev/null || fail "posting to $1"
  total[$1]=$((total[$1] + $2))
}

# Nothing but the work files and the drivers' output stays in their directories.
check_left_overs() {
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
    "$INN" fetch "$SRC" "$g" "$base/ref/$g" 2>/dev/null || fail "reference fetch of $g"
  done
  for d in d1 d2; do
    python3 "$E2E_CHECK" "$base/$d/news.dmp" "$base/new.ids" "$base"/ref/* \
      || fail "round $n: $d's batch"
  done
  if [ -s "$base/new.ids" ]; then
    "$INN" import "$T1" "$base/d1/news.dmp" >"$base/import1.txt" \
      || { cat "$base/import1.txt"; fail "round $n: importing tolvera's batch"; }
    "$INN" import "$T2" "$base/d2/news.dmp" >"$base/import2.txt" \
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

# The first two rounds, with the test's run_drivers: everything is new, then
# only what was posted since.
first_rounds() {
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
}
