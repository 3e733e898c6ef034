#!/usr/bin/env python3
"""posted_check.py SENT_DIR REJECTED_COUNT (--batch BATCH | --spool DIR)

Checks what came back from the server against what the poster sent: every
article in SENT_DIR is there exactly once under the Message-ID in its file,
with its body identical (line ends aside: the files may use CR LF, what
comes back uses LF), and nothing else is; the rejected directory beside
SENT_DIR holds REJECTED_COUNT articles, each with its NAME.why, and none of
their Message-IDs came back. The articles come back either as an rnews
batch or as a directory of article files, one per number.
"""
import os
import re
import sys

MID = re.compile(rb"^Message-ID:[ \t]*(<[^>\r\n]+>)", re.I | re.M)


def split(article):
    article = article.replace(b"\r\n", b"\n")
    head, _, body = article.partition(b"\n\n")
    return head, body


def message_id(article):
    m = MID.search(split(article)[0] + b"\n")
    return m.group(1).decode() if m else None


def batch_entries(path):
    data = open(path, "rb").read() if os.path.exists(path) else b""
    pos = 0
    while pos < len(data):
        nl = data.index(b"\n", pos)
        header = data[pos:nl]
        if not header.startswith(b"#! rnews "):
            sys.exit("bad entry header at byte %d: %r" % (pos, header[:40]))
        size = int(header[9:])
        yield data[nl + 1:nl + 1 + size]
        pos = nl + 1 + size


def spool_entries(path):
    for name in sorted(os.listdir(path)):
        yield open(os.path.join(path, name), "rb").read()


def main(sent_dir, rejected_count, how, where):
    came = {}
    for art in batch_entries(where) if how == "--batch" else spool_entries(where):
        came.setdefault(message_id(art), []).append(art)
    bad = 0
    sent = {}
    for name in os.listdir(sent_dir):
        art = open(os.path.join(sent_dir, name), "rb").read()
        mid = message_id(art)
        if mid is None:
            print("sent without a Message-ID:", name)
            bad += 1
            continue
        if mid in sent:
            print("one Message-ID in two sent files:", name, sent[mid])
            bad += 1
        sent[mid] = name
        copies = came.get(mid, [])
        if len(copies) != 1:
            print("%s %s came back %d times" % (name, mid, len(copies)))
            bad += 1
        elif split(copies[0])[1] != split(art)[1]:
            print("%s %s: the body differs" % (name, mid))
            bad += 1
    for mid in sorted(set(came) - set(sent)):
        print("came back but not in sent/:", mid)
        bad += 1
    rejected_dir = os.path.join(os.path.dirname(os.path.abspath(sent_dir)), "rejected")
    names = sorted(os.listdir(rejected_dir)) if os.path.isdir(rejected_dir) else []
    articles = [n for n in names if not n.endswith(".why")]
    if len(articles) != int(rejected_count):
        print("rejected/ holds %d articles, not %s: %s" % (len(articles), rejected_count, names))
        bad += 1
    for n in articles:
        why = os.path.join(rejected_dir, n + ".why")
        if not os.path.isfile(why) or not open(why, "rb").read().strip():
            print("rejected/%s has no reason beside it" % n)
            bad += 1
        mid = message_id(open(os.path.join(rejected_dir, n), "rb").read())
        if mid in came:
            print("rejected/%s came back all the same: %s" % (n, mid))
            bad += 1
    print("%d sent, %d came back, %d rejected, %d problems"
          % (len(sent), sum(len(v) for v in came.values()), len(articles), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[3] not in ("--batch", "--spool"):
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
