#!/bin/bash
# man_lint.sh PROJECT_DIR: every manual page in man/ passes mandoc -Tlint at
# every level. A reference to a page that is not installed is the one message
# let through, and only for our own pages (which must exist in man/) and for
# the few pages of other packages named in EXTERNAL, whose presence depends on
# what the machine has installed.
set -euo pipefail
MAN=$1/man
EXTERNAL=("cron 8" "rnews 1" "syncfs 2" "netrc 5")

command -v mandoc >/dev/null || { echo "FAIL: mandoc is not installed" >&2; exit 1; }
pages=("$MAN"/*.1)
[ "${#pages[@]}" -eq 4 ] || { echo "FAIL: expected 4 pages, found ${pages[*]}" >&2; exit 1; }

allowed() {  # allowed "NAME SECTION"
  local e
  [ -f "$MAN/${1% *}.${1#* }" ] && return 0
  for e in "${EXTERNAL[@]}"; do [ "$e" = "$1" ] && return 0; done
  return 1
}

bad=0
for page in "${pages[@]}"; do
  while IFS= read -r msg; do
    case $msg in
      *"outdated mandoc.db"*) continue ;;  # about the system's index, not the page
      *"STYLE: referenced manual not found: Xr "*)
        ref=${msg##*: Xr }
        ref=${ref% (*}
        allowed "$ref" && continue ;;
    esac
    echo "$msg"
    bad=1
  done < <(mandoc -Tlint -W style "$page" 2>&1 || true)
done
[ "$bad" -eq 0 ] || { echo "FAIL: mandoc -Tlint" >&2; exit 1; }
echo "ok: ${#pages[@]} pages lint clean"
