#!/bin/bash
# bench/run_rtt.sh [GROUPS]
#
# Starts a private news server with GROUPS (100) groups of one article each
# and runs rtt_bench: tolvera2 with artpull over every group once directly,
# then a run where nothing is new through a 50 ms round-trip proxy on
# loopback. Builds its own optimised, unsanitised tree in build-bench/.
set -euo pipefail
# shellcheck source=artpull/bench/common.sh
. "$(dirname "$0")/common.sh"
NGROUPS=${1:-100}

bench_build rtt_bench

bench_dir ap-rtt
groups=$(seq -f 'test.q%g' 1 "$NGROUPS" | tr '\n' ' ')
# shellcheck disable=SC2086
PORT=$("$INN" up "$base/news" $groups)
echo "news server on 127.0.0.1:$PORT"
for g in $groups; do "$INN" post "$base/news" "$g" 1 2>/dev/null; done
# ARTPULL_FETCHER=PATH times another build of the fetcher (an older one, say).
# shellcheck disable=SC2086
"$B/artpull/bench/rtt_bench" "$B/tolvera2/tolvera2" "${ARTPULL_FETCHER:-$B/artpull/artpull}" "$PORT" $groups
