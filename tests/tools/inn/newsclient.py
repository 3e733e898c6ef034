#!/usr/bin/env python3
"""newsclient.py COMMAND ARGS: the Python half of the `inn` tool.

  listen-exec DIR PROGRAM [ARG...]  bind 127.0.0.1 on a port the kernel picks,
                                    write it to DIR/port and into DIR/etc/inn.conf
                                    (port, nnrpdpostport, pathhost: the 0 they end in),
                                    and become PROGRAM with the listening socket
                                    handed over as systemd socket activation does
  accept-exec PORTFILE PROGRAM [ARG...]
                                    bind 127.0.0.1 on a port the kernel picks, write
                                    it to PORTFILE, and run PROGRAM for every
                                    connection with the connection as its standard
                                    input and output, as inetd does
  syslog SOCKET LOGFILE             receive syslog datagrams on SOCKET, append them
                                    to LOGFILE, until SIGTERM
  syslog-mark SOCKET LOGFILE        wait until every datagram sent to SOCKET so far
                                    is in LOGFILE
  post PORT GROUP COUNT SIZE IDFILE post COUNT generated articles to GROUP
  fetch PORT GROUP OUTDIR           every article of GROUP into OUTDIR/<number>
  report DIR BATCH RNEWS_STATUS NEWSLOG_OFFSET SYSLOG_OFFSET STDERR_FILE
                                    what the server did with each article of BATCH

Standard library only. NNTP is spoken over a plain socket.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import time

NEWSBIN = "/usr/lib/news/bin"
DEADLINE = 120  # seconds for any one answer of a server on loopback


# ---------------------------------------------------------------- NNTP

class Nntp:
    """One reader connection. Answers are read in order, so commands may be
    sent ahead of their answers (pipelining): nnrpd does not set TCP_NODELAY,
    and a client that waits for each multi-line answer pays a delayed ACK for
    every one."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.rfile = self.sock.makefile("rb")
        self.greeting = self.status()

    def send(self, *lines):
        self.sock.sendall(b"".join(l.encode("latin-1") + b"\r\n" for l in lines))

    def status(self):
        line = self.rfile.readline()
        if not line.endswith(b"\r\n"):
            raise OSError("the server closed the connection")
        return line[:-2].decode("latin-1")

    def block(self):
        """A dot-terminated block as the lines it stands for, each ending in LF."""
        out = []
        while True:
            line = self.rfile.readline()
            if not line.endswith(b"\r\n"):
                raise OSError("the server closed the connection inside a block")
            if line == b".\r\n":
                return b"".join(out)
            if line.startswith(b"."):
                line = line[1:]
            out.append(line[:-2] + b"\n")

    def command(self, line, want):
        self.send(line)
        answer = self.status()
        if not answer.startswith(want):
            raise OSError("%s: %s" % (line, answer))
        return answer

    def articles(self, specs, window=64):
        """(spec, article or None) for each spec, `window` commands ahead."""
        specs = list(specs)
        for start in range(0, len(specs), window):
            part = specs[start:start + window]
            self.send(*("ARTICLE %s" % s for s in part))
            for spec in part:
                answer = self.status()
                if answer.startswith("220"):
                    yield spec, self.block()
                elif answer[:3] in ("423", "430"):
                    yield spec, None
                else:
                    raise OSError("ARTICLE %s: %s" % (spec, answer))

    def post(self, article):
        """article: LF line ends, ending in LF. Returns the final answer."""
        self.command("POST", "340")
        lines = article.split(b"\n")[:-1]
        wire = b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines)
        self.sock.sendall(wire + b".\r\n")
        return self.status()

    def close(self):
        try:
            self.send("QUIT")
            self.status()
        except OSError:
            pass
        self.sock.close()


# ---------------------------------------------------------------- server start

