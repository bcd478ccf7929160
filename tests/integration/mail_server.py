#!/usr/bin/env python3
"""Postvane behind Postfix's pipe(8) with EXITCODES = SYSEXITS (started by
run.sh after the mail flow, with the same PV_* environment and the test's
Postfix running).

A second site, $T/c/seam, is routed by a pipe transport that runs postvane
as the test account for the domain seam.localhost, one recipient per run.
What Postfix makes of the router's exit codes and of its line on standard
error:
  * an unknown user (67) is bounced, and the bounce names the router's reason;
  * a misspelled block name and a broken routing file (75) are deferred with
    the reason in Postfix's log, and delivered once the file is mended;
  * a mailbox held for longer than the router's retry window (75) is
    deferred, the capture of standard input does not stay behind, and the
    message is delivered exactly once after the mailbox is let go;
  * a main configuration that cannot be read defers (--exit-codes=sysexits
    holds before any file is read);
  * every bounce and deferral carries the router's enhanced status code as
    its DSN status (5.1.1, 4.3.5, 4.2.1), and nothing of standard output;
  * a failure that Postfix retries (a held mailbox, a rule naming an unknown
    user) writes no report of the router's own, however often it is retried;
  * the mailbox_command of examples/postfix-mailbox-command.cf (the README's
    block, checked to be the file), on a local(8) service of its own for the
    domain box.localhost: a message lands once in the recipient's mailbox, and
    an account that is not among USERS is bounced with 5.1.1 (a name that is
    no account at all by local(8) itself).
Prints "ok - ..." or "not ok - ..." per check.
"""

import fcntl
import os
import re
import smtplib
import subprocess
import sys
import time

import mailflow
from mailflow import check, read, wait_for

SMTP_PORT = int(os.environ["PV_SMTP_PORT"])
QUEUE = os.environ["PV_QUEUE"]
MAILLOG = os.environ["PV_MAILLOG"]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.environ["PV_MAILDIR"])))  # $T
POSTFIX_CONFIG = os.path.join(os.path.dirname(QUEUE), "etc")
SITE = os.path.join(ROOT, "c", "seam")
MAIL = os.path.join(SITE, "mail")
SPOOL = os.path.join(SITE, "spool")
DOMAIN = "seam.localhost"
UID = os.stat(os.path.join(ROOT, "c")).st_uid
GID = os.stat(os.path.join(ROOT, "c")).st_gid
USER = "pvanna"
BOX_DOMAIN = "box.localhost"
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")

RULES = ("CONFIG = Inbound\n"
         "FROM = *\n"
         "TO = *@LOCALS\n"
         "ACTION = POP3\n"
         "TARGET = *\n")

def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chown(path, UID, GID)
    os.chmod(path, mode)


def shipped(path, wrapper):
    """The text of a shipped example with this run's program, account and site."""
    with open(os.path.join(EXAMPLES, path)) as f:
        text = f.read()
    return (text.replace("/usr/local/bin/postvane", wrapper).replace("user=vmail", "user=" + USER)
            .replace("User=vmail", "User=" + USER).replace(" vmail ", " %s " % USER)
            .replace("/etc/postvane/POSTVANE.CFG", os.path.join(SITE, "POSTVANE.CFG")))


def shipped_pipe(wrapper):
    """The master.cf service and the main.cf lines of examples/postfix-pipe.cf,
    as the README gives them. local_transport is left to the site: this run
    routes a domain of its own through transport_maps instead."""
    section, service, main_lines = None, [], []
    for line in shipped("postfix-pipe.cf", wrapper).splitlines():
        if line.startswith("# ---- "):
            section = line[7:].strip()
        elif not line.strip() or line.startswith("#"):
            continue
        elif section == "master.cf":
            service.append(line.strip())
        elif section == "main.cf" and not line.startswith("local_transport"):
            main_lines.append(line.strip())
    return " ".join(service), main_lines


def shipped_mailbox_command(wrapper):
    """The main.cf settings of examples/postfix-mailbox-command.cf as
    (name, value) pairs; they are set on the local(8) service pvlocal, so that
    the site's own local delivery keeps its settings."""
    pairs = []
    for line in shipped("postfix-mailbox-command.cf", wrapper).splitlines():
        if line.strip() and not line.startswith("#"):
            name, value = line.split("=", 1)
            pairs.append((name.strip(), value.strip()))
    return pairs


