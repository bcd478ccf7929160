#!/usr/bin/env python3
"""Mail flow of the integration run (started by run.sh, which sets PV_*).

Sends messages over SMTP to the test's Postfix, which hands each one to
postvane as its mailbox command; checks the mailbox files postvane wrote and
the log; then reads every message back over POP3 from the test's Dovecot and
compares it with what was sent. Prints "ok - ..." or "not ok - ..." per check
and "note - ..." for observations that are not checks.

What may legitimately differ between a message sent and the message read
back, and why (everything else must be identical, byte for byte):
  * line ends: SMTP and POP3 carry CR LF, Postfix stores and hands over LF,
    POP3 turns every line end into CR LF again; messages are therefore
    compared as lists of lines;
  * dot-stuffing: SMTP and POP3 double a leading "."; smtplib and poplib add
    and remove it;
  * the header fields Postfix adds on the way: Received (smtpd),
    Return-Path, X-Original-To and Delivered-To (local delivery), and
    Message-ID and Date when the message had none (cleanup);
  * the envelope "From " line that begins every mailbox entry: Dovecot takes
    it as the mbox separator and does not serve it;
  * one empty line at the end of every message but the last in a mailbox:
    postvane separates mailbox entries with CR LF CR LF, while the mbox
    convention that Dovecot reads puts exactly one line end between the end
    of a message and the next "From " line. The message already ends with its
    own line end, so the second CR LF of the pair is served as an empty last
    line of the message before it. The last message has no separator after it.
"""

import concurrent.futures
import email
import email.policy
import os
import poplib
import random
import re
import smtplib
import sys
import time
from email.message import EmailMessage

SMTP_PORT = int(os.environ["PV_SMTP_PORT"])
POP3_PORT = int(os.environ["PV_POP3_PORT"])
MAILDIR = os.environ["PV_MAILDIR"]
SPOOLDIR = os.environ["PV_SPOOLDIR"]
LOG = os.environ["PV_LOG"]
QUEUE = os.environ["PV_QUEUE"]
MAILLOG = os.environ["PV_MAILLOG"]

SENDER = "tester@localhost"
ANNA, BORIS, GHOST = "pvanna@localhost", "pvboris@localhost", "pvghost@localhost"
CONCURRENT = 50
PEER_ADDED = {b"received", b"return-path", b"x-original-to", b"delivered-to"}
ADDED_WHEN_MISSING = {b"message-id", b"date"}
ENVELOPE_LINE = re.compile(
    rb"From Postvane (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
    rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d\d:\d\d:\d\d \d{4}\r\n")

passed = failed = 0


def check(condition, name, detail=""):
    global passed, failed
    if condition:
        passed += 1
        print("ok - " + name, flush=True)
    else:
        failed += 1
        print("not ok - " + name + (": " + detail if detail else ""), flush=True)
    return condition


def note(text):
    print("note - " + text, flush=True)


# ------------------------------------------------------------------ messages

def lines_of(data):
    """The lines of an LF-terminated message."""
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


def fields_and_body(lines):
    """Header fields (each a list of its physical lines) and body lines."""
    end = lines.index(b"") if b"" in lines else len(lines)
    fields = []
    for line in lines[:end]:
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1].append(line)
        else:
            fields.append([line])
    return fields, lines[end + 1:]


def field_name(field):
    return field[0].split(b":", 1)[0].strip().lower()


def difference(sent, got_lines, trailing_empty_line=False):
    """None when got_lines (as served by POP3) is the message sent (LF bytes),
    within the tolerances of the module comment; else what differs."""
    sent_fields, sent_body = fields_and_body(lines_of(sent))
    got_fields, got_body = fields_and_body(list(got_lines))
    names = {field_name(f) for f in sent_fields}
    tolerated = PEER_ADDED | (ADDED_WHEN_MISSING - names)
    kept = [f for f in got_fields if field_name(f) not in tolerated]
    if kept != sent_fields:
        for i in range(max(len(kept), len(sent_fields))):
            a = sent_fields[i] if i < len(sent_fields) else None
            b = kept[i] if i < len(kept) else None
            if a != b:
                return "header field %d: sent %r, got %r" % (i + 1, a, b)
    expected_body = sent_body + ([b""] if trailing_empty_line else [])
    if got_body != expected_body:
        for i in range(max(len(got_body), len(expected_body))):
            a = expected_body[i] if i < len(expected_body) else None
            b = got_body[i] if i < len(got_body) else None
            if a != b:
                return "body line %d: expected %r, got %r (%d lines expected, %d got)" % (
                    i + 1, a, b, len(expected_body), len(got_body))
    return None


