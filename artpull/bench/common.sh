# shellcheck shell=bash
# Sourced by the run scripts beside it: where things are, the optimised,
# unsanitised tree they build in build-bench/, and a directory of their own
# for a private news server, which is taken down when the script ends.
PROJECT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
INN=$PROJECT/tests/tools/inn/inn
B=$PROJECT/build-bench

# bench_build TARGET...
bench_build() {
  cmake -S "$PROJECT" -B "$B" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$B" -j6 --target "$@" >/dev/null
}

# bench_dir NAME: sets base to a new directory /tmp/NAME.XXXXXX that the
# news user can reach.
bench_dir() {
  base=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$base"
  trap '"$INN" down "$base/news" >/dev/null 2>&1; rm -rf "$base"' EXIT
}
