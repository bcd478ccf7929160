#!/usr/bin/env python3
"""The delivery journal between the real Postfix and postvane (started by
run.sh after the other checks, with its PV_* variables).

1. A message for pvanna that the site also files for pvboris, while
   pvboris's mailbox is held by another writer: postvane stores pvanna's
   copy, waits for pvboris's mailbox, gives up and tells Postfix to try
   again (75). Postfix retries three times while the mailbox stays held,
   then once more after it was let go. Each mailbox ends with the message
   exactly once; every retry logs pvanna's copy as already delivered.
2. The same message (one Message-ID) sent twice to a list address that
   Postfix expands to pvboris: with DUPLICATES = DROP one copy is stored,
   with DUPLICATES = KEEP two.

The site's configuration files are replaced for the run and put back at
the end; so is Postfix's main.cf (a virtual alias for the list). Prints
"ok - ..." or "not ok - ..." per check.
"""

import fcntl
import os
import re
import shutil
import smtplib
import subprocess
import sys
import time
from email.message import EmailMessage

SMTP_PORT = int(os.environ["PV_SMTP_PORT"])
MAILDIR = os.environ["PV_MAILDIR"]
LOG = os.environ["PV_LOG"]
QUEUE = os.environ["PV_QUEUE"]
MAILLOG = os.environ["PV_MAILLOG"]
SITE = os.path.dirname(MAILDIR.rstrip("/"))
POSTFIX_ETC = os.path.join(os.path.dirname(QUEUE.rstrip("/")), "etc")
ANNA, BORIS, LIST = "pvanna@localhost", "pvboris@localhost", "pvlist@localhost"

RULES = """CONFIG = Inbound
# pvanna's mail is filed for pvboris as well.
FROM   = *
TO     = pvanna@LOCALS
ACTION = POP3
TARGET = pvanna pvboris
STOP   = yes

FROM   = *
TO     = *@LOCALS
ACTION = POP3
TARGET = *
STOP   = yes
"""

passed = failed = 0


def check(condition, name, detail=""):
    global passed, failed
    if condition:
        passed += 1
        print("ok - journal: " + name)
    else:
        failed += 1
        print("not ok - journal: " + name + (": " + detail if detail else ""))
    sys.stdout.flush()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def maillog_count(pattern):
    return len(re.findall(pattern, read(MAILLOG).decode("latin-1")))


