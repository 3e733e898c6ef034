#!/bin/bash
# bench/run.sh [COUNT [SIZE [ROUNDS [GROUPS]]]]
#
# Starts a private news server, posts COUNT (1000) articles of about SIZE
# (2048) bytes, and times the fetcher against the pipelined floor and the
# peer fetcher that ../shared/tools/inn/inn-suck runs. With GROUPS above 1,
# posts COUNT articles to each of that many groups instead and times the
# fetcher over all of them in turn, as a driver runs it. Run from anywhere;
# it builds its own optimised, unsanitised tree in build-bench/.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
PROJECT=$(cd "$HERE/../.." && pwd)
INN=$PROJECT/../shared/tools/inn
COUNT=${1:-1000} SIZE=${2:-2048} ROUNDS=${3:-5} NGROUPS=${4:-1}
PORT=${ARTPULL_BENCH_PORT:-12571}
GROUP=test.alpha

cmake -S "$PROJECT" -B "$PROJECT/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$PROJECT/build-bench" -j --target artpull_bench >/dev/null

base=$(mktemp -d /tmp/ap-bench.XXXXXX)
chmod 755 "$base"
trap '"$INN/inn-down" "$base/news" >/dev/null 2>&1; rm -rf "$base"' EXIT
if [ "$NGROUPS" -gt 1 ]; then
  groups=$(seq -f 'test.g%g' 1 "$NGROUPS" | tr '\n' ' ')
  INN_GROUPS="$groups" "$INN/inn-up" "$base/news" "$PORT" | head -1
  for g in $groups; do "$INN/inn-post" "$base/news" "$PORT" "$g" "$COUNT" "$SIZE"; done
  # shellcheck disable=SC2086
  "$PROJECT/build-bench/artpull/bench/artpull_bench" --groups "$PORT" "$COUNT" "$ROUNDS" $groups
  exit 0
fi
"$INN/inn-up" "$base/news" "$PORT" | head -1
"$INN/inn-post" "$base/news" "$PORT" "$GROUP" "$COUNT" "$SIZE"

"$PROJECT/build-bench/artpull/bench/artpull_bench" "$PORT" "$GROUP" "$COUNT" "$ROUNDS"

for i in $(seq 1 "$ROUNDS"); do
  INN_SUCK_STRACE=0 "$INN/inn-suck" "$PORT" "$GROUP" "$base/suck$i" | grep -E 'wall time|^batch'
done