def listen_exec(directory, argv):
    # The socket is bound before innd runs, so no other process can take the
    # port between choosing it and serving on it, and nothing waits for innd
    # to bind: clients queue in the backlog until it accepts.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    port = sock.getsockname()[1]
    conf = os.path.join(directory, "etc", "inn.conf")
    with open(conf) as f:
        text = f.read()
    text = re.sub(r"(?m)^(port|nnrpdpostport|pathhost)(:\s+\S*?)0$", r"\g<1>\g<2>%d" % port, text)
    with open(conf + ".new", "w") as f:
        f.write(text)
    os.rename(conf + ".new", conf)
    with open(os.path.join(directory, "port"), "w") as f:
        f.write("%d\n" % port)
    if sock.fileno() != 3:
        os.dup2(sock.fileno(), 3)
    os.set_inheritable(3, True)
    env = dict(os.environ, LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
    env.pop("LISTEN_FDNAMES", None)
    env.pop("NOTIFY_SOCKET", None)
    os.execvpe(argv[0], argv, env)


def accept_exec(portfile, argv):
    # The port is bound before it is named, as for innd. One process per
    # connection, started straight from here: the cost of a connection is
    # the program's own start, as when innd hands a reader to nnrpd.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    with open(portfile + ".new", "w") as f:
        f.write("%d\n" % sock.getsockname()[1])
    os.rename(portfile + ".new", portfile)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # no zombies; nothing waits for them
    while True:
        conn, _ = sock.accept()
        if os.fork() == 0:
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.dup2(conn.fileno(), 0)
            os.dup2(conn.fileno(), 1)
            os.execv(argv[0], argv)
        conn.close()


# ---------------------------------------------------------------- syslog

FACILITIES = ("kern user mail daemon auth syslog lpr news uucp cron authpriv ftp "
              "ntp audit alert clock local0 local1 local2 local3 local4 local5 "
              "local6 local7").split()
SEVERITIES = "emerg alert crit err warning notice info debug".split()
MARK = b"<47>inn-tool: mark %d"


def syslog_receiver(path, logfile):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    os.chmod(path, 0o666)  # innd and rnews write to it as news
    with open(logfile, "ab", buffering=0) as out:
        while True:
            data = sock.recv(65536).rstrip(b"\0\n")
            m = re.match(rb"<(\d{1,3})>", data)
            prefix = b""
            if m:
                pri = int(m.group(1))
                fac = FACILITIES[pri >> 3] if (pri >> 3) < len(FACILITIES) else str(pri >> 3)
                prefix = ("%s.%s " % (fac, SEVERITIES[pri & 7])).encode()
                data = data[m.end():]
            out.write(prefix + data + b"\n")


def syslog_mark(path, logfile):
    """Datagrams on one socket are received in the order sent: once a mark
    sent now is in the file, so is everything sent before it."""
    token = os.getpid() * 1000 + int(time.time()) % 1000
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        sock.sendto(MARK % token, path)
    except OSError:
        return 0  # no receiver: nothing to wait for
    want = (MARK % token)[4:]
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:
        with open(logfile, "rb") as f:
            if want in f.read():
                return 0
        time.sleep(0.02)
    print("the syslog receiver wrote nothing for %d s" % DEADLINE, file=sys.stderr)
    return 1


# ---------------------------------------------------------------- post

WORDS = ("news batch article fetcher spool server reader group line header body "
         "overview history token transit relay feed peer site").split()


def article_body(n, group, size):
    # Lines that start with a dot are stuffed on the wire and must come back
    # unstuffed; one is a lone dot, which would end the article if a side
    # forgot to stuff it.
    lines = [b"Article %d of the test run in %s." % (n, group.encode()),
             b".a line that starts with a dot",
             b".",
             b"..two dots"]
    total = sum(len(l) + 1 for l in lines)
    i = n
    while total < size:
        words = []
        while sum(len(w) + 1 for w in words) < 70:
            words.append(WORDS[i % len(WORDS)])
            i += 5
        line = " ".join(words).encode()
        if i % 9 == 0:
            line = b"." + line
        lines.append(line)
        total += len(line) + 1
    return b"".join(l + b"\n" for l in lines)


def post(port, group, count, size, idfile):
    run = "%x.%x.%s" % (time.time_ns(), os.getpid(), os.urandom(4).hex())
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime())
    conn = Nntp(port)
    if not conn.greeting.startswith("200"):
        sys.exit("posting not allowed: " + conn.greeting)
    posted, failed = [], 0
    for n in range(1, count + 1):
        mid = "<%s.%d@e2e.invalid>" % (run, n)
        head = ("From: Test Poster <poster@e2e.invalid>\n"
                "Newsgroups: %s\nSubject: test article %d of %d\n"
                "Date: %s\nMessage-ID: %s\n\n" % (group, n, count, date, mid))
        answer = conn.post(head.encode() + article_body(n, group, size))
        if answer.startswith("240"):
            posted.append(mid)
        else:
            failed += 1
            print("posting %s: %s" % (mid, answer), file=sys.stderr)
    conn.close()
    with open(idfile, "a") as f:
        f.writelines(m + "\n" for m in posted)
    print("posted %d of %d articles to %s" % (len(posted), count, group), file=sys.stderr)
    return 1 if failed else 0


