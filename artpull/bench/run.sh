#!/bin/bash
# bench/run.sh [COUNT [SIZE [ROUNDS [GROUPS]]]]
# bench/run.sh --tls [COUNT [SIZE [ROUNDS]]]
#
# Starts a private news server, posts COUNT (1000) articles of about SIZE
# (2048) bytes, and times the fetcher against the pipelined floors and
# Debian's suck (installed when missing), a peer fetcher; with AGAINST set to
# another build of artpull, that one too, in the same rounds. With GROUPS above 1,
# posts COUNT articles to each of that many groups instead and times the
# fetcher over all of them in turn, as a driver runs it. With --tls, the
# server also serves TLS (its own self-signed certificate, trusted through
# ARTPULL_CAFILE) and the fetcher's pull of COUNT articles is timed without
# TLS, with TLS from the first byte and with STARTTLS, and as a call that
# fetches nothing; server and fetcher work in a tmpfs of their own, so that
# the disk does not hide what TLS costs (ROUNDS defaults to 11 there);
# INN_TLS_ROOTS=none spares the server's TLS port its parse of the system's
# CA bundle at every connection (see tests/tools/inn/README.md); AGAINST adds
# that build's pull with TLS from the first byte. Run from anywhere;
# it builds its own optimised, unsanitised tree in build-bench/.
set -euo pipefail
TLS=0
if [ "${1:-}" = --tls ]; then
  TLS=1
  shift
fi
# shellcheck source=artpull/bench/common.sh
. "$(dirname "$0")/common.sh"
COUNT=${1:-1000} SIZE=${2:-2048} ROUNDS=${3:-$((TLS ? 11 : 5))} NGROUPS=${4:-1}
GROUP=test.alpha

bench_build artpull_bench

bench_dir ap-bench
if [ "$TLS" = 1 ]; then
  mount -t tmpfs -o mode=755,size=4g artpull-bench "$base"
  trap '"$INN" down "$base/news" >/dev/null 2>&1; umount "$base"; rmdir "$base"' EXIT
  PORT=$("$INN" up "$base/news" "$GROUP")
  TLSPORT=$("$INN" tls "$base/news")
  echo "news server on 127.0.0.1:$PORT (STARTTLS), with TLS on 127.0.0.1:$TLSPORT, in a tmpfs"
  "$INN" post "$base/news" "$GROUP" "$COUNT" "$SIZE"
  mkdir "$base/work"
  ARTPULL_CAFILE=$base/news/etc/cert.pem TMPDIR=$base/work \
    "$B/artpull/bench/artpull_bench" --tls "$PORT" "$TLSPORT" "$GROUP" "$COUNT" "$ROUNDS" ${AGAINST:+"$AGAINST"}
  exit 0
fi
if [ "$NGROUPS" -gt 1 ]; then
  groups=$(seq -f 'test.g%g' 1 "$NGROUPS" | tr '\n' ' ')
  # shellcheck disable=SC2086
  PORT=$("$INN" up "$base/news" $groups)
  echo "news server on 127.0.0.1:$PORT"
  for g in $groups; do "$INN" post "$base/news" "$g" "$COUNT" "$SIZE"; done
  # shellcheck disable=SC2086
  "$B/artpull/bench/artpull_bench" --groups "$PORT" "$COUNT" "$ROUNDS" $groups
  exit 0
fi
PORT=$("$INN" up "$base/news" "$GROUP")
echo "news server on 127.0.0.1:$PORT"
"$INN" post "$base/news" "$GROUP" "$COUNT" "$SIZE"

"$B/artpull/bench/artpull_bench" ${AGAINST:+--against "$AGAINST"} \
  "$PORT" "$GROUP" "$COUNT" "$ROUNDS"

for i in $(seq 1 "$ROUNDS"); do
  t0=$(date +%s%N)
  "$INN" suck "$base/news" "$GROUP" "$base/suck$i"
  t1=$(date +%s%N)
  echo "suck: $(grep -ac '^#! rnews ' "$base/suck$i/batch") articles in $(((t1 - t0) / 1000000)) ms"
done
