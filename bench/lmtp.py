"""The LMTP rows of `make bench`: 4 KB messages over one connection to
postvane --lmtp (started per connection by the real systemd-socket-activate
on a unix socket), beside procmail started once per message, and beside
Dovecot's LMTP server delivering into the same Maildir over the same client,
with its default fsync setting and with mail_fsync = never; then 64
connections at once.

The client is the same for both servers: it sends each transaction (MAIL,
RCPT, DATA and the message) in one write and then reads its four replies,
message after message. "no syncs" runs postvane's socket activator under the bench
runner's seccomp filter (inherited by every postvane it starts).

Beside them, the floors (bench/lmtp_floor.c, over the same client and socket
activator): a server that answers and stores nothing (the round trip), and one
that stores each message as the least a sound Maildir delivery does before its
250 (a file written and synced in tmp/, renamed into new/, new/ synced)."""
import itertools
import os
import pwd
import shutil
import signal
import socket
import subprocess
import threading
import time

from measure import interleaved, paired_ratio
import sites as benchsite

NOBODY = pwd.getpwnam("nobody")
COUNTER = itertools.count()
PARKED = itertools.count()
PARKING = []  # the directory the Maildirs' messages are moved to between samples


def park_maildir(path):
    """Empties a Maildir between samples by moving its messages aside, into
    one directory of the bench's on the same file system, instead of deleting
    them. On an ext4 without a journal the inode allocator looks at every
    inode freed in the last seconds before it takes one (the kernel's
    recently_deleted check), so deleting a sample's messages just before the
    next sample would make every file the next sample makes pay for the
    deletions of the harness; no mailbox host deletes its messages in bursts
    like that. Every Maildir row (postvane, Dovecot, the floor) is emptied
    this way; the parked messages go with the bench's directory at the end."""
    for sub in ("tmp", "new", "cur"):
        directory = os.path.join(path, sub)
        os.makedirs(directory, exist_ok=True)
        for name in os.listdir(directory):
            os.rename(os.path.join(directory, name), os.path.join(PARKING[0], "%d" % next(PARKED)))


def lmtp_bytes(path):
    """The message file as it travels in DATA: CR LF line ends, dots doubled."""
    with open(path, "rb") as f:
        lines = f.read().replace(b"\r\n", b"\n").split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.file = self.sock.makefile("rb")
        self.reply()
        self.sock.sendall(b"LHLO bench.test\r\n")
        self.reply()

    def reply(self):
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("the LMTP server closed the connection")
            if line[3:4] != b"-":
                return int(line[:3])

    def deliver(self, data, recipient=b"joe@localhost"):
        # The whole transaction in one write (both servers take DATA's bytes
        # pipelined), then its four replies: one round trip per message.
        # Every message is another one (a server may recognise a message it
        # has stored already and skip it).
        self.sock.sendall(b"MAIL FROM:<bench@remote.test>\r\nRCPT TO:<" + recipient + b">\r\nDATA\r\n" +
                          b"Message-ID: <%d.%d.%d@bench.test>\r\n" % (os.getpid(), id(self), next(COUNTER)) + data)
        codes = [self.reply(), self.reply(), self.reply()]
        if codes != [250, 250, 354]:
            raise RuntimeError("LMTP envelope refused: %s" % codes)
        return self.reply()

    def close(self):
        self.sock.sendall(b"QUIT\r\n")
        self.reply()
        self.sock.close()


def session(path, data, count):
    """Seconds per message of one connection that hands over count messages."""
    client = Client(path)
    start = time.perf_counter()
    for _ in range(count):
        code = client.deliver(data)
        if code != 250:
            raise RuntimeError("LMTP delivery answered %d" % code)
    seconds = time.perf_counter() - start
    client.close()
    return seconds / count


def wait_for_socket(path, proc, seconds=20):
    limit = time.time() + seconds
    while time.time() < limit:
        if os.path.exists(path):
            return
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("no LMTP socket at %s" % path)


class PostvaneLmtp:
    def __init__(self, binary, runner, root, no_sync, extra=""):
        self.site = benchsite.Postvane(binary, root, pop3type="MAILDIR", extra=extra)
        argv = []
        for key, value in self.site.env.items():
            argv += ["-E", "%s=%s" % (key, value)]
        self.site.reset()
        chown_tree(root)
        self.socket, self.proc = activate(root, argv + as_nobody([binary, "--lmtp", "Main"]), runner, no_sync)

    def reset(self):
        park_maildir(self.site.mailbox("joe"))
        self.site.reset_log()

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(10)


