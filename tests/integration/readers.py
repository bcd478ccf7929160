#!/usr/bin/env python3
"""Readers of the Linux layouts agree (started by run.sh; --quick from make test).

Delivers a fixed set of tricky messages with the built binary into a
POP3TYPE = MBOX mailbox and a POP3TYPE = MAILDIR mailbox, and reads them back
with Python's mailbox.mbox and mailbox.Maildir, and (full run only) with
formail -s (procmail) and Dovecot over POP3 and IMAP. Every reader must see
every message exactly once, with its header and body as sent. Then Dovecot
reads each mailbox over IMAP, and marks what it reads, while postvane keeps
delivering into it: every message arrives whole and once.

What may differ between a message sent and a message read back, and why:
  * MBOX stores LF line ends (CR LF and a bare CR become LF) and a last line
    without its end gets one; Python's mbox and Dovecot hand out the mboxrd
    quoting as stored (">From " for a body line "From "), so ">" is taken off
    such lines again before comparing;
  * POP3 and IMAP carry CR LF: their messages are compared with LF line ends,
    and POP3 ends a last line that has no end; Dovecot's IMAP serves a NUL
    byte as 0x80 (NUL may not travel over IMAP);
  * the envelope "From " line and the empty line after a message: separators
    of the mbox, no part of the message; formail hands both out, and they are
    taken off;
  * the header lines Dovecot keeps in an mbox for its own bookkeeping
    (Status, X-Status, X-UID, X-Keywords, X-IMAP, X-IMAPbase, Content-Length)
    when it marks messages it has read.

Usage: readers.py --binary PATH [--quick] [--work DIR]
Prints "ok - ..." or "not ok - ..." per check; exits 1 on a failure. The full
run needs root, Dovecot (pop3d and imapd) and formail; it runs postvane and
Dovecot under the uid and gid in PV_UID and PV_GID.
"""

import argparse
import imaplib
import mailbox
import os
import poplib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

passed = failed = 0


def check(condition, what, detail=""):
    global passed, failed
    if condition:
        passed += 1
        print("ok - " + what)
    else:
        failed += 1
        print("not ok - " + what + (": " + detail if detail else ""))
    sys.stdout.flush()
    return condition


# ------------------------------------------------------------ the messages

def header(subject, crlf=True):
    lines = ["From: Sender <sender@remote.test>", "To: reader@localhost",
             "Subject: " + subject, "Message-ID: <" + subject + "@readers.test>"]
    end = "\r\n" if crlf else "\n"
    return (end.join(lines) + end + end).encode()


