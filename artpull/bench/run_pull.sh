#!/bin/bash
# bench/run_pull.sh [--tls] [COUNT [SIZE [ROUNDS]]]
#
# Starts a private news server with one group of COUNT (5000) articles of
# about SIZE (2048) bytes and runs rtt_bench --pull: the fetcher takes them
# all from mark 0 through a 50 ms round-trip proxy on loopback (which
# charges the TCP handshake too) and on loopback without it, with
# ARTPULL_WINDOW=64, with the window unset (it grows) and with 256, the
# variants in turn, ROUNDS (5) rounds. With --tls, the server also serves
# TLS from the first byte (its own certificate, trusted through
# ARTPULL_CAFILE), and the pull with the window unset is timed over it too,
# on each link. Builds its own optimised, unsanitised tree in build-bench/.
set -euo pipefail
TLS=0
if [ "${1:-}" = --tls ]; then
  TLS=1
  shift
fi
# shellcheck source=artpull/bench/common.sh
. "$(dirname "$0")/common.sh"
COUNT=${1:-5000} SIZE=${2:-2048} ROUNDS=${3:-5}
GROUP=test.pull

bench_build rtt_bench

bench_dir ap-pull
PORT=$("$INN" up "$base/news" "$GROUP")
echo "news server on 127.0.0.1:$PORT"
"$INN" post "$base/news" "$GROUP" "$COUNT" "$SIZE"
TLSPORT=
if [ "$TLS" = 1 ]; then
  TLSPORT=$("$INN" tls "$base/news")
  echo "TLS on 127.0.0.1:$TLSPORT"
  export ARTPULL_CAFILE=$base/news/etc/cert.pem
fi
# ARTPULL_FETCHER=PATH times another build of the fetcher (an older one, say).
"$B/artpull/bench/rtt_bench" --pull "${ARTPULL_FETCHER:-$B/artpull/artpull}" "$PORT" "$GROUP" "$COUNT" "$ROUNDS" ${TLSPORT:+"$TLSPORT"}
