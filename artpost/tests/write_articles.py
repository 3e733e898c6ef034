#!/usr/bin/env python3
"""write_articles.py DIR GROUP COUNT [MALFORMED]

Writes COUNT article files into DIR as a user writing offline would: a
third without a Message-ID, some with CR LF line ends, bodies with the
lines that dot-stuffing gets wrong; the last MALFORMED of them (default 0)
broken each in its own way (no Newsgroups, a header line without a colon,
a NUL byte, no From). Their modification times step by a second, oldest
first, in the order of their numbers.
"""
import os
import sys
import time

BROKEN = [
    lambda a: a.replace(b"Newsgroups: ", b"X-Was-Newsgroups: "),
    lambda a: a.replace(b"Subject: ", b"Subject ", 1),
    lambda a: a + b"\0",
    lambda a: a.replace(b"From: ", b"X-From: "),
]


def article(n, group, with_id):
    head = [b"From: Offline Writer <writer@example.org>",
            b"Newsgroups: " + group.encode(),
            b"Subject: offline article %d" % n]
    if with_id:
        head.append(b"Message-ID: <offline.%d.%d@example.org>" % (os.getpid(), n))
    body = [b"Article %d, written offline." % n, b".", b"..two dots", b".starts with a dot",
            b"", b"x" * (50 + 37 * n), b"-- ", b"writer"]
    eol = b"\r\n" if n % 4 == 0 else b"\n"
    return eol.join(head) + eol + eol + eol.join(body) + eol


def main(directory, group, count, malformed="0"):
    count, malformed = int(count), int(malformed)
    start = time.time() - count - 10
    for n in range(1, count + 1):
        a = article(n, group, with_id=n % 3 != 0)
        if n > count - malformed:
            a = BROKEN[(count - n) % len(BROKEN)](a)
        path = os.path.join(directory, "article%02d" % n)
        with open(path, "wb") as f:
            f.write(a)
        os.utime(path, (start + n, start + n))


if __name__ == "__main__":
    main(*sys.argv[1:])