def readme_shows(example):
    """True when the README has the whole example file as one block."""
    with open(os.path.join(EXAMPLES, example)) as f:
        text = f.read()
    with open(os.path.join(os.path.dirname(EXAMPLES), "README.md")) as f:
        return ("```\n" + text + "```\n") in f.read()


def postfix(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60)


def set_up():
    for d in (SITE, MAIL, SPOOL):
        os.makedirs(d, exist_ok=True)
        os.chown(d, UID, GID)
    write(os.path.join(SITE, "POSTVANE.CFG"),
          "MAILDIR  = C:\\seam\\mail\\\n"
          "SPOOLDIR = C:\\seam\\spool\\\n"
          "LOGFILE  = C:\\seam\\postvane.log\n"
          "USERS    = pvanna held block broken config stuck postmaster\n"
          "LOCALS   = " + DOMAIN + " " + BOX_DOMAIN + "\n"
          "EXITCODES = SYSEXITS\n")
    write(os.path.join(SITE, "POSTVAN2.CFG"), RULES)
    wrapper = os.path.join(ROOT, "bin", "postvane-pipe")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                "ETC='%s' POSTVANE_DRIVE_C='%s' POSTVANE_SEMDIR='%s' TZ=UTC\n"
                "export ETC POSTVANE_DRIVE_C POSTVANE_SEMDIR TZ\n"
                "umask 077\n"
                "exec '%s' \"$@\"\n" % (SITE, os.path.join(ROOT, "c"), os.path.join(ROOT, "sem"),
                                        os.path.join(ROOT, "bin", "postvane")))
    os.chmod(wrapper, 0o755)
    service, main_lines = shipped_pipe(wrapper)
    steps = [
        ["postconf", "-c", POSTFIX_CONFIG, "-M", "-e", "postvane/unix=" + service],
        ["postconf", "-c", POSTFIX_CONFIG, "-M", "-e", "pvlocal/unix=pvlocal unix - n n - - local "
         + " ".join("-o { %s = %s }" % pair for pair in shipped_mailbox_command(wrapper))],
        ["postconf", "-c", POSTFIX_CONFIG, "-e", "relay_domains = %s, %s" % (DOMAIN, BOX_DOMAIN),
         "transport_maps = inline:{ %s=postvane:, %s=pvlocal: }" % (DOMAIN, BOX_DOMAIN),
         "delay_warning_time = 0"] + main_lines,
        ["postfix", "-c", POSTFIX_CONFIG, "reload"],
    ]
    for step in steps:
        r = postfix(*step)
        if not check(r.returncode == 0, "Postfix: " + " ".join(step[3:])[:70], r.stdout + r.stderr):
            return False
    time.sleep(2)  # the reloaded master restarts its services
    return True


def send(recipient, subject, sender="pvanna@" + DOMAIN):
    data = ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@seam.test>\r\n\r\nbody of %s\r\n"
            % (sender, recipient, subject, subject, subject))
    with smtplib.SMTP("127.0.0.1", SMTP_PORT, timeout=60) as smtp:
        smtp.sendmail(sender, [recipient], data)


def statuses(recipient):
    """(status, text) of every pipe delivery attempt for the recipient."""
    log = read(MAILLOG).decode("latin-1")
    return re.findall(r"to=<%s>, relay=postvane, .*? status=(\w+) \((.*)\)" % re.escape(recipient), log)


def dsns(recipient, status):
    """The DSN status of every pipe delivery attempt for the recipient that ended so."""
    log = read(MAILLOG).decode("latin-1")
    return re.findall(r"to=<%s>, relay=postvane, .*?dsn=([0-9.]+), status=%s " % (re.escape(recipient), status), log)


def reports():
    """The router's own delivery-error reports in the site's postmaster mailbox."""
    return read(os.path.join(MAIL, "postmaster")).count(b"Subject: Mail delivering error")


def count(recipient, status):
    return sum(1 for s, _ in statuses(recipient) if s == status)


def flush():
    postfix("postqueue", "-c", POSTFIX_CONFIG, "-f")


def copies(mailbox, subject):
    return read(os.path.join(MAIL, mailbox)).count(("Message-ID: <%s@seam.test>" % subject).encode())


