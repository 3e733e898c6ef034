#!/bin/bash
# install_test.sh MODE PROJECT_DIR BUILD_DIR VERSION
#
# The project as a user installs it, in a throw-away directory each time:
#   tree  cmake --install of BUILD_DIR into a temporary prefix holds exactly
#         the expected files; the installed programs answer --version and
#         man finds the installed page.
#   inn   the installed tolvera, finding the installed artpull.exe along
#         PATH, fetches two groups of a private INN server into news.dmp
#         (root; the server's port is found free when it starts).
#   deb   cpack -G DEB from a release tree of its own: the package's control
#         fields and file list, then the package installed with dpkg into a
#         throw-away root (never into this machine's own /usr), where
#         tolvera --version, man -w tolvera and the example run against the
#         installed programs, and dpkg removes it again.
set -euo pipefail

MODE=$1
PROJECT=$(cd "$2" && pwd)
BUILD=$(cd "$3" && pwd)
VERSION=$4

base=$(mktemp -d /tmp/tolvera-install.XXXXXX)
chmod 755 "$base"  # the news user must reach an INN instance inside
cleanups=()
finish() {
  for c in "${cleanups[@]}"; do eval "$c" >/dev/null 2>&1 || true; done
  rm -rf "$base"
}
trap finish EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# The files of an installation, below PREFIX, one per line: what the
# expected lists below name.
# The package compresses the manual pages (Debian's policy) and gives
# artpull.exe its page too; a plain installation keeps them as they are.
expected_files() {  # expected_files BINDIR_REL MANDIR_REL DOCDIR_REL [deb]
  local pages=("$2/artpost.1" "$2/artpull.1" "$2/tolvera.1" "$2/tolvera2.1")
  [ "${4:-}" = deb ] &&
    pages=("$2/artpost.1.gz" "$2/artpull.1.gz" "$2/artpull.exe.1.gz" "$2/tolvera.1.gz"
      "$2/tolvera2.1.gz")
  printf '%s\n' "$1/artpost" "$1/artpull" "$1/artpull.exe" "$1/tolvera" "$1/tolvera2" \
    "$3/README.md" "$3/copyright" "$3/changelog.gz" \
    "$3/examples/tolvera.service" "$3/examples/tolvera.timer" "${pages[@]}" | sort
}

