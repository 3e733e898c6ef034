#!/bin/bash
# bench/run.sh [COUNT [SIZE [ROUNDS]]]
#
# Starts a private news server, posts COUNT (1000) articles of about SIZE
# (2048) bytes, and times the fetcher against the pipelined floor and the
# peer fetcher that ../shared/tools/inn/inn-suck runs. Run from anywhere; it
# builds its own optimised, unsanitised tree in build-bench/.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PROJECT=$(cd "$HERE/../.." && pwd)
INN=$PROJECT/../shared/tools/inn
COUNT=${1:-1000} SIZE=${2:-2048} ROUNDS=${3:-5}
PORT=${ARTPULL_BENCH_PORT:-12571}
GROUP=test.alpha

cmake -S "$PROJECT" -B "$PROJECT/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$PROJECT/build-bench" -j --target artpull_bench >/dev/null

base=$(mktemp -d /tmp/ap-bench.XXXXXX)
chmod 755 "$base"
trap '"$INN/inn-down" "$base/news" >/dev/null 2>&1; rm -rf "$base"' EXIT
"$INN/inn-up" "$base/news" "$PORT" | head -1
"$INN/inn-post" "$base/news" "$PORT" "$GROUP" "$COUNT" "$SIZE"

"$PROJECT/build-bench/artpull/bench/artpull_bench" "$PORT" "$GROUP" "$COUNT" "$ROUNDS"

for i in $(seq 1 "$ROUNDS"); do
  INN_SUCK_STRACE=0 "$INN/inn-suck" "$PORT" "$GROUP" "$base/suck$i" | grep -E 'wall time|^batch'
done