def deferred_then_mended(recipient, mailbox, subject, breaks, mend, reason, dsn, retries=1):
    """Breaks the site, sends, expects a deferral that names the reason with
    the DSN status, has Postfix retry it until it was deferred `retries`
    times, mends the site, flushes the queue and expects exactly one
    delivery."""
    breaks()
    send(recipient, subject)
    if not check(wait_for(lambda: count(recipient, "deferred") >= 1, 90),
                 "%s: deferred by Postfix" % subject, str(statuses(recipient))):
        mend()
        return
    for attempt in range(2, retries + 1):
        flush()
        if not check(wait_for(lambda: count(recipient, "deferred") >= attempt, 90),
                     "%s: deferred again on retry %d" % (subject, attempt - 1), str(statuses(recipient))):
            break
    text = [t for s, t in statuses(recipient) if s == "deferred"][0]
    check(reason in text, "%s: the deferral names the reason" % subject, text)
    check("Postvane/2" not in text, "%s: nothing of standard output in the deferral" % subject, text)
    codes = dsns(recipient, "deferred")
    check(codes and all(c == dsn for c in codes), "%s: every deferral has DSN status %s" % (subject, dsn),
          str(codes))
    check(copies(mailbox, subject) == 0, "%s: nothing delivered while deferred" % subject)
    leftovers = [name for name in os.listdir(SPOOL) if not name.startswith("postvane-journal")]
    check(not leftovers, "%s: no capture of standard input left in SPOOLDIR" % subject, ", ".join(leftovers))
    mend()
    flush()
    check(wait_for(lambda: count(recipient, "sent") >= 1, 90),
          "%s: delivered once mended" % subject, str(statuses(recipient)))
    flush()
    time.sleep(1)
    check(copies(mailbox, subject) == 1 and count(recipient, "sent") == 1,
          "%s: exactly one copy in the mailbox" % subject,
          "%d copies, %d sent" % (copies(mailbox, subject), count(recipient, "sent")))


def main():
    if not set_up():
        return
    rules = os.path.join(SITE, "POSTVAN2.CFG")

    # An unknown user: bounced as such, with the router's reason.
    send("zed@" + DOMAIN, "unknown")
    if check(wait_for(lambda: count("zed@" + DOMAIN, "bounced") >= 1, 60),
             "unknown user: bounced by Postfix", str(statuses("zed@" + DOMAIN))):
        text = statuses("zed@" + DOMAIN)[0][1]
        reason = 'postvane: unknown user zed@%s: no mailbox "zed" among USERS' % DOMAIN
        check(reason in text and "Postvane/2" not in text,
              "unknown user: Postfix's status names the reason, without the banner", text)
        check(dsns("zed@" + DOMAIN, "bounced") == ["5.1.1"], "unknown user: DSN status 5.1.1",
              str(dsns("zed@" + DOMAIN, "bounced")))
        # The bounce folds its long lines; compare with the blanks collapsed.
        bounce = lambda: re.sub(rb"\s+", b" ", read(os.path.join(MAIL, USER)))
        check(wait_for(lambda: b"Undelivered Mail Returned to Sender" in bounce(), 60)
              and reason.encode() in bounce() and b"Status: 5.1.1" in bounce(),
              "unknown user: the bounce to the sender carries the router's reason and 5.1.1",
              repr(bounce()[-600:]))

    deferred_then_mended("block@" + DOMAIN, "block", "misspelled-block",
                         lambda: write(rules, RULES.replace("Inbound", "Inbund")),
                         lambda: write(rules, RULES),
                         'postvane: no block "Inbound" in ', "4.3.5")
    deferred_then_mended("broken@" + DOMAIN, "broken", "broken-rules",
                         lambda: write(rules, RULES.replace("ACTION = POP3", "ACTION = LOCAL")),
                         lambda: write(rules, RULES),
                         'POSTVAN2.CFG:4: ACTION: "LOCAL" is not accepted', "4.3.5")
    main_config = os.path.join(SITE, "POSTVANE.CFG")
    deferred_then_mended("config@" + DOMAIN, "config", "unreadable-config",
                         lambda: os.rename(main_config, main_config + ".away"),
                         lambda: os.rename(main_config + ".away", main_config),
                         "postvane: Error opening config file %s: No such file or directory" % main_config,
                         "4.3.5")
    # A rule that names a user without mailbox: a report per retry before.
    deferred_then_mended("stuck@" + DOMAIN, "stuck", "stuck-target",
                         lambda: write(rules, RULES.replace("TARGET = *", "TARGET = ghost")),
                         lambda: write(rules, RULES),
                         'postvane: block "Inbound": Unknown user "ghost".', "4.3.0", retries=5)
    check(reports() == 0, "stuck target over five retries: no report of the router's own", str(reports()))

    # A mailbox held by another program for longer than the retry window.
    held = os.path.join(MAIL, "held")
    write(held, "", 0o600)
    holder = {}

    def hold():
        holder["fd"] = os.open(held, os.O_RDWR)
        fcntl.lockf(holder["fd"], fcntl.LOCK_EX)

    def let_go():
        fcntl.lockf(holder["fd"], fcntl.LOCK_UN)
        os.close(holder["fd"])

    deferred_then_mended("held@" + DOMAIN, "held", "held-mailbox", hold, let_go, "postvane: Cannot open file (7) ",
                         "4.2.1", retries=5)
    check(reports() == 0, "held mailbox over five retries: no report of the router's own", str(reports()))
    mailbox_command()
    sweeps()