installed_files() {  # installed_files PREFIX: every file and link below it
  (cd "$1" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\n' | sort)
}

same_lists() {  # same_lists WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    diff <(echo "$2") <(echo "$3") >&2 || true
    fail "$1 differs from the expected list (< expected, > found)"
  fi
}

check_programs() {  # check_programs BINDIR: each answers --version
  local p out
  for p in tolvera tolvera2 artpull artpull.exe artpost; do
    out=$("$1/$p" --version) || fail "$p --version exited $?"
    local name=$p
    [ "$p" = artpull.exe ] && name=artpull
    [ "$out" = "$name $VERSION" ] || fail "$p --version said '$out'"
  done
  [ "$(readlink "$1/artpull.exe")" = artpull ] || fail "artpull.exe is no link to artpull"
}

check_man() {  # check_man MANDIR(share/man)
  local found
  found=$(MANPATH=$1 man -w tolvera) || fail "man -w tolvera found nothing"
  [ "$found" = "$1/man1/tolvera.1" ] || fail "man -w tolvera gave $found"
}

install_prefix() {  # install_prefix PREFIX
  cmake --install "$BUILD" --prefix "$1" >"$base/install.log" ||
    { cat "$base/install.log" >&2; fail "cmake --install"; }
}

mode_tree() {
  step "cmake --install into a fresh prefix"
  local prefix=$base/prefix
  install_prefix "$prefix"
  same_lists "the install tree" "$(expected_files bin share/man/man1 share/doc/tolvera)" \
    "$(installed_files "$prefix")"
  cmp -s "$PROJECT/README.md" "$prefix/share/doc/tolvera/README.md" || fail "README differs"
  check_programs "$prefix/bin"
  check_man "$prefix/share/man"
  echo "ok: $(installed_files "$prefix" | wc -l) files, versions $VERSION"
}

# Articles of a batch per Newsgroups header, and whether the entries cover the
# file exactly.
batch_summary() {  # batch_summary FILE
  python3 - "$1" <<'EOF'
import collections, re, sys
data = open(sys.argv[1], "rb").read()
pos, groups = 0, collections.Counter()
while pos < len(data):
    m = re.match(rb"#! rnews (\d+)\n", data[pos:])
    if not m:
        sys.exit("not an entry at byte %d" % pos)
    start = pos + m.end()
    end = start + int(m.group(1))
    if end > len(data):
        sys.exit("entry cut short at byte %d" % pos)
    body = data[start:end]
    g = re.search(rb"^Newsgroups: (\S+)\n", body, re.M)
    if not g or not re.search(rb"^Message-ID: <", body, re.M | re.I):
        sys.exit("entry at byte %d is no article" % pos)
    groups[g.group(1).decode()] += 1
    pos = end
print(" ".join("%s=%d" % kv for kv in sorted(groups.items())))
EOF
}

mode_inn() {
  local inn=$PROJECT/tests/tools/inn/inn news=$base/news prefix=$base/prefix work=$base/work port
  step "cmake --install into a fresh prefix"
  install_prefix "$prefix"
  step "a private INN with 4 articles in test.alpha, 2 in test.beta"
  cleanups+=("'$inn' down '$news'")
  port=$("$inn" up "$news") || fail "the INN server did not start"
  echo "   on port $port"
  "$inn" post "$news" test.alpha 4 2>/dev/null || fail "posting to test.alpha"
  "$inn" post "$news" test.beta 2 2>/dev/null || fail "posting to test.beta"

  mkdir "$work"
  printf '127.0.0.1:%s\r\ntest.alpha\r\ntest.beta\r\n' "$port" >"$work/groups.id"
  run_installed() {
    (cd "$work" && env -u COMSPEC PATH="$prefix/bin:/usr/bin:/bin" \
      timeout 120 tolvera </dev/zero >out.txt 2>err.txt) ||
      { st=$?; cat "$work/out.txt" "$work/err.txt" >&2; fail "installed tolvera exited $st"; }
  }
  step "the installed tolvera, the installed artpull.exe along PATH"
  run_installed
  [ "$(batch_summary "$work/news.dmp")" = "test.alpha=4 test.beta=2" ] ||
    fail "news.dmp holds $(batch_summary "$work/news.dmp")"
  [ "$(tr -d '\r' <"$work/groups.id")" = "$(printf '127.0.0.1:%s\n4 test.alpha\n2 test.beta' "$port")" ] ||
    fail "groups.id now: $(tr -d '\r' <"$work/groups.id")"
  grep -q "test.alpha" "$work/err.txt" || fail "artpull reported nothing on standard error"

  step "a second run: nothing new, the batch unchanged"
  cp "$work/news.dmp" "$base/news.before"
  run_installed
  cmp -s "$work/news.dmp" "$base/news.before" || fail "the second run changed news.dmp"
  [ -z "$(cd "$work" && ls | grep -v '\.' || true)" ] || fail "article files left behind"
  echo "ok: $(batch_summary "$work/news.dmp") fetched through the installed programs"
}

control_field() {  # control_field DEB FIELD
  dpkg-deb -f "$1" "$2"
}

mode_deb() {
  local tree=$BUILD/package-build root=$base/root
  step "a release tree of its own, and cpack -G DEB"
  cmake -S "$PROJECT" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DTOLVERA_ARTPULL=ON >"$base/cmake.log" || { cat "$base/cmake.log" >&2; fail "configure"; }
  cmake --build "$tree" -j4 >"$base/build.log" || { tail -30 "$base/build.log" >&2; fail "build"; }
  rm -f "$tree"/*.deb
  (cd "$tree" && cpack -G DEB >"$base/cpack.log") || { cat "$base/cpack.log" >&2; fail "cpack"; }
  local deb
  deb=$(ls "$tree"/*.deb)
  [ "$(basename "$deb")" = "tolvera_${VERSION}_$(dpkg --print-architecture).deb" ] ||
    fail "package file named $(basename "$deb")"

  step "control fields"
  [ "$(control_field "$deb" Package)" = tolvera ] || fail "Package"
  [ "$(control_field "$deb" Version)" = "$VERSION" ] || fail "Version"
  [ "$(control_field "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
  [ "$(control_field "$deb" Section)" = news ] || fail "Section"
  [ -n "$(control_field "$deb" Maintainer)" ] || fail "no Maintainer"
  local depends
  depends=$(control_field "$deb" Depends)
  local lib
  for lib in libc6 libssl3 libstdc++6; do
    [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
      fail "Depends lacks $lib: $depends"
  done
  grep -q "rnews" <<<"$(control_field "$deb" Description | head -1)" || fail "Description"
  [ "$(control_field "$deb" Description | wc -l)" -gt 1 ] || fail "no long description"

  step "file list"
  same_lists "the package's files" \
    "$(expected_files usr/bin usr/share/man/man1 usr/share/doc/tolvera deb)" \
    "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort)"
  grep -q '^l.* \./usr/bin/artpull\.exe -> artpull$' <<<"$(dpkg-deb -c "$deb")" ||
    fail "artpull.exe is no link to artpull in the package"
  local unstripped
  unstripped=$(cd "$base" && dpkg-deb -x "$deb" unpacked &&
    file unpacked/usr/bin/* | grep 'ELF' | grep -v ', stripped' || true)
  [ -z "$unstripped" ] || fail "programs not stripped: $unstripped"
  [ "$(zcat "$base/unpacked/usr/share/doc/tolvera/changelog.gz" | head -1)" = \
    "tolvera ($VERSION) unstable; urgency=medium" ] || fail "changelog.gz names another version"
  grep -q '^License: Expat$' "$base/unpacked/usr/share/doc/tolvera/copyright" ||
    fail "copyright names no licence"

  # Debian's own checks, where lintian is installed.
  if command -v lintian >/dev/null; then
    step "lintian"
    local said
    said=$(lintian "$deb" 2>&1) || true
    echo "$said"
    ! grep -q '^E: ' <<<"$said" || fail "lintian reports errors"
  fi

  step "dpkg --root into a throw-away root"
  # The root's package database starts as a copy of this machine's, so the
  # dependencies are checked against the libraries the programs will run with.
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/available"
  # Some images exclude manual pages and documents from every install.
  local keep=(--path-include='/usr/share/man/man1/*' --path-include='/usr/share/doc/tolvera/*')
  dpkg --root="$root" "${keep[@]}" -i "$deb" >"$base/dpkg.log" 2>&1 ||
    { cat "$base/dpkg.log" >&2; fail "dpkg -i"; }
  grep -q '^Status: install ok installed$' <<<"$(dpkg --root="$root" -s tolvera)" ||
    fail "the package is not installed in the root"
  same_lists "the installed files" \
    "$(expected_files usr/bin usr/share/man/man1 usr/share/doc/tolvera deb)" \
    "$(installed_files "$root" | grep -v '^var/')"
  check_programs "$root/usr/bin"
  local page
  page=$(MANPATH=$root/usr/share/man man -w tolvera) || fail "man -w tolvera found nothing"
  [ "$page" = "$root/usr/share/man/man1/tolvera.1.gz" ] || fail "man -w tolvera gave $page"

  step "the example against the installed programs"
  TOLVERA_BINDIR=$root/usr/bin TOLVERA_DEMO_DIR=$base/demo sh "$PROJECT/examples/run" \
    >"$base/example.log" 2>&1 || { cat "$base/example.log" >&2; fail "examples/run"; }
  grep -q '^=== tolvera2, run 2' "$base/example.log" || fail "the example stopped early"

  step "dpkg -r"
  dpkg --root="$root" -r tolvera >"$base/dpkg.log" 2>&1 || { cat "$base/dpkg.log" >&2; fail "dpkg -r"; }
  [ -z "$(installed_files "$root" | grep -v '^var/')" ] || fail "files left after removal"
  echo "ok: $(basename "$deb"), Depends: $depends"
}

case $MODE in
  tree) mode_tree ;;
  inn) mode_inn ;;
  deb) mode_deb ;;
  *) fail "unknown mode $MODE" ;;
esac
