#!/bin/bash
# win_package_test.sh WIN_BUILD - the Windows package of a cross-built tree,
# packed into a private directory: one folder holding the four programs, the
# README, the licence and the manual pages as text, the texts with CR LF line
# ends, the programs stripped and carrying the long-path manifest.
set -euo pipefail
win=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "win_package_test: $*" >&2; exit 1; }

cpack -G ZIP --config "$win/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
zips=("$tmp"/tolvera-*-win64.zip)
[ -f "${zips[0]}" ] || fail "no tolvera-VERSION-win64.zip in: $(ls "$tmp")"
(cd "$tmp" && unzip -q "${zips[0]}")
top=$(basename "${zips[0]}" .zip)
[ -d "$tmp/$top" ] || fail "the package has no folder $top"

want="LICENSE.txt README.txt artpost.exe artpost.txt artpull.exe artpull.txt tolvera.exe tolvera.txt
  tolvera2.exe tolvera2.txt"
got=$(cd "$tmp/$top" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort | tr '\n' ' ')
want=$(echo $want | tr ' ' '\n' | LC_ALL=C sort | tr '\n' ' ')
[ "$got" = "$want" ] || fail "the folder holds \"$got\", not \"$want\""

for text in "$tmp/$top"/*.txt; do
  name=$(basename "$text")
  lf=$(tr -cd '\n' <"$text" | wc -c)
  crlf=$(grep -c $'\r$' "$text" || true)
  [ "$lf" -gt 0 ] && [ "$lf" -eq "$crlf" ] || fail "$name: $crlf of $lf lines end in CR LF"
  ! grep -q $'\b' "$text" || fail "$name holds backspaces (overstrike)"
done
for page in tolvera tolvera2 artpull artpost; do
  grep -q '^SYNOPSIS' "$tmp/$top/$page.txt" || fail "$page.txt is no manual page set as text"
done
grep -q '^## Windows' "$tmp/$top/README.txt" || fail "README.txt has no Windows section"

manifest=$(cat "$(dirname "$0")/../packaging/windows/programs.manifest")
for exe in "$tmp/$top"/*.exe; do
  name=$(basename "$exe")
  x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug' && fail "$name is not stripped"
  grep -qF "<longPathAware" "$exe" || fail "$name has no long-path manifest"
  python3 - "$exe" "$manifest" <<'PY' || fail "$name does not carry the manifest as it is"
import sys
sys.exit(0 if sys.argv[2].encode() in open(sys.argv[1], "rb").read() else 1)
PY
done
echo "win_package_test: $top holds $got"