def activate(root, argv, runner, no_sync):
    """The real socket activator on root/lmtp.sock, starting argv as nobody
    per connection (under the runner's seccomp filter for no syncs)."""
    path = os.path.join(root, "lmtp.sock")
    line = ["systemd-socket-activate", "-l", path, "-a", "--inetd"]
    line += argv
    if no_sync and runner.can_skip_syncs:
        line = [runner.path, "-s", "--"] + line
    proc = subprocess.Popen(line, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(root, "activate.log"), "w"), start_new_session=True)
    wait_for_socket(path, proc)
    return path, proc


def as_nobody(argv):
    return ["setpriv", "--reuid=%d" % NOBODY.pw_uid, "--regid=%d" % NOBODY.pw_gid, "--clear-groups"] + argv


class FloorLmtp:
    """bench/lmtp_floor: answers only, or with a Maildir (root/mail) stored as
    a sound Maildir delivery stores before its 250."""

    def __init__(self, program, runner, root, no_sync, maildir):
        os.makedirs(root, exist_ok=True)
        self.maildir = os.path.join(root, "mail") if maildir else None
        if self.maildir:
            benchsite.empty_maildir(self.maildir)
        chown_tree(root)
        self.socket, self.proc = activate(root, as_nobody([program] + ([self.maildir] if self.maildir else [])),
                                          runner, no_sync)

    def reset(self):
        if self.maildir:
            park_maildir(self.maildir)

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(10)


