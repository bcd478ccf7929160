#!/usr/bin/env python3
"""Postvane's LMTP front door behind the real Postfix (started by run.sh after
mail_server.py, with the same PV_* environment and the test's Postfix
running), and Python's smtplib.LMTP as a second client.

A third site, $T/c/lmtp, is served on a unix socket by the real
systemd-socket-activate (one postvane --lmtp per connection, as a socket
unit with Accept=yes starts it; no init system needed), as the test account.
Postfix routes the domain lmtp.localhost there with its lmtp(8) client:
  * one message to two recipients, one of whose mailboxes is held by another
    program: the other recipient is delivered at once, the held one is
    deferred with 4.2.1, and delivered exactly once after it is let go, while
    the first recipient keeps exactly one copy;
  * an unknown user is bounced, and the bounce carries 5.1.1;
  * smtplib.LMTP: two transactions over one connection, each recipient with
    its own reply, an unknown user refused at RCPT time with 550 5.1.1.
Prints "ok - ..." or "not ok - ..." per check.
"""

import fcntl
import os
import re
import signal
import smtplib
import subprocess
import sys
import time

import mailflow
from mailflow import check, read, wait_for
# The test's Postfix and accounts as the pipe transport's run knows them.
from mail_server import GID, MAILLOG, POSTFIX_CONFIG, ROOT, SMTP_PORT, UID, write
from mail_server import postfix as run

SITE = os.path.join(ROOT, "c", "lmtp")
MAIL = os.path.join(SITE, "mail")
SPOOL = os.path.join(SITE, "spool")
SOCKET = os.path.join(ROOT, "lmtp.sock")
DOMAIN = "lmtp.localhost"

RULES = "CONFIG = Inbound\nFROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n"


def start_socket():
    for d in (SITE, MAIL, SPOOL):
        os.makedirs(d, exist_ok=True)
        os.chown(d, UID, GID)
    write(os.path.join(SITE, "POSTVANE.CFG"),
          "MAILDIR  = C:\\lmtp\\mail\\\n"
          "SPOOLDIR = C:\\lmtp\\spool\\\n"
          "LOGFILE  = C:\\lmtp\\postvane.log\n"
          "USERS    = pvanna held postmaster\n"
          "LOCALS   = " + DOMAIN + "\n")
    write(os.path.join(SITE, "POSTVAN2.CFG"), RULES)
    binary = os.path.join(ROOT, "bin", "postvane")
    env = ["-E", "ETC=" + SITE, "-E", "POSTVANE_DRIVE_C=" + os.path.join(ROOT, "c"),
           "-E", "POSTVANE_SEMDIR=" + os.path.join(ROOT, "sem"), "-E", "TZ=UTC"]
    old = os.umask(0)
    activator = subprocess.Popen(
        ["systemd-socket-activate", "-l", SOCKET, "-a", "--inetd"] + env +
        ["setpriv", "--reuid=%d" % UID, "--regid=%d" % GID, "--clear-groups", binary, "--lmtp", "Inbound"],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(ROOT, "lmtp-activate.log"), "w"))
    os.umask(old)
    check(wait_for(lambda: os.path.exists(SOCKET), 20), "systemd-socket-activate listens on " + SOCKET)
    # Postfix's lmtp client (the postfix user) must be able to connect.
    os.chmod(SOCKET, 0o666)
    return activator


def set_up_postfix():
    current = run("postconf", "-c", POSTFIX_CONFIG, "-h", "transport_maps").stdout.strip()
    entries = current[len("inline:{"):-1].strip() if current.startswith("inline:{") else ""
    maps = "inline:{ %s%s=lmtp:unix:%s }" % (entries + ", " if entries else "", DOMAIN, SOCKET)
    relays = run("postconf", "-c", POSTFIX_CONFIG, "-h", "relay_domains").stdout.strip()
    steps = [
        ["postconf", "-c", POSTFIX_CONFIG, "-M", "-e", "lmtp/unix=lmtp unix - - n - - lmtp"],
        ["postconf", "-c", POSTFIX_CONFIG, "-e", "relay_domains = " + ", ".join(d for d in (relays, DOMAIN) if d),
         "transport_maps = " + maps, "delay_warning_time = 0"],
        ["postfix", "-c", POSTFIX_CONFIG, "reload"],
    ]
    for step in steps:
        r = run(*step)
        if not check(r.returncode == 0, "Postfix: " + " ".join(step[3:])[:70], r.stdout + r.stderr):
            return False
    time.sleep(2)
    return True


def statuses(recipient):
    log = read(MAILLOG).decode("latin-1")
    # The domain goes nowhere but to the LMTP socket.
    return re.findall(r"to=<%s>, relay=[^,]*, .*?dsn=([0-9.]+), status=(\w+) \((.*)\)"
                      % re.escape(recipient), log)


def count(recipient, status):
    return sum(1 for _, s, _ in statuses(recipient) if s == status)


def copies(mailbox, subject):
    return read(os.path.join(MAIL, mailbox)).count(("Message-ID: <%s@lmtp.test>" % subject).encode())