def header_value(lines, name):
    fields, _ = fields_and_body(list(lines))
    for f in fields:
        if field_name(f) == name.lower().encode():
            return b"\n".join(f).split(b":", 1)[1].strip()
    return None


def plain_message():
    return (b"From: Tester <tester@localhost>\n"
            b"To: Anna <pvanna@localhost>\n"
            b"Subject: Plain message\n"
            b"Date: Tue, 22 Dec 2026 10:00:00 +0000\n"
            b"Message-ID: <plain.1@pvtest.localhost>\n"
            b"\n"
            b"Hello Anna,\n"
            b"\n"
            b"a plain message with a few lines.\n"
            b".a line that begins with a dot\n"
            b"..and one with two\n"
            b".\n"
            b"  an indented line\twith a tab   \n"
            b"\n"
            b"the last line\n")


def multipart_message():
    rng = random.Random(866)
    msg = EmailMessage(policy=email.policy.default.clone(linesep="\n"))
    msg["From"] = "Tester <tester@localhost>"
    msg["To"] = "Anna <pvanna@localhost>"
    msg["Subject"] = "Multipart message with an attachment"
    msg["Date"] = "Tue, 22 Dec 2026 10:01:00 +0000"
    msg["Message-ID"] = "<multipart.1@pvtest.localhost>"
    msg.set_content("The report is attached.\n\n.\nFrom the team\n")
    msg.add_attachment(bytes(rng.randrange(256) for _ in range(6000)),
                       maintype="application", subtype="octet-stream", filename="report.bin")
    msg.add_attachment("notes\n.leading dot\nFrom a line\n", subtype="plain", filename="notes.txt")
    data = msg.as_bytes()
    assert b"\r" not in data
    return data


def from_line_message():
    return (b"From: tester@localhost\n"
            b"To: pvanna@localhost\n"
            b"Subject: Body lines that begin with From\n"
            b"Date: Tue, 22 Dec 2026 10:02:00 +0000\n"
            b"Message-ID: <fromline.1@pvtest.localhost>\n"
            b"\n"
            b"From here the body begins.\n"
            b"From: this line is not a header\n"
            b">From an already quoted line\n"
            b"\n"
            b"From the empty line above, a new paragraph.\n"
            b"From\n")


KOI8_SUBJECT = "Привет, Борис"
KOI8_TEXT = ("Здравствуй, Борис!\n\nЭто письмо написано в кодировке KOI8-R.\n"
             "Ёлка, ёжик, Щука, Юла, съешь же ещё этих мягких французских булок.\n"
             "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ\nабвгдежзийклмнопрстуфхцчшщъыьэюя\n")


def cyrillic_message(codec, label):
    head = ("From: tester@localhost\n"
            "To: pvboris@localhost\n"
            "Subject: " + KOI8_SUBJECT + "\n"
            "Date: Tue, 22 Dec 2026 10:03:00 +0000\n"
            "Message-ID: <koi8.1@pvtest.localhost>\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=" + label + "\n"
            "Content-Transfer-Encoding: 8bit\n\n")
    return (head + KOI8_TEXT).encode(codec)


def concurrent_message(n):
    return (b"From: tester@localhost\n"
            b"To: pvanna@localhost\n"
            b"Subject: Concurrent message %02d\n"
            b"Date: Tue, 22 Dec 2026 10:10:%02d +0000\n"
            b"Message-ID: <concurrent.%02d@pvtest.localhost>\n"
            b"\n"
            b"Message number %02d of %d sent at the same time.\n"
            b"%s\n"
            b".\n"
            b"From the sender, number %02d.\n" % (n, n % 60, n, n, CONCURRENT, b"x" * (n * 37 % 900), n))


def ghost_message():
    return (b"From: tester@localhost\n"
            b"To: pvghost@localhost\n"
            b"Subject: For a user the site does not know\n"
            b"Date: Tue, 22 Dec 2026 10:20:00 +0000\n"
            b"Message-ID: <ghost.1@pvtest.localhost>\n"
            b"\n"
            b"This message cannot be delivered.\n"
            b"From its second line on it is only text.\n")


