#!/bin/bash
# e2e.sh PROJECT_DIR BUILD_DIR [KEEP]
#
# Both drivers with the real fetcher against a real news server: posts to
# three groups of one private INN instance, has tolvera and tolvera2 fetch
# them into their batches, and imports each batch into an instance of its
# own with INN's rnews. Three rounds: the first fetches everything, the
# second only what was posted since, the third nothing. Then the server
# wants TLS and a login: the fetcher alone goes on with STARTTLS, trusting a
# private CA, and logs in over it. KEEP is ARTPULL_KEEP for every fetch
# (default 5: a keeper holds the connection between the calls; 0: none).
set -euo pipefail

PROJECT=$1
BUILD=$2
INN=$PROJECT/tests/tools/inn/inn
HERE=$(cd "$(dirname "$0")" && pwd)
export ARTPULL_KEEP=${3:-5}
TOLVERA=$BUILD/tolvera/tolvera
TOLVERA2=$BUILD/tolvera2/tolvera2
FETCHER_DIR=$BUILD/artpull

base=$(mktemp -d /tmp/ap-e2e.XXXXXX)
chmod 755 "$base"  # the news user must reach the instances inside
source "$HERE/e2e_rounds.sh"
# The keepers of this test, apart from any of the user's.
export XDG_RUNTIME_DIR=$base/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
keepers=$XDG_RUNTIME_DIR/artpull
stop_all() {
  stop_servers
  # A keeper ends with its server, and takes its socket with it.
  for _ in $(seq 100); do
    [ -z "$(ls -A "$keepers" 2>/dev/null)" ] && break
    sleep 0.1
  done
  [ -z "$(ls -A "$keepers" 2>/dev/null)" ] || echo "FAIL: a keeper outlived its server" >&2
  rm -rf "$base"
}
trap stop_all EXIT

step "ARTPULL_KEEP=$ARTPULL_KEEP"
start_servers

# Sanitizer reports of the fetcher would otherwise vanish: the drivers never
# look at its exit status.
export ASAN_OPTIONS="log_path=$base/sanitizer:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="log_path=$base/sanitizer:print_stacktrace=1:${UBSAN_OPTIONS:-}"

write_lists

run_drivers() {
  (cd "$base/d1" && PATH="$FETCHER_DIR:$PATH" timeout 120 "$TOLVERA" "127.0.0.1:$PORT" \
    </dev/zero >out.txt 2>err.txt) || fail "tolvera exited $?"
  (cd "$base/d2" && timeout 120 "$TOLVERA2" "$FETCHER_DIR/artpull" groups.lst \
    </dev/null >out.txt 2>err.txt) || fail "tolvera2 exited $?"
  ls "$base"/sanitizer* >/dev/null 2>&1 && { cat "$base"/sanitizer*; fail "sanitizer report"; }
  # One server for both drivers: with the keeper on, one of them holds its
  # connection now; with it off, there is none.
  held=$( (ls -A "$keepers" 2>/dev/null || true) | wc -l)
  if [ "$ARTPULL_KEEP" = 0 ]; then want_held=0; else want_held=1; fi
  [ "$held" -eq "$want_held" ] || fail "ARTPULL_KEEP=$ARTPULL_KEEP: $held keepers after the run"
  for d in d1 d2; do sed 's/^/   /' "$base/$d/err.txt"; done
  check_left_overs
}

first_rounds

step "round 3: nothing new"
run_drivers
check_lists
for d in d1 d2; do
  [ ! -s "$base/$d/news.dmp" ] || fail "round 3: $d fetched again"
done
grep -q '^test.alpha: 0 articles, mark 8$' "$base/d1/err.txt" || fail "round 3: no summary line"

step "round 4: STARTTLS with a private CA, then a login over TLS"
post test.beta 3 1500
rm -rf "$base/ref"
"$INN" fetch "$SRC" test.beta "$base/ref" 2>/dev/null || fail "reference fetch of test.beta"
pki=$base/pki
mkdir "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=e2e CA" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$pki/ext.cnf"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 1 -extfile "$pki/ext.cnf" -out "$pki/server.pem" 2>/dev/null
chown news:news "$pki/server.key" "$pki/server.pem"
chmod 600 "$pki/server.key"
# nnrpd reads its configuration anew for every connection.
cat >>"$SRC/etc/inn.conf" <<EOF
tlscafile:              $pki/ca.pem
tlscertfile:            $pki/server.pem
tlskeyfile:             $pki/server.key
EOF
printf 'reader:%s\n' "$(openssl passwd -6 'tls secret')" >"$SRC/etc/passwd.nntp"
cat >"$SRC/etc/readers.conf" <<EOF
auth "login" {
    hosts: "localhost, 127.0.0.1, ::1"
    auth: "ckpasswd -f $SRC/etc/passwd.nntp"
    require_encryption: true
}
access "login" {
    users: "reader"
    newsgroups: "*"
    access: RPNA
}
EOF
chown news:news "$SRC/etc/passwd.nntp" "$SRC/etc/readers.conf"
mkdir "$base/d3"
printf 'machine 127.0.0.1 login reader password "tls secret"\n' >"$base/d3/netrc"
chmod 600 "$base/d3/netrc"
printf '%s test.beta\r\n' "$((total[test.beta] - 3))" >"$base/d3/group.id"
(cd "$base/d3" && ARTPULL_TLS=require ARTPULL_CAFILE="$pki/ca.pem" ARTPULL_NETRC="$base/d3/netrc" \
  timeout 60 "$FETCHER_DIR/artpull" "127.0.0.1:$PORT" test.beta >out.txt 2>err.txt) \
  || { cat "$base/d3/err.txt"; fail "artpull over STARTTLS failed"; }
sed 's/^/   /' "$base/d3/err.txt"
ls "$base"/sanitizer* >/dev/null 2>&1 && { cat "$base"/sanitizer*; fail "sanitizer report"; }
[ "$(cat "$base/d3/group.id")" = "$(printf '%s test.beta\r\n' "${total[test.beta]}")" ] \
  || fail "round 4: group line $(od -c "$base/d3/group.id")"
got=$(cd "$base/d3" && ls | grep -v -x -e group.id -e netrc -e out.txt -e err.txt | sort -n | tr '\n' ' ')
want=$(cd "$base/ref" && ls | sort -n | tail -3 | tr '\n' ' ')
[ "$got" = "$want" ] || fail "round 4: fetched $got, the server's newest are $want"
for f in $got; do cmp -s "$base/d3/$f" "$base/ref/$f" || fail "round 4: article $f differs"; done
echo "   3 articles over STARTTLS with a login, byte for byte as the server serves them"
# Without TLS the same server has no login to offer, so nothing is fetched.
(cd "$base/d3" && mkdir plain && cd plain && printf '%s test.beta\r\n' "$((total[test.beta] - 3))" >group.id && ARTPULL_TLS=off \
  ARTPULL_NETRC="$base/d3/netrc" timeout 60 "$FETCHER_DIR/artpull" "127.0.0.1:$PORT" test.beta \
  >out.txt 2>err.txt) && fail "round 4: articles fetched without TLS"
sed 's/^/   /' "$base/d3/plain/err.txt"
[ "$(ls "$base/d3/plain" | grep -c -v -x -e group.id -e out.txt -e err.txt)" -eq 0 ] \
  || fail "round 4: files fetched without TLS"
echo "PASS"