def message(recipients, subject):
    return ("From: tester@localhost\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@lmtp.test>\r\n\r\nbody of %s\r\n"
            % (", ".join(recipients), subject, subject, subject))


SENDER = "pvanna@" + DOMAIN  # a bounce comes back over LMTP into pvanna's mailbox


def send(recipients, subject):
    with smtplib.SMTP("127.0.0.1", SMTP_PORT, timeout=60) as smtp:
        smtp.sendmail(SENDER, recipients, message(recipients, subject))


def through_postfix():
    anna, held_rcpt = "pvanna@" + DOMAIN, "held@" + DOMAIN
    held = os.path.join(MAIL, "held")
    write(held, "", 0o600)
    fd = os.open(held, os.O_RDWR)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    send([anna, held_rcpt], "two-recipients")
    check(wait_for(lambda: count(anna, "sent") >= 1, 90), "Postfix over LMTP: the free recipient is delivered",
          str(statuses(anna)))
    check(wait_for(lambda: count(held_rcpt, "deferred") >= 1, 120),
          "Postfix over LMTP: the held recipient alone is deferred", str(statuses(held_rcpt)))
    codes = [d for d, s, _ in statuses(held_rcpt) if s == "deferred"]
    check(codes and all(c == "4.2.1" for c in codes), "Postfix over LMTP: the deferral has DSN status 4.2.1",
          str(statuses(held_rcpt)))
    check(copies("held", "two-recipients") == 0, "Postfix over LMTP: nothing stored for the held recipient")
    fcntl.lockf(fd, fcntl.LOCK_UN)
    os.close(fd)
    run("postqueue", "-c", POSTFIX_CONFIG, "-f")
    check(wait_for(lambda: count(held_rcpt, "sent") >= 1, 90),
          "Postfix over LMTP: the held recipient is delivered on the retry", str(statuses(held_rcpt)))
    run("postqueue", "-c", POSTFIX_CONFIG, "-f")
    time.sleep(1)
    check(copies("held", "two-recipients") == 1 and copies("pvanna", "two-recipients") == 1,
          "Postfix over LMTP: exactly one copy for each recipient",
          "%d held, %d pvanna" % (copies("held", "two-recipients"), copies("pvanna", "two-recipients")))

    zed = "zed@" + DOMAIN
    send([zed], "unknown")
    if check(wait_for(lambda: count(zed, "bounced") >= 1, 90), "Postfix over LMTP: an unknown user is bounced",
             str(statuses(zed))):
        check([d for d, s, _ in statuses(zed) if s == "bounced"] == ["5.1.1"],
              "Postfix over LMTP: the bounce has DSN status 5.1.1", str(statuses(zed)))
        bounce = lambda: re.sub(rb"\s+", b" ", read(os.path.join(MAIL, "pvanna")))
        check(wait_for(lambda: b"Status: 5.1.1" in bounce() and b"zed@lmtp.localhost" in bounce(), 60),
              "Postfix over LMTP: the bounce to the sender carries 5.1.1", repr(bounce()[-400:]))


def with_smtplib():
    client = smtplib.LMTP(SOCKET)
    code, _ = client.ehlo("client.test")
    check(code == 250, "smtplib.LMTP: LHLO accepted")
    check(client.has_extn("pipelining") and client.has_extn("enhancedstatuscodes") and client.has_extn("size")
          and client.has_extn("8bitmime"), "smtplib.LMTP: PIPELINING, ENHANCEDSTATUSCODES, SIZE, 8BITMIME")
    replies = []
    refusals = []
    for subject in ("lmtp-one", "lmtp-two"):
        client.mail("tester@localhost")
        client.rcpt("pvanna@" + DOMAIN)
        # The routing tells without the message that zed has no mailbox:
        # refused at RCPT time, and the message goes to pvanna alone.
        refusals.append(client.rcpt("zed@" + DOMAIN))
        client.putcmd("data")
        client.getreply()
        client.send(message(["pvanna@" + DOMAIN], subject).encode() + b".\r\n")
        replies.append(client.getreply())
    client.quit()
    check(all(r[0] == 250 and r[1].startswith(b"2.0.0") for r in replies),
          "smtplib.LMTP: each message delivered to the known user, 250 2.0.0", repr(replies))
    check(all(r[0] == 550 and r[1].startswith(b"5.1.1") for r in refusals),
          "smtplib.LMTP: the unknown user of each message refused at RCPT with 550 5.1.1", repr(refusals))
    check(copies("pvanna", "lmtp-one") == 1 and copies("pvanna", "lmtp-two") == 1,
          "smtplib.LMTP: both messages over one connection stored once")
    left = [n for n in os.listdir(SPOOL) if os.path.isfile(os.path.join(SPOOL, n))]
    check(not left, "LMTP: no message file left in SPOOLDIR", ", ".join(left))


def main():
    activator = start_socket()
    try:
        if set_up_postfix():
            through_postfix()
        with_smtplib()
    finally:
        activator.send_signal(signal.SIGTERM)
        try:
            activator.wait(10)
        except subprocess.TimeoutExpired:
            activator.kill()


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - any crash is a failed check
        check(False, "LMTP run", repr(e))
    sys.exit(1 if mailflow.failed else 0)
