#!/usr/bin/env python3
"""batch_check.py BATCH EXPECTED_IDS REFDIR...

Checks an rnews batch: it parses cleanly, holds every Message-ID listed in
EXPECTED_IDS exactly once and nothing else, and each entry equals, byte for
byte, the article file with that Message-ID in one of the REFDIRs (articles
as a reader stores them, fetched independently from the same server).
"""
import os
import re
import sys

MID = re.compile(rb"^Message-ID:\s*(<[^>]+>)", re.I | re.M)


def message_id(article):
    head = article.split(b"\n\n", 1)[0]
    m = MID.search(head)
    return m.group(1).decode() if m else None


def entries(data):
    pos = 0
    while pos < len(data):
        nl = data.index(b"\n", pos)
        header = data[pos:nl]
        if not header.startswith(b"#! rnews "):
            sys.exit("bad entry header at byte %d: %r" % (pos, header[:40]))
        size = int(header[9:])
        body = data[nl + 1:nl + 1 + size]
        if len(body) != size:
            sys.exit("torn entry at byte %d" % pos)
        yield body
        pos = nl + 1 + size


def main(batch, expected_file, *refdirs):
    expected = set(open(expected_file).read().split())
    ref = {}
    for d in refdirs:
        for name in os.listdir(d):
            art = open(os.path.join(d, name), "rb").read()
            ref[message_id(art)] = art
    data = open(batch, "rb").read() if os.path.exists(batch) else b""
    seen = {}
    bad = 0
    for art in entries(data):
        mid = message_id(art)
        seen[mid] = seen.get(mid, 0) + 1
        if mid not in ref:
            print("no reference copy of", mid)
            bad += 1
        elif ref[mid] != art:
            print("differs from the server's copy:", mid)
            bad += 1
    dups = [m for m, n in seen.items() if n > 1]
    missing = expected - set(seen)
    extra = set(seen) - expected
    for m in dups:
        print("fetched %d times: %s" % (seen[m], m))
    for m in sorted(missing):
        print("missing:", m)
    for m in sorted(extra):
        print("not expected:", m)
    print("%s: %d entries, %d expected, %d missing, %d extra, %d duplicated, %d differing"
          % (batch, sum(seen.values()), len(expected), len(missing), len(extra), len(dups), bad))
    return 1 if bad or dups or missing or extra else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