def lookalike_message():
    return (b"From: tester@localhost\n"
            b"To: pvboris@localhost\n"
            b"Subject: A body line that looks like an envelope line\n"
            b"Date: Tue, 22 Dec 2026 10:30:00 +0000\n"
            b"Message-ID: <lookalike.1@pvtest.localhost>\n"
            b"\n"
            b"The next line, after an empty one, reads like a mailbox separator:\n"
            b"\n"
            b"From tester@localhost Tue Dec 22 10:30:00 2026\n"
            b"and this line follows it.\n")


# ------------------------------------------------------------------ the peers

def send(recipient, data):
    """One SMTP session for one message (LF bytes, sent with CR LF)."""
    with smtplib.SMTP("127.0.0.1", SMTP_PORT, timeout=60) as smtp:
        smtp.sendmail(SENDER, [recipient], data.replace(b"\n", b"\r\n"),
                      mail_options=["BODY=8BITMIME"])


def retrieve(user):
    """Every message of the user's POP3 mailbox, each as a list of lines."""
    pop = poplib.POP3("127.0.0.1", POP3_PORT, timeout=60)
    try:
        pop.user(user)
        pop.pass_("pw-" + user)
        count, _ = pop.stat()
        messages = [pop.retr(i)[1] for i in range(1, count + 1)]
    finally:
        pop.quit()
    return messages


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def log_lines():
    return read(LOG).decode("latin-1").split("\r\n")


def delivered(recipient, status="Ok"):
    return sum(1 for line in log_lines()
               if " Cfg=Inbound " in line and " To=%s " % recipient in line and line.endswith(" Stat=" + status))


def queue_empty():
    for sub in ("maildrop", "incoming", "active", "deferred", "hold"):
        for _, _, files in os.walk(os.path.join(QUEUE, sub)):
            if files:
                return False
    return True


def wait_for(predicate, seconds):
    limit = time.time() + seconds
    while time.time() < limit:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


def mailbox_entries(raw):
    """The entries of a single-file mailbox as postvane writes it: CR LF CR LF
    between entries, each beginning with an envelope "From " line."""
    return re.split(rb"\r\n\r\n(?=From )", raw) if raw else []


# ------------------------------------------------------------------ the run

