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
HERE=$(cd "$(dirname "$0")" && pwd)
PROJECT=$(cd "$HERE/../.." && pwd)
INN=$PROJECT/tests/tools/inn/inn
CALLS=${1:-200} ROUNDS=${2:-7}
shift $(($# < 2 ? $# : 2))
GROUP=test.call

cmake -S "$PROJECT" -B "$PROJECT/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$PROJECT/build-bench" -j6 --target call_bench >/dev/null

base=$(mktemp -d /tmp/ap-call.XXXXXX)
chmod 755 "$base"
trap '"$INN" down "$base/news" >/dev/null 2>&1; rm -rf "$base"' EXIT
PORT=$("$INN" up "$base/news" "$GROUP")
echo "news server on 127.0.0.1:$PORT"
"$INN" post "$base/news" "$GROUP" 1 2>/dev/null
B=$PROJECT/build-bench
"$B/artpull/bench/call_bench" --calls "$CALLS" --rounds "$ROUNDS" "$PORT" "$GROUP" \
  "$B/artpull/artpull" "$@"