def mailbox_command():
    """The README's mailbox_command on the service pvlocal (box.localhost)."""
    check(readme_shows("postfix-mailbox-command.cf"),
          "the README shows examples/postfix-mailbox-command.cf as it stands")
    log = lambda rcpt: re.findall(r"to=<%s>, relay=pvlocal, .*?dsn=([0-9.]+), status=(\w+) \((.*)\)"
                                  % re.escape(rcpt), read(MAILLOG).decode("latin-1"))
    known = "%s@%s" % (USER, BOX_DOMAIN)
    send(known, "mailbox-command")
    if check(wait_for(lambda: log(known), 90), "mailbox_command: delivery attempted", str(log(known))):
        check([s for _, s, _ in log(known)] == ["sent"], "mailbox_command: delivered by local(8)", str(log(known)))
        everywhere = {name: copies(name, "mailbox-command") for name in os.listdir(MAIL)
                      if os.path.isfile(os.path.join(MAIL, name))}
        check(everywhere.get(USER) == 1 and sum(everywhere.values()) == 1,
              "mailbox_command: exactly one copy, in the recipient's mailbox", str(everywhere))
    unknown = "pvghost@" + BOX_DOMAIN
    send(unknown, "mailbox-command-unknown")
    if check(wait_for(lambda: log(unknown), 90), "mailbox_command: unknown user attempted", str(log(unknown))):
        dsn, status, text = log(unknown)[0]
        reason = 'postvane: unknown user %s: no mailbox "pvghost" among USERS' % unknown
        check(status == "bounced" and dsn == "5.1.1" and reason in text,
              "mailbox_command: an account not among USERS is bounced with 5.1.1 and the reason",
              str(log(unknown)))
        check(not os.path.exists(os.path.join(MAIL, "pvghost")), "mailbox_command: no mailbox made for it")
    stranger = "zed@" + BOX_DOMAIN
    send(stranger, "mailbox-command-stranger")
    if check(wait_for(lambda: log(stranger), 90), "mailbox_command: a name that is no account attempted",
             str(log(stranger))):
        dsn, status, text = log(stranger)[0]
        check(status == "bounced" and dsn == "5.1.1" and "unknown user" in text and "postvane" not in text,
              "mailbox_command: local(8) bounces a name that is no account itself", str(log(stranger)))


def sweeps():
    """The sweep as examples/postvane-sweep.cron and the systemd service run it:
    their command lines as they stand, as the account they name."""
    wrapper = os.path.join(ROOT, "bin", "postvane-pipe")
    cron = [l for l in shipped("postvane-sweep.cron", wrapper).splitlines() if l and not l.startswith("#")]
    service = shipped("postvane-sweep.service", wrapper).splitlines()
    user = [l.split("=", 1)[1] for l in service if l.startswith("User=")]
    command = [l.split("=", 1)[1] for l in service if l.startswith("ExecStart=")]
    runs = []
    if check(len(cron) == 1 and len(cron[0].split()) > 6, "the sweep's cron line: time, user, command", str(cron)):
        fields = cron[0].split()
        runs.append(("cron", fields[5], fields[6:]))
    if check(len(user) == 1 and len(command) == 1, "the sweep's service: User= and ExecStart=", str(service)):
        runs.append(("systemd", user[0], command[0].split()))
    for name, account, argv in runs:
        if not check(account == USER, "%s: runs as the mail user" % name, account):
            continue
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60,
                           preexec_fn=lambda: (os.setgid(GID), os.setuid(UID)))
        check(r.returncode == 0 and "Error" not in r.stdout + r.stderr,
              "%s: the sweep runs with -c and the mail user" % name,
              "status %d: %s%s" % (r.returncode, r.stdout, r.stderr))


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001 - any crash is a failed check
        check(False, "mail server run", repr(e))
    sys.exit(1 if mailflow.failed else 0)