def main():
    plain, multipart, fromline = plain_message(), multipart_message(), from_line_message()
    koi8 = cyrillic_message("koi8_r", "koi8-r")
    ghost = ghost_message()
    batch = {n: concurrent_message(n) for n in range(1, CONCURRENT + 1)}

    # 1. The first messages one after the other, so that the mailbox order is known.
    for number, (recipient, data) in enumerate([(ANNA, plain), (ANNA, multipart), (ANNA, fromline)], 1):
        send(recipient, data)
        if not check(wait_for(lambda: delivered(ANNA) >= number, 60),
                     "message %d routed into pvanna's mailbox" % number):
            return
    send(BORIS, koi8)
    check(wait_for(lambda: delivered(BORIS) >= 1, 60), "KOI8-R message routed into pvboris's mailbox")

    # 2. Fifty SMTP sessions at the same time: postvane processes append to one mailbox.
    errors = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=CONCURRENT) as pool:
        futures = [pool.submit(send, ANNA, data) for data in batch.values()]
        for future in futures:
            try:
                future.result()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))
    check(not errors, "Postfix accepted %d concurrent SMTP sessions" % CONCURRENT, "; ".join(errors[:3]))
    check(wait_for(lambda: delivered(ANNA) >= 3 + CONCURRENT, 180),
          "%d concurrent messages routed" % CONCURRENT,
          "%d of %d log lines" % (delivered(ANNA) - 3, CONCURRENT))

    # 3. A local Unix account that the site does not list: postvane reports it.
    send(GHOST, ghost)
    check(wait_for(lambda: delivered(GHOST, "Bad") >= 1, 60), "message for an unlisted user logged with Stat=Bad")
    check(wait_for(queue_empty, 60), "Postfix queue is empty")

    # ---- what postvane stored
    anna_raw, boris_raw = read(os.path.join(MAILDIR, "pvanna")), read(os.path.join(MAILDIR, "pvboris"))
    pm_raw = read(os.path.join(MAILDIR, "postmaster"))
    entries = mailbox_entries(anna_raw)
    check(len(entries) == 3 + CONCURRENT, "pvanna's mailbox holds %d entries separated by CR LF CR LF" % (3 + CONCURRENT),
          "found %d" % len(entries))
    # Postfix's local delivery puts its own envelope line first; postvane keeps
    # it instead of writing its "From Postvane" line.
    check(all(e.startswith(b"From " + SENDER.encode() + b" ") for e in entries),
          "every entry begins with the envelope line Postfix handed over")
    check(not anna_raw.endswith(b"\r\n\r\n") and not anna_raw.startswith(b"\r\n"),
          "nothing before the first entry and after the last")
    stored = [e for e in entries if b"<fromline.1@pvtest.localhost>" in e]
    check(len(stored) == 1 and stored[0].endswith(fromline.split(b"\n\n", 1)[1]),
          "body lines that begin with \"From \" are stored as they came, unquoted")
    boris_entries = mailbox_entries(boris_raw)
    check(len(boris_entries) == 1 and b"charset=IBM866\r\n" in boris_entries[0],
          "pvboris's copy is re-labelled charset=IBM866")
    check(ENVELOPE_LINE.match(pm_raw) is not None and len(mailbox_entries(pm_raw)) == 1,
          "the report in the postmaster's mailbox begins with a \"From Postvane\" line", repr(pm_raw[:60]))
    check(delivered(ANNA) == 3 + CONCURRENT and delivered(BORIS) == 1,
          "one log line per message, each Stat=Ok",
          "pvanna %d, pvboris %d" % (delivered(ANNA), delivered(BORIS)))
    maillog = read(MAILLOG).decode("latin-1")
    sent_ok = len(re.findall(r"status=sent \(delivered to command: ", maillog))
    check(sent_ok == 4 + CONCURRENT, "postvane ended with exit code 0 for every deliverable message",
          "Postfix reports %d of %d deliveries as sent" % (sent_ok, 4 + CONCURRENT))
    ghost_status = re.findall(r"to=<%s>.*status=(\w+) \((.*)\)" % re.escape(GHOST), maillog)
    if ghost_status:
        note("Postfix on the unlisted user: status=%s (%s)" % ghost_status[0])
    leftovers = [name for name in os.listdir(SPOOLDIR)]
    check(not leftovers, "no working copies or input captures left in SPOOLDIR", ", ".join(leftovers))

    # ---- what Dovecot serves
    # Dovecot writes its own X-UID and X-IMAPbase fields into an mbox file that
    # it may write; read only, it serves the mailboxes exactly as stored.
    mailboxes = [os.path.join(MAILDIR, name) for name in ("pvanna", "pvboris", "postmaster")]
    for path in mailboxes:
        os.chmod(path, 0o400)
    got = retrieve("pvanna")
    check(len(got) == 3 + CONCURRENT, "Dovecot serves %d messages to pvanna" % (3 + CONCURRENT), "got %d" % len(got))
    last = len(got) - 1
    for index, (name, data) in enumerate([("plain message", plain), ("multipart message with an attachment", multipart),
                                          ("message with body lines that begin with \"From \"", fromline)]):
        if index < len(got):
            problem = difference(data, got[index], trailing_empty_line=index != last)
            check(problem is None, name + " read back over POP3 as sent", problem or "")
    seen = {}
    mismatches = []
    for index in range(3, len(got)):
        mid = header_value(got[index], "Message-ID") or b""
        m = re.match(rb"<concurrent\.(\d+)@", mid)
        if not m:
            mismatches.append("message %d: unexpected Message-ID %r (begins %r)" % (index + 1, mid, got[index][:3]))
            continue
        n = int(m.group(1))
        seen[n] = seen.get(n, 0) + 1
        problem = difference(batch.get(n, b""), got[index], trailing_empty_line=index != last)
        if problem:
            mismatches.append("concurrent %02d: %s" % (n, problem))
    check(sorted(seen) == sorted(batch) and all(v == 1 for v in seen.values()),
          "each of the %d concurrent messages arrived exactly once" % CONCURRENT,
          "missing %s, doubled %s" % (sorted(set(batch) - set(seen)), sorted(k for k, v in seen.items() if v > 1)))
    check(not mismatches, "the concurrent messages read back as sent", "; ".join(mismatches[:3]))

    got = retrieve("pvboris")
    expected = cyrillic_message("cp866", "IBM866")
    check(len(got) == 1 and difference(expected, got[0]) is None,
          "KOI8-R message read back translated to CP866 (header and body bytes) and labelled IBM866",
          difference(expected, got[0]) if len(got) == 1 else "got %d messages" % len(got))

    got = retrieve("postmaster")
    if check(len(got) == 1, "Dovecot serves the delivery-error report to the postmaster", "got %d" % len(got)):
        check_report(got[0], ghost)

    check(read(os.path.join(MAILDIR, "pvanna")) == anna_raw and read(os.path.join(MAILDIR, "pvboris")) == boris_raw
          and read(os.path.join(MAILDIR, "postmaster")) == pm_raw,
          "the mailbox files are left as postvane wrote them")

    for path in mailboxes:
        os.chmod(path, 0o600)

    # ---- a body line that is a complete envelope line
    # The mailbox layout stores body lines unquoted; an mbox reader cannot tell
    # such a line after an empty line from the start of the next message.
    send(BORIS, lookalike_message())
    if check(wait_for(lambda: delivered(BORIS) >= 2, 60), "message with an envelope-like body line routed"):
        raw = read(os.path.join(MAILDIR, "pvboris"))
        check(b"\n\nFrom tester@localhost Tue Dec 22 10:30:00 2026\n" in raw,
              "the envelope-like body line is stored unquoted, as the layout prescribes")
        count = len(retrieve("pvboris"))
        note("Dovecot serves %d messages for the 2 in pvboris's mailbox%s" % (
            count, ": it takes the unquoted body line for the start of a new message" if count > 2 else ""))