def tricky_messages():
    """(subject, bytes) of every message of the set, in delivery order."""
    attachment = b"".join(b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx\r\n"
                          for _ in range(10 * 1024 * 1024 // 74))
    return [
        ("from-lines", header("from-lines") +
         b"From the top:\r\n>From one\r\n>>From two\r\nFrom\r\n From three\r\nFrom \r\n"),
        ("envelope-in-body", header("envelope-in-body", False) +
         b"before\nFrom someone@else.test Mon Dec  7 09:05:03 2026\nafter\n"),
        ("no-final-line-end", header("no-final-line-end", False) + b"first\nlast line without an end"),
        ("crlf", header("crlf") + b"line one\r\n\r\nline three\r\n"),
        ("lf", header("lf", False) + b"line one\n\nline three\n"),
        ("8bit-and-nul", header("8bit-and-nul") + b"caf\xe9 \xd0\xbf\xd1\x80\xd0\xb8 \x00 after nul\r\n"),
        ("empty-body", header("empty-body")),
        ("attachment-10mb", header("attachment-10mb").replace(
            b"\r\n\r\n", b"\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n", 1) +
         b"--b\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--b\r\n"
         b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         attachment + b"--b--\r\n"),
    ]


def lf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")


def as_mbox_reads_it(data):
    """What an mbox reader must hand out, after the unquoting: LF line ends
    and a last line end."""
    data = lf(data)
    if data and not data.endswith(b"\n"):
        data += b"\n"
    return data


FROM_QUOTED = re.compile(rb"^>(>*From )", re.M)


def unquoted(data):
    return FROM_QUOTED.sub(rb"\1", data)


OWN_HEADERS = re.compile(rb"^(Status|X-Status|X-UID|X-Keywords|X-IMAP|X-IMAPbase|Content-Length):[^\n]*\n",
                         re.M | re.I)


def without_dovecot_headers(data):
    head, sep, body = data.partition(b"\n\n")
    if not sep:
        return OWN_HEADERS.sub(b"", data)
    return OWN_HEADERS.sub(b"", head + b"\n")[:-1] + sep + body


def subject_of(data):
    m = re.search(rb"^Subject: ([^\r\n]*)", data, re.M)
    return m.group(1).decode() if m else None


# ------------------------------------------------------------ a site

class Site:
    def __init__(self, root, binary, layout, uid=None, gid=None):
        self.root, self.binary, self.layout, self.uid, self.gid = root, binary, layout, uid, gid
        for sub in ("etc", "mail", "spool", "sem", "c", "in"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        self.maildir = os.path.join(root, "mail")
        with open(os.path.join(root, "etc", "POSTVANE.CFG"), "w") as f:
            f.write("MAILDIR = %s/\nSPOOLDIR = %s/spool/\nLOGFILE = %s/postvane.log\nCONFIGFILE = %s/etc/POSTVAN2.CFG\n"
                    "USERS = reader\nLOCALS = localhost\nPOP3TYPE = %s\n" % (self.maildir, root, root, root, layout))
        with open(os.path.join(root, "etc", "POSTVAN2.CFG"), "w") as f:
            f.write("CONFIG = Main\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n")
        if uid is not None:
            for path, dirs, files in os.walk(root):
                for name in dirs + files:
                    os.chown(os.path.join(path, name), uid, gid)
            os.chown(root, uid, gid)
        self.count = 0

    def deliver(self, data):
        self.count += 1
        path = os.path.join(self.root, "in", "%d.msg" % self.count)
        with open(path, "wb") as f:
            f.write(data)
        if self.uid is not None:
            os.chown(path, self.uid, self.gid)
        env = {"ETC": self.root + "/etc", "POSTVANE_DRIVE_C": self.root + "/c",
               "POSTVANE_SEMDIR": self.root + "/sem", "TZ": "UTC", "COMSPEC": "/bin/sh",
               "PATH": "/usr/bin:/bin"}

        def become():
            if self.uid is not None:
                os.setgid(self.gid)
                os.setuid(self.uid)

        run = subprocess.run([self.binary, "-f", "sender@remote.test", "-t", "reader@localhost", "Main", path],
                             env=env, cwd=self.root, preexec_fn=become, capture_output=True)
        return run.returncode, run.stdout

    def box(self):
        return os.path.join(self.maildir, "reader")


def messages_by_subject(readings, what):
    """Checks that every subject was read once; returns subject -> bytes."""
    seen = {}
    for data in readings:
        seen.setdefault(subject_of(data), []).append(data)
    twice = sorted(s for s, v in seen.items() if len(v) != 1)
    check(not twice, what + ": every message read once", "read more than once or without a subject: %s" % twice)
    return {s: v[0] for s, v in seen.items()}


def compare(expected, readings, what, transform=lambda d: d):
    got = messages_by_subject(readings, what)
    missing = [s for s, _ in expected if s not in got]
    check(not missing and len(got) == len(expected), what + ": every message there",
          "missing %s, read %d of %d" % (missing, len(got), len(expected)))
    wrong = [s for s, data in expected if s in got and transform(got[s]) != data]
    detail = ""
    if wrong:
        s = wrong[0]
        want = dict(expected)[s]
        have = transform(got[s])
        at = next((i for i in range(min(len(want), len(have))) if want[i] != have[i]), min(len(want), len(have)))
        detail = "%s differ at byte %d: sent %r, read %r" % (wrong, at, want[max(0, at - 20):at + 20],
                                                             have[max(0, at - 20):at + 20])
    check(not wrong, what + ": header and body as sent", detail)


# ------------------------------------------------------------ readers

def python_mbox(path):
    box = mailbox.mbox(path, create=False)
    try:
        return [box.get_bytes(key) for key in box.keys()]
    finally:
        box.close()


def python_maildir(path):
    box = mailbox.Maildir(path, factory=None, create=False)
    return [box.get_bytes(key) for key in box.keys()]


def formail_split(path, work):
    out = os.path.join(work, "formail")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    with open(path, "rb") as f:
        subprocess.run(["formail", "-s", "sh", "-c", 'cat > "$0/$FILENO"', out], stdin=f, check=True)
    readings = []
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name), "rb") as f:
            data = f.read()
        # formail hands out the envelope line and the empty line after the
        # message, which separate messages in the mbox.
        if data.startswith(b"From "):
            data = data[data.index(b"\n") + 1:]
        if data.endswith(b"\n\n"):
            data = data[:-1]
        readings.append(data)
    return readings


def pop3_read(port, user):
    pop = poplib.POP3("127.0.0.1", port, timeout=60)
    pop._maxline = 100 * 1024 * 1024
    try:
        pop.user(user)
        pop.pass_("pw")
        count, _ = pop.stat()
        return [b"\n".join(pop.retr(i)[1]) + b"\n" for i in range(1, count + 1)]
    finally:
        pop.quit()


def imap_fetch_all(imap):
    typ, data = imap.fetch("1:*", "(BODY.PEEK[])")
    if typ != "OK":
        return []
    return [lf(item[1]) for item in data if isinstance(item, tuple)]


def imap_read(port, user):
    imap = imaplib.IMAP4("127.0.0.1", port)
    try:
        imap.login(user, "pw")
        typ, data = imap.select("INBOX", readonly=True)
        if typ != "OK" or data[0] == b"0":
            return []
        return imap_fetch_all(imap)
    finally:
        imap.logout()


# ------------------------------------------------------------ Dovecot

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, seconds):
    limit = time.time() + seconds
    while time.time() < limit:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.2)
    return False