# ---------------------------------------------------------------- fetch

def fetch(port, group, outdir):
    os.makedirs(outdir, exist_ok=True)
    conn = Nntp(port)
    conn.send("LISTGROUP " + group)
    answer = conn.status()
    if not answer.startswith("211"):
        sys.exit("LISTGROUP %s: %s" % (group, answer))
    numbers = conn.block().split()
    got = 0
    for number, art in conn.articles(n.decode() for n in numbers):
        if art is None:
            continue
        with open(os.path.join(outdir, number), "wb") as f:
            f.write(art)
        got += 1
    conn.close()
    print("fetched %d of %d articles of %s" % (got, len(numbers), group), file=sys.stderr)
    return 0 if got == len(numbers) else 1


# ---------------------------------------------------------------- report

MESSAGE_ID = re.compile(rb"^Message-ID:[ \t]*(<[^>\s]*>)", re.I | re.M)


def message_id(article):
    head = article.split(b"\n\n", 1)[0]
    m = MESSAGE_ID.search(head)
    return m.group(1).decode("latin-1") if m else None


def batch_entries(data):
    """(entries, problems): entries as (Message-ID or None, article bytes),
    read strictly: '#! rnews N' LF, then N bytes, and so on to the end."""
    entries, problems, pos = [], [], 0
    while pos < len(data):
        nl = data.find(b"\n", pos)
        m = re.fullmatch(rb"#! rnews (\d+)", data[pos:nl] if nl >= 0 else data[pos:])
        if not m or nl < 0:
            nxt = data.find(b"\n#! rnews ", pos)
            problems.append("byte %d: no '#! rnews N' line: %r" % (pos, data[pos:pos + 40]))
            if nxt < 0:
                break
            pos = nxt + 1
            continue
        size = int(m.group(1))
        art = data[nl + 1:nl + 1 + size]
        if len(art) < size:
            problems.append("byte %d: the entry claims %d bytes, %d remain" % (pos, size, len(art)))
        entries.append((message_id(art), art))
        pos = nl + 1 + size
    return entries, problems


def split(article):
    head, sep, body = article.partition(b"\n\n")
    return head, body if sep else b""


def fields(head, skip):
    out = []
    for line in head.split(b"\n"):
        if line[:1] in (b" ", b"\t") and out:
            out[-1] += b"\n" + line
        else:
            out.append(line)
    return [f for f in out if f.split(b":", 1)[0].lower() not in skip]


def compare(sent, stored):
    hs, bs = split(sent)
    hr, br = split(stored)
    notes = ["body identical" if bs == br else
             "BODY DIFFERS (%d bytes in the batch, %d stored)" % (len(bs), len(br))]
    # The receiving server puts itself into Path and writes its own Xref.
    skip = {b"path", b"xref"}
    if fields(hs, skip) == fields(hr, skip):
        notes.append("header the same but Path and Xref")
    else:
        notes.append("HEADER CHANGED")
    return notes, bs == br


def news_log(path, offset):
    """Message-ID -> [(code, rest of line)] from innd's news log since offset."""
    with open(path, "rb") as f:
        f.seek(offset)
        text = f.read().decode("latin-1")
    seen = {}
    # "Dec 25 22:40:01.123 + feeder <id> ME 1234"
    for m in re.finditer(r"^\S+ +\d+ \S+ (\S) (\S+) (<[^>\s]*>)\r?(.*)$", text, re.M):
        seen.setdefault(m.group(3), []).append((m.group(1), m.group(4).strip()))
    return seen


