#!/bin/bash
# bench/run_pull.sh [COUNT [SIZE [ROUNDS]]]
#
# Starts a private news server with one group of COUNT (5000) articles of
# about SIZE (2048) bytes and runs rtt_bench --pull: the fetcher takes them
# all from mark 0 through a 50 ms round-trip proxy on loopback (which
# charges the TCP handshake too) and on loopback without it, with
# ARTPULL_WINDOW=64, with the window unset (it grows) and with 256, the
# variants in turn, ROUNDS (5) rounds. Builds its own optimised,
# unsanitised tree in build-bench/.
set -euo pipefail
# shellcheck source=artpull/bench/common.sh
. "$(dirname "$0")/common.sh"
COUNT=${1:-5000} SIZE=${2:-2048} ROUNDS=${3:-5}
GROUP=test.pull

bench_build rtt_bench

bench_dir ap-pull
PORT=$("$INN" up "$base/news" "$GROUP")
echo "news server on 127.0.0.1:$PORT"
"$INN" post "$base/news" "$GROUP" "$COUNT" "$SIZE"
# ARTPULL_FETCHER=PATH times another build of the fetcher (an older one, say).
"$B/artpull/bench/rtt_bench" --pull "${ARTPULL_FETCHER:-$B/artpull/artpull}" "$PORT" "$GROUP" "$COUNT" "$ROUNDS"