class Dovecot:
    def __init__(self, work, uid, gid, mbox_path, maildir_path):
        self.dir = os.path.join(work, "dovecot")
        for sub in ("run", "state", "home"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        os.chown(os.path.join(self.dir, "home"), uid, gid)
        self.pop3, self.imap = free_port(), free_port()
        while self.imap == self.pop3:
            self.imap = free_port()
        home = os.path.join(self.dir, "home")
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            # mbox: the INBOX is the file postvane writes, with Dovecot's
            # dotlock and fcntl lock around every write, fcntl for reads.
            f.write("mboxreader:{PLAIN}pw:%d:%d::%s::userdb_mail=mbox:%s/mbox:INBOX=%s:INDEX=MEMORY\n"
                    % (uid, gid, home, home, mbox_path))
            f.write("maildirreader:{PLAIN}pw:%d:%d::%s::userdb_mail=maildir:%s:INDEX=MEMORY\n"
                    % (uid, gid, home, maildir_path))
        conf = os.path.join(self.dir, "dovecot.conf")
        with open(conf, "w") as f:
            f.write("""protocols = pop3 imap
listen = 127.0.0.1
base_dir = {d}/run
state_dir = {d}/state
instance_name = postvane-readers
log_path = {d}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = {uid}
last_valid_uid = {uid}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/passwd
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {d}/passwd
}}
mbox_read_locks = fcntl
mbox_write_locks = dotlock fcntl
pop3_no_flag_updates = yes
pop3_uidl_format = %08Xu%08Xv
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {pop3}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
""".format(d=self.dir, uid=uid, pop3=self.pop3, imap=self.imap))
        self.conf = conf
        self.pid = None
        # Its output goes to a file: the daemon keeps what it inherits open.
        with open(os.path.join(self.dir, "start.out"), "wb") as out:
            subprocess.run(["dovecot", "-c", conf], stdout=out, stderr=subprocess.STDOUT, timeout=30)
        pid_file = os.path.join(self.dir, "run", "master.pid")
        for _ in range(50):
            if os.path.exists(pid_file) and os.path.getsize(pid_file) > 0:
                break
            time.sleep(0.1)
        try:
            with open(pid_file) as f:
                self.pid = int(f.read().strip())
        except (OSError, ValueError):
            with open(os.path.join(self.dir, "start.out"), errors="replace") as f:
                sys.stderr.write(f.read())
        self.ok = self.pid is not None and wait_port(self.pop3, 20) and wait_port(self.imap, 20)

    def stop(self):
        if self.pid is None:
            return
        try:
            os.kill(self.pid, 15)
            for _ in range(100):
                os.kill(self.pid, 0)
                time.sleep(0.1)
            os.kill(self.pid, 9)
        except ProcessLookupError:
            pass

    def log(self):
        try:
            with open(os.path.join(self.dir, "dovecot.log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""


# ------------------------------------------------------------ while postvane appends

def read_while_delivering(site, port, user, count, what):
    """Delivers `count` messages while an IMAP session of Dovecot reads the
    mailbox and marks every message it has read; every message must come
    whole and once."""
    sent = [("live-%02d" % i, header("live-%02d" % i) + b"a line\r\nFrom the middle\r\n" +
             b"x" * (i * 997) + b"\r\n") for i in range(count)]
    errors = []

    def deliver():
        for _, data in sent:
            code, out = site.deliver(data)
            if code != 0:
                errors.append("exit %d: %r" % (code, out))

    imap = imaplib.IMAP4("127.0.0.1", port)
    imap.login(user, "pw")
    imap.select("INBOX")
    writer = threading.Thread(target=deliver)
    writer.start()
    seen = {}
    while True:
        done = not writer.is_alive()
        imap.noop()
        typ, data = imap.search(None, "UNSEEN")
        numbers = data[0].split() if typ == "OK" and data[0] else []
        for number in numbers:
            typ, fetched = imap.fetch(number, "(BODY[])")  # sets \Seen: Dovecot writes the mailbox
            for item in fetched:
                if isinstance(item, tuple):
                    message = lf(item[1])
                    seen.setdefault(subject_of(message), []).append(message)
        if done:
            break
        time.sleep(0.05)
    writer.join()
    imap.logout()
    check(not errors, what + ": every delivery succeeded while Dovecot read", "; ".join(errors[:3]))
    readings = [v for values in seen.values() for v in values if (subject_of(v) or "").startswith("live-")]
    expected = [(s, as_mbox_reads_it(d)) for s, d in sent]
    return expected, readings


# ------------------------------------------------------------ the run

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--quick", action="store_true", help="Python's readers only, as any user")
    parser.add_argument("--work")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    work = args.work or tempfile.mkdtemp(prefix="postvane-readers.")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    uid = gid = None
    if not args.quick:
        uid, gid = int(os.environ["PV_UID"]), int(os.environ["PV_GID"])
    try:
        run(args, work, uid, gid)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def run(args, work, uid, gid):
    messages = tricky_messages()
    mbox_site = Site(os.path.join(work, "mbox"), args.binary, "MBOX", uid, gid)
    maildir_site = Site(os.path.join(work, "maildir"), args.binary, "MAILDIR", uid, gid)
    for site in (mbox_site, maildir_site):
        results = [site.deliver(data) for _, data in messages]
        bad = [(s, r) for (s, _), r in zip(messages, results) if r[0] != 0]
        check(not bad, "%s: every message delivered" % site.layout, repr(bad[:2]))

    as_stored_mbox = [(s, as_mbox_reads_it(d)) for s, d in messages]
    compare(as_stored_mbox, python_mbox(mbox_site.box()), "MBOX read by Python's mailbox.mbox", unquoted)
    compare(messages, python_maildir(maildir_site.box()), "MAILDIR read by Python's mailbox.Maildir")
    if args.quick:
        return

    compare(as_stored_mbox, formail_split(mbox_site.box(), work), "MBOX split by formail -s", unquoted)

    dovecot = Dovecot(work, uid, gid, mbox_site.box(), maildir_site.box())
    try:
        if not check(dovecot.ok, "Dovecot POP3 and IMAP listen (ports %d, %d)" % (dovecot.pop3, dovecot.imap),
                     dovecot.log()):
            return
        imap_wire = lambda data: lf(data).replace(b"\0", b"\x80")
        compare(as_stored_mbox, pop3_read(dovecot.pop3, "mboxreader"), "MBOX served by Dovecot POP3", unquoted)
        compare([(s, imap_wire(d)) for s, d in as_stored_mbox], imap_read(dovecot.imap, "mboxreader"),
                "MBOX served by Dovecot IMAP", unquoted)
        # A message without a last line end is served with one over POP3.
        compare([(s, lf(d) if lf(d).endswith(b"\n") else lf(d) + b"\n") for s, d in messages],
                pop3_read(dovecot.pop3, "maildirreader"), "MAILDIR served by Dovecot POP3")
        compare([(s, imap_wire(d)) for s, d in messages], imap_read(dovecot.imap, "maildirreader"),
                "MAILDIR served by Dovecot IMAP")

        expected, readings = read_while_delivering(mbox_site, dovecot.imap, "mboxreader", 30,
                                                   "MBOX while Dovecot reads and marks")
        compare(expected, readings, "MBOX while Dovecot reads and marks",
                lambda d: unquoted(without_dovecot_headers(d)))
        compare(as_stored_mbox + expected, python_mbox(mbox_site.box()),
                "MBOX read by Python's mailbox.mbox after Dovecot wrote into it",
                lambda d: unquoted(without_dovecot_headers(d)))
        expected, readings = read_while_delivering(maildir_site, dovecot.imap, "maildirreader", 30,
                                                   "MAILDIR as messages arrive")
        compare([(s, lf(d)) for s, d in expected], readings, "MAILDIR as messages arrive")
        if failed:
            print(dovecot.log())
    finally:
        dovecot.stop()


if __name__ == "__main__":
    sys.exit(main())