def history(directory, mid):
    env = dict(os.environ, INNCONF=os.path.join(directory, "etc", "inn.conf"))
    p = subprocess.run([os.path.join(NEWSBIN, "grephistory"), mid], env=env,
                       capture_output=True, text=True)
    if p.returncode != 0:
        return None
    return p.stdout.strip()


def report(directory, batch, rnews_status, log_offset, syslog_offset, stderr_file):
    with open(batch, "rb") as f:
        data = f.read()
    entries, problems = batch_entries(data)
    with open(os.path.join(directory, "port")) as f:
        port = int(f.read())
    log = news_log(os.path.join(directory, "log", "news"), log_offset)
    ids = [mid for mid, _ in entries if mid]
    conn = Nntp(port)
    stored = dict(conn.articles(ids))
    conn.close()

    print("batch %s: %d bytes, %d entries" % (batch, len(data), len(entries)))
    counts = {}
    bodies_differ = 0
    for mid, art in entries:
        if mid is None:
            state, notes = "NO-ID", ["an entry without a Message-ID"]
        else:
            lines = log.get(mid, [])
            token = history(directory, mid)
            copy = stored.get(mid)
            if any(code == "+" for code, _ in lines) and copy is not None and token:
                xref = re.search(rb"^Xref: \S+ (.*)$", copy, re.M)
                state = "ACCEPTED"
                notes, same = compare(art, copy)
                notes.insert(0, xref.group(1).decode("latin-1") if xref else "no Xref")
                bodies_differ += not same
            elif any(code == "-" for code, _ in lines):
                state = "REJECTED"
                notes = [rest for code, rest in lines if code == "-"]
            elif copy is not None:
                state, notes = "NOT-TAKEN", ["the server had it already"]
            else:
                state, notes = "NOT-OFFERED", ["rnews never offered it to the server"]
        counts[state] = counts.get(state, 0) + 1
        print("%-11s %s %s;" % (state, mid, "; ".join(notes)))
    for p in problems:
        print("batch problem: " + p)
    print("rnews exit status: %d" % rnews_status)
    with open(stderr_file, "rb") as f:
        for line in f.read().decode("latin-1").splitlines():
            print("rnews said: " + line)
    syslog = os.path.join(directory, "log", "syslog")
    if os.path.exists(syslog):
        with open(syslog, "rb") as f:
            f.seek(syslog_offset)
            for line in f.read().decode("latin-1").splitlines():
                if "rnews" in line or ".err" in line or ".crit" in line:
                    print("syslog: " + line)
    incoming = os.path.join(directory, "spool", "incoming")
    left = sorted(n for n in os.listdir(incoming) if n != "bad" and not n.startswith("."))
    if left:
        print("spooled for later, in %s: %s" % (incoming, " ".join(left)))
    print("summary: %s of %d entries" % (
        ", ".join("%d %s" % (n, s) for s, n in sorted(counts.items())) or "nothing",
        len(entries)))
    if not entries or counts.get("ACCEPTED", 0) != len(entries):
        return 1
    if rnews_status != 0 or problems or bodies_differ or left:
        return 2
    return 0


# ---------------------------------------------------------------- main

def main(argv):
    if not argv:
        sys.exit(__doc__)
    cmd, args = argv[0], argv[1:]
    if cmd == "listen-exec" and len(args) >= 2:
        return listen_exec(args[0], args[1:])
    if cmd == "accept-exec" and len(args) >= 2:
        return accept_exec(args[0], args[1:])
    if cmd == "syslog" and len(args) == 2:
        return syslog_receiver(*args)
    if cmd == "syslog-mark" and len(args) == 2:
        return syslog_mark(*args)
    if cmd == "post" and len(args) == 5:
        return post(int(args[0]), args[1], int(args[2]), int(args[3]), args[4])
    if cmd == "fetch" and len(args) == 3:
        return fetch(int(args[0]), args[1], args[2])
    if cmd == "report" and len(args) == 6:
        return report(args[0], args[1], int(args[2]), int(args[3]), int(args[4]), args[5])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
