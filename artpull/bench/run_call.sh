#!/bin/bash
# bench/run_call.sh [CALLS [ROUNDS [FETCHER...]]]
#
# Starts a private news server with one group of one article and runs
# call_bench: one call of the fetcher leaves a keeper, then every round
# times CALLS (200) quiet calls that join it against CALLS runs of
# /bin/true, ROUNDS (7) rounds in turn. Other builds of the fetcher given as
# FETCHER are timed beside it, each with a keeper of its own. Builds its own
# optimised, unsanitised tree in build-bench/.
set -euo pipefail
# shellcheck source=artpull/bench/common.sh
. "$(dirname "$0")/common.sh"
CALLS=${1:-200} ROUNDS=${2:-7}
shift $(($# < 2 ? $# : 2))
GROUP=test.call

bench_build call_bench

bench_dir ap-call
PORT=$("$INN" up "$base/news" "$GROUP")
echo "news server on 127.0.0.1:$PORT"
"$INN" post "$base/news" "$GROUP" 1 2>/dev/null
"$B/artpull/bench/call_bench" --calls "$CALLS" --rounds "$ROUNDS" "$PORT" "$GROUP" \
  "$B/artpull/artpull" "$@"