def wait_for(predicate, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


def send(recipient, subject, message_id):
    msg = EmailMessage()
    msg["From"] = "tester@localhost"
    msg["To"] = recipient
    msg["Subject"] = subject
    msg["Message-ID"] = message_id
    msg.set_content("The journal run: " + subject + "\n")
    with smtplib.SMTP("127.0.0.1", SMTP_PORT, timeout=30) as smtp:
        smtp.send_message(msg, "tester@localhost", [recipient])


def copies(user, subject):
    pattern = rb"\nSubject: " + re.escape(subject.encode()) + rb"\r?\n"
    return len(re.findall(pattern, read(os.path.join(MAILDIR, user))))


def postfix(*args):
    return subprocess.run(["postfix", "-c", POSTFIX_ETC] + list(args), capture_output=True, timeout=60)


def flush():
    subprocess.run(["postqueue", "-c", POSTFIX_ETC, "-f"], capture_output=True, timeout=60)


def write_site(extra):
    with open(os.path.join(SITE, "POSTVANE.CFG"), "w") as f:
        f.write(saved_config.decode() + "EXITCODES = SYSEXITS\n" + extra)
    with open(os.path.join(SITE, "POSTVAN2.CFG"), "w") as f:
        f.write(RULES)


def held_mailbox_retries():
    write_site("")
    box = os.path.join(MAILDIR, "pvboris")
    owner = os.stat(MAILDIR)
    fd = os.open(box, os.O_RDWR | os.O_CREAT, 0o600)
    os.fchown(fd, owner.st_uid, owner.st_gid)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    subject = "journal held %d" % os.getpid()
    deferred = r"to=<pvanna@localhost>.*status=deferred"
    base = maillog_count(deferred)
    before_skips = read(LOG).count(b"Already delivered: Mailbox:pvanna To=pvanna@localhost")
    send(ANNA, subject, "<held.%d@journal.test>" % os.getpid())
    attempts = 0
    for attempt in range(4):  # the first hand-over and three retries, all held
        if attempt > 0:
            flush()
        if not wait_for(lambda: maillog_count(deferred) >= base + attempt + 1, 120):
            break
        attempts += 1
    check(attempts == 4, "the held mailbox deferred the message four times", "%d deferrals" % attempts)
    check(copies("pvanna", subject) == 1, "pvanna's copy stored once while pvboris's mailbox is held",
          "%d copies" % copies("pvanna", subject))
    fcntl.lockf(fd, fcntl.LOCK_UN)
    os.close(fd)
    sent = r"to=<pvanna@localhost>.*status=sent"
    base_sent = maillog_count(sent)
    flush()
    check(wait_for(lambda: maillog_count(sent) > base_sent, 120), "delivered once the mailbox is let go")
    check(copies("pvanna", subject) == 1, "pvanna's mailbox holds the message once after four retries",
          "%d copies" % copies("pvanna", subject))
    check(copies("pvboris", subject) == 1, "pvboris's mailbox holds the message once",
          "%d copies" % copies("pvboris", subject))
    skips = read(LOG).count(b"Already delivered: Mailbox:pvanna To=pvanna@localhost") - before_skips
    check(skips == 4, "every retry logged pvanna's copy as already delivered", "%d lines" % skips)


def duplicates_through_a_list():
    with open(os.path.join(POSTFIX_ETC, "main.cf"), "a") as f:
        f.write("virtual_alias_maps = inline:{ pvlist@localhost=pvboris@localhost }\n")
    postfix("reload")
    time.sleep(2)
    for setting, expected in (("DROP", 1), ("KEEP", 2)):
        write_site("DUPLICATES = %s\n" % setting)
        subject = "journal list %s %d" % (setting, os.getpid())
        message_id = "<list.%s.%d@journal.test>" % (setting, os.getpid())
        sent = r"to=<pvboris@localhost>, orig_to=<pvlist@localhost>.*status=sent"
        base = maillog_count(sent)
        send(LIST, subject, message_id)
        wait_for(lambda: maillog_count(sent) >= base + 1, 60)
        send(LIST, subject, message_id)
        arrived = wait_for(lambda: maillog_count(sent) >= base + 2, 60)
        check(arrived and copies("pvboris", subject) == expected,
              "the same message twice through a list, DUPLICATES = %s: %d cop%s" %
              (setting, expected, "y" if expected == 1 else "ies"),
              "%d copies, delivered: %s" % (copies("pvboris", subject), arrived))
    dropped = "Duplicate: Message-ID=<list.DROP.%d@journal.test> To=pvboris@localhost user pvboris had it at " % os.getpid()
    check(dropped.encode() in read(LOG), "the dropped copy is logged with its Message-ID and the earlier time")


saved_config = read(os.path.join(SITE, "POSTVANE.CFG"))
saved_rules = read(os.path.join(SITE, "POSTVAN2.CFG"))
saved_main_cf = read(os.path.join(POSTFIX_ETC, "main.cf"))
try:
    held_mailbox_retries()
    duplicates_through_a_list()
finally:
    for name, data in (("POSTVANE.CFG", saved_config), ("POSTVAN2.CFG", saved_rules)):
        with open(os.path.join(SITE, name), "wb") as f:
            f.write(data)
    with open(os.path.join(POSTFIX_ETC, "main.cf"), "wb") as f:
        f.write(saved_main_cf)
    postfix("reload")
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