class DovecotLmtp:
    """Dovecot's LMTP server, an instance of its own, into root/mail/<user>."""

    def __init__(self, root, fsync):
        self.root = root
        self.maildir = os.path.join(root, "mail", "joe")
        benchsite.empty_maildir(self.maildir)
        run = os.path.join(root, "run")
        os.makedirs(run, exist_ok=True)
        os.makedirs(os.path.join(root, "state"), exist_ok=True)
        self.config = os.path.join(root, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write("""protocols = lmtp
base_dir = %(root)s/run
state_dir = %(root)s/state
instance_name = postvane-bench-%(name)s
log_path = %(root)s/dovecot.log
ssl = no
mail_location = maildir:%(root)s/mail/%%n:INDEX=MEMORY
mail_fsync = %(fsync)s
first_valid_uid = %(uid)d
last_valid_uid = %(uid)d
userdb {
  driver = static
  args = uid=%(uid)d gid=%(gid)d home=%(root)s/home/%%n
}
passdb {
  driver = static
  args = nopassword=y
}
service lmtp {
  unix_listener lmtp {
    mode = 0666
  }
}
""" % {"root": root, "name": os.path.basename(root), "fsync": fsync, "uid": NOBODY.pw_uid,
                "gid": NOBODY.pw_gid})
        chown_tree(root)
        os.chown(run, 0, 0)
        subprocess.run(["dovecot", "-c", self.config], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.socket = os.path.join(run, "lmtp")
        limit = time.time() + 20
        while not os.path.exists(self.socket) and time.time() < limit:
            time.sleep(0.05)

    def reset(self):
        park_maildir(self.maildir)

    def stop(self):
        subprocess.run(["doveadm", "-c", self.config, "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def chown_tree(root):
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            os.lchown(os.path.join(base, name), NOBODY.pw_uid, NOBODY.pw_gid)
    os.chown(root, NOBODY.pw_uid, NOBODY.pw_gid)


def concurrent(path, data, connections, messages):
    """connections clients at once, each with messages messages; the number
    of messages that were not answered 250 (a refused connection counts all
    of its messages)."""
    failures = [0]
    lock = threading.Lock()

    def one():
        bad = 0
        try:
            client = Client(path)
            for _ in range(messages):
                if client.deliver(data) != 250:
                    bad += 1
            client.close()
        except Exception:  # noqa: BLE001 - any failure of the connection counts
            bad = messages
        with lock:
            failures[0] += bad

    threads = [threading.Thread(target=one) for _ in range(connections)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures[0], connections * messages / (time.perf_counter() - start)


def run(bench, binary, repeats, messages, procmail, eatmydata_env):
    t = bench.table
    if not shutil.which("systemd-socket-activate") or not shutil.which("setpriv"):
        t.note("systemd-socket-activate or setpriv is missing (apt-get install systemd util-linux): "
               "the LMTP rows were skipped")
        return
    small = os.path.join(bench.tmp, "small.msg")
    data = lmtp_bytes(small)
    PARKING[:] = [bench.dir("lmtp-parked")]
    # The servers run as nobody, below the bench's own directory.
    os.chmod(bench.tmp, 0o755)
    have_dovecot = shutil.which("dovecot") and os.path.exists("/usr/lib/dovecot/lmtp")
    if not have_dovecot:
        t.note("Dovecot's LMTP server is not installed (apt-get install dovecot-lmtpd): its rows were skipped")
    pm = benchsite.Procmail(procmail, bench.dir("lmtp-procmail")) if procmail else None
    floor_program = os.path.join(bench.tmp, "lmtp_floor")
    subprocess.run(["gcc", "-O2", "-static", "-o", floor_program,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "lmtp_floor.c")], check=True)
    os.chmod(floor_program, 0o755)
    floor_store = "C floor: Maildir file written, synced, moved to new/, new/ synced"
    for label, no_sync in (("with syncs", False), ("no syncs", True)):
        t.section("8. LMTP: 4 KB messages over one connection, %s (ms per message)" % label)
        servers = {}
        cases = {}
        try:
            pv = PostvaneLmtp(binary, bench.runner, bench.dir("lmtp-pv-%d" % no_sync), no_sync)
            servers["pv"] = pv
            name_pv = "postvane --lmtp, %d messages per connection" % messages

            def pv_case(pv=pv):
                pv.reset()
                return session(pv.socket, data, messages) / 1e-3
            cases[name_pv] = pv_case
            # What the delivery journal (on by default under LMTP) adds.
            nj = PostvaneLmtp(binary, bench.runner, bench.dir("lmtp-pv-nojournal-%d" % no_sync), no_sync,
                              extra="JOURNAL = NO\n")
            servers["pv-nojournal"] = nj

            def nj_case(nj=nj):
                nj.reset()
                return session(nj.socket, data, messages) / 1e-3
            cases["postvane --lmtp, JOURNAL = NO"] = nj_case
            floors = [(floor_store, True)] + ([("C floor: answers, stores nothing", False)] if no_sync else [])
            for name, maildir in floors:
                fl = FloorLmtp(floor_program, bench.runner, bench.dir("lmtp-floor-%d-%d" % (no_sync, maildir)),
                               no_sync, maildir)
                servers[name] = fl

                def fl_case(fl=fl):
                    fl.reset()
                    return session(fl.socket, data, messages) / 1e-3
                cases[name] = fl_case
            if have_dovecot and not no_sync:
                for fsync in ("optimized", "never"):
                    dv = DovecotLmtp(bench.dir("lmtp-dovecot-%s" % fsync), fsync)
                    servers[fsync] = dv

                    def dv_case(dv=dv):
                        dv.reset()
                        return session(dv.socket, data, messages) / 1e-3
                    cases["Dovecot LMTP, mail_fsync = %s%s" % (fsync, " (default)" if fsync == "optimized"
                                                                else "")] = dv_case
            if pm:
                env = eatmydata_env(pm.env) if no_sync else pm.env
                cases["procmail, one recipe, started per message"] = bench.timed(
                    pm.argv(), pm.reset, messages, 1e-3, stdin=small, env=env, no_sync=no_sync)
            # Every round runs each row once, in an order that moves on by
            # one row per round, after one round that is not counted; a ratio
            # is the median of the ratios within a round.
            samples = interleaved(repeats, cases, rotate=True, warmup=True)
            pv_s = samples[name_pv]
            for name, s in samples.items():
                note = "" if name == name_pv else "postvane = %.2fx this per message" % paired_ratio(pv_s, s)
                t.add(name, s.median, "ms", s.spread, note)
            if pm:
                pm_s = samples["procmail, one recipe, started per message"]
                t.target("LMTP 4 KB %s: postvane per message / procmail per message" % label,
                         paired_ratio(pv_s, pm_s), 0.3 if not no_sync else 0.1)
                t.note("LMTP %s: the Maildir floor costs %.2fx procmail per message, postvane %.2fx the floor"
                       % (label, paired_ratio(samples[floor_store], pm_s), paired_ratio(pv_s, samples[floor_store])))
                t.note("LMTP %s: postvane / procmail as the ratio of the two medians: %.2f"
                       % (label, pv_s.median / pm_s.median))
            default = "Dovecot LMTP, mail_fsync = optimized (default)"
            if default in samples:
                t.target("LMTP 4 KB with syncs: postvane messages/s / Dovecot LMTP messages/s (default fsync)",
                         paired_ratio(samples[default], pv_s), 4.0, at_most=False)
                t.note("LMTP: Dovecot (default fsync) / postvane per message as the ratio of the two medians: %.2f"
                       % (samples[default].median / pv_s.median))
                never = samples["Dovecot LMTP, mail_fsync = never"].median
                t.note("LMTP: Dovecot with its default fsync costs %.2fx procmail per message, with "
                       "mail_fsync = never %.2fx"
                       % (samples[default].median / samples["procmail, one recipe, started per message"].median,
                          never / samples["procmail, one recipe, started per message"].median)
                       if pm else "LMTP: procmail not installed")
            if not no_sync:
                failures, rate = concurrent(pv.socket, data, 64, max(10, messages // 4))
                t.add("postvane --lmtp, 64 connections at once", rate, "msg/s", None,
                      "%d failed messages" % failures)
                t.target("LMTP: 64 connections at once, failed messages", failures, 0)
        finally:
            for server in servers.values():
                server.stop()