def check_report(lines, original):
    text = b"\r\n".join(lines) + b"\r\n"
    report = email.message_from_bytes(text, policy=email.policy.default)
    check(report.get_content_type() == "multipart/report" and report.get_param("report-type") == "delivery-status",
          "the report is multipart/report; report-type=delivery-status", report.get("Content-Type", "(none)"))
    check(report["Subject"] == "Mail delivering error" and report["MIME-Version"] == "1.0"
          and report["Date"] is not None and "postmaster@localhost" in str(report["To"]).lower(),
          "the report's header (Date, From, To, Subject, MIME-Version)", str(report.items()))
    boundary = (report.get_boundary() or "").encode()
    opening = [i for i, line in enumerate(lines) if line == b"--" + boundary]
    closing = [i for i, line in enumerate(lines) if line == b"--" + boundary + b"--"]
    check(boundary != b"" and len(opening) == 2 and len(closing) == 1 and opening[-1] < closing[0]
          and not any(boundary in line for i, line in enumerate(lines[closing[0] + 1:])),
          "the boundary of its Content-Type opens two parts and closes them once",
          "boundary %r, openings %s, closing %s" % (boundary, opening, closing))
    parts = report.get_payload() if report.is_multipart() else []
    check(len(parts) == 2, "the report has two parts", "got %d" % len(parts))
    if len(parts) != 2 or len(opening) != 2 or len(closing) != 1:
        return
    first = parts[0].get_content()
    check(parts[0].get_content_type() == "text/plain" and 'Unknown user "pvghost".' in first,
          "the first part says: Unknown user \"pvghost\".", repr(first[:80]))
    check(parts[1].get_content_type() == "message/rfc822", "the second part is message/rfc822",
          parts[1].get_content_type())
    # The raw second part: its header, an empty line, then the failed message.
    # The CR LF before the closing delimiter belongs to the delimiter.
    part = lines[opening[1] + 1:closing[0]]
    inner = part[part.index(b"") + 1:] if b"" in part else []
    # The envelope line that local(8) put in front is the envelope, not the
    # header's first line: the enclosed message begins with its header.
    if not check(inner[:1] and not inner[0].startswith((b"From ", b">From ")) and inner[-1:] == [b""],
                 "the failed message begins with its header, without the envelope line",
                 repr(inner[:1])):
        return
    problem = difference(original, inner[:-1])
    check(problem is None, "the failed message in the second part is the message that was sent", problem or "")
    enclosed = parts[1].get_payload()[0] if parts[1].is_multipart() else None
    check(enclosed is not None and "Message-ID" in enclosed.keys(),
          "a MIME parser finds the header of the enclosed message",
          ", ".join(enclosed.keys()) if enclosed is not None else "no enclosed message")

if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - any crash is a failed check
        check(False, "mail flow", repr(e))
    sys.exit(1 if failed else 0)
