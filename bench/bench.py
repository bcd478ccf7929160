#!/usr/bin/env python3
"""Side-by-side measurements of postvane against its peers (procmail,
maildrop, iconv, cat) and the physical floor (static C programs), in one run
on one machine. Absolute times on a shared machine are noise; the ratios are
what matter. Prints one table of medians, spread and ratios, the targets met
or missed, then the micro-benchmarks.

Knobs (environment): BENCH_REPEATS (samples per figure, default 21),
BENCH_SMALL_RUNS (deliveries per sample of a small message, default 50),
BENCH_JOURNAL_ENTRIES (entries in the journal of the journal row, default 4000),
BENCH_BIG_REPEATS (samples of the 64 MB and 256 MB figures, default 9),
BENCH_CONCURRENCY (worker counts, default "8 32 64"), BENCH_CONC_MESSAGES
(messages per worker, default 100), BENCH_CONC_REPEATS (default 5),
BENCH_DOTLOCK_WORKERS and BENCH_DOTLOCK_MESSAGES (the peers with their
default dot-locking, which sleeps seconds between attempts: 32 x 5 messages
take minutes, so the default of 0 messages skips them),
BENCH_GIGABYTE=0 (skips the 1 GB message and the 1 GB mailbox), BENCH_MICRO=0
(skips the micro-benchmarks), BENCH_ONLY (the parts to run, of
fixed_cost system_calls large_message translation concurrency mbox_maildir lmtp
growth fill_growth; default all and the micro-benchmarks), BENCH_LMTP_MESSAGES (messages
per LMTP connection, default 200), BENCH_GROWTH_RUNS (deliveries per sample of a
growth row, default 20), BENCH_GROWTH_MAX (the largest directory filled for
the growth rows, default 100000), BENCH_QUICK=1 (few samples of everything,
for a first look: the figures are rougher).

postvane gets every message the way a mail server hands it over, on standard
input with its recipient given by -t, like the peers; the rows marked "file
argument" add the message named on the command line."""
import fcntl
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from measure import Runner, Table, interleaved, paired_ratio  # noqa: E402
import sites as benchsite  # noqa: E402
import lmtp as benchlmtp  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD", os.path.join(ROOT, "build"))
POSTVANE = os.path.join(BUILD, "postvane")
MICRO = os.path.join(BUILD, "postvane_micro")
QUICK = os.environ.get("BENCH_QUICK", "0") != "0"
REPEATS = int(os.environ.get("BENCH_REPEATS", "5" if QUICK else "21"))
SMALL_RUNS = int(os.environ.get("BENCH_SMALL_RUNS", "10" if QUICK else "50"))
JOURNAL_ENTRIES = int(os.environ.get("BENCH_JOURNAL_ENTRIES", "4000"))
BIG_REPEATS = int(os.environ.get("BENCH_BIG_REPEATS", "3" if QUICK else "9"))
GROWTH_RUNS = int(os.environ.get("BENCH_GROWTH_RUNS", "5" if QUICK else "20"))
GROWTH_MAX = int(os.environ.get("BENCH_GROWTH_MAX", "100000"))
CONCURRENCY = [int(n) for n in os.environ.get("BENCH_CONCURRENCY", "8" if QUICK else "8 32 64").split()]
CONC_MESSAGES = int(os.environ.get("BENCH_CONC_MESSAGES", "100"))
CONC_REPEATS = int(os.environ.get("BENCH_CONC_REPEATS", "2" if QUICK else "5"))
DOTLOCK_WORKERS = int(os.environ.get("BENCH_DOTLOCK_WORKERS", "32"))
DOTLOCK_MESSAGES = int(os.environ.get("BENCH_DOTLOCK_MESSAGES", "0"))
GIGABYTE = os.environ.get("BENCH_GIGABYTE", "1") != "0"
RUN_MICRO = os.environ.get("BENCH_MICRO", "1") != "0"
# The growth parts come last: their mass deletions in one file system would
# slow the rows measured after them.
PARTS = ["fixed_cost", "system_calls", "journal", "large_message", "translation", "concurrency", "mbox_maildir",
         "lmtp", "growth", "fill_growth"]
ONLY = os.environ.get("BENCH_ONLY", "").split()

MAILDIR_LIMITS = {"procmail": 0.7, "maildrop": 0.5}
INSTALL = {"procmail": "procmail", "maildrop": "maildrop", "iconv": "libc-bin",
           "eatmydata": "eatmydata"}
LMTP_MESSAGES = int(os.environ.get("BENCH_LMTP_MESSAGES", "50" if QUICK else "200"))
VARIANTS = [("with syncs", False), ("no syncs", True)]
STDIN = "postvane POP3D, stdin -t"
FILE_ARG = "postvane POP3D, file argument"
STDIN_PIPE = "postvane POP3D, stdin -t from a pipe"


def compile_c(tmp, name):
    out = os.path.join(tmp, name)
    subprocess.run(["gcc", "-O2", "-static", "-o", out, os.path.join(ROOT, "bench", name + ".c")],
                   check=True)
    return out


def eatmydata_env(env):
    """env with libeatmydata preloaded (what the eatmydata command does, but
    without a shell start per run); unchanged when it is not installed. Used
    only where the runner's seccomp filter cannot be installed: a row never
    puts both on one program."""
    for lib in ("/usr/lib/x86_64-linux-gnu/libeatmydata.so", "/usr/lib/libeatmydata.so"):
        if os.path.exists(lib):
            env = dict(env)
            env["LD_PRELOAD"] = lib
            return env
    return env


def ratio(a, b):
    return a / b if b else float("nan")


class Bench:
    def __init__(self, tmp, table):
        self.tmp = tmp
        self.table = table
        self.runner = Runner(compile_c(tmp, "runner"))
        self.floor = compile_c(tmp, "floor")
        self.lookup = compile_c(tmp, "lookup_floor")
        self.procmail = shutil.which("procmail")
        self.maildrop = shutil.which("maildrop")
        self.iconv = shutil.which("iconv")
        self.missing = [name for name in ("procmail", "maildrop", "eatmydata", "iconv")
                        if not shutil.which(name)]
        self.results = {}
        benchsite.message(os.path.join(tmp, "small.msg"), 4096)

    def peer_env(self, env, no_sync):
        """The environment of a peer in a row: for "no syncs" libeatmydata
        only where the seccomp filter, which every program gets, is missing."""
        if no_sync and not self.runner.can_skip_syncs:
            return eatmydata_env(env)
        return env

    def dir(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def timed(self, argv, reset, count=1, per=1.0, **kw):
        """A case for interleaved(): reset, then count runs; returns the
        seconds per run divided by per. A run that fails stops the bench."""
        def case():
            reset()
            report = self.runner.run(argv, count=count, **kw)
            if report["exit0"] + report["exit2"] != report["runs"]:
                raise RuntimeError("%s failed: %s" % (" ".join(argv), report))
            return report["seconds"] / count / per
        return case

    # ---------------------------------------------------------------- 8. LMTP
    def lmtp(self):
        benchlmtp.run(self, POSTVANE, REPEATS, LMTP_MESSAGES, self.procmail, eatmydata_env)

    # ---------------------------------------------------------------- 1. fixed cost
    def fixed_cost(self):
        t = self.table
        small = os.path.join(self.tmp, "small.msg")
        pop3d = benchsite.Postvane(POSTVANE, self.dir("fixed-pop3d"))
        weasel = benchsite.Postvane(POSTVANE, self.dir("fixed-weasel"), pop3type="WEASEL")
        floor_box = os.path.join(self.tmp, "floor.mbox")
        pm = benchsite.Procmail(self.procmail, self.dir("fixed-procmail")) if self.procmail else None
        md = benchsite.Maildrop(self.maildrop, self.dir("fixed-maildrop")) if self.maildrop else None
        limits = {"with syncs": 1.2, "no syncs": 1.2}
        procmail_limits = {"with syncs": 0.7, "no syncs": 0.55}
        for label, no_sync in VARIANTS:
            t.section("1. 4 KB message, one process per message, %s (ms per message)" % label)
            cases = {}
            per = 1e-3
            cases[STDIN] = self.timed(pop3d.stdin_argv(), pop3d.reset, SMALL_RUNS, per, stdin=small,
                                      env=pop3d.env, no_sync=no_sync)
            cases["postvane WEASEL, stdin -t"] = self.timed(weasel.stdin_argv(), weasel.reset,
                                                            SMALL_RUNS, per, stdin=small,
                                                            env=weasel.env, no_sync=no_sync)
            cases[FILE_ARG] = self.timed(pop3d.argv(small), pop3d.reset, SMALL_RUNS, per,
                                         env=pop3d.env, no_sync=no_sync)
            cases["C floor (stdin, open, lock, append%s)" % ("" if no_sync else ", fsync")] = self.timed(
                [self.floor, "-", floor_box] + ([] if no_sync else ["sync"]),
                lambda: benchsite.seed(floor_box), SMALL_RUNS, per, stdin=small, no_sync=no_sync)
            if pm:
                env = self.peer_env(pm.env, no_sync)
                cases["procmail, one recipe"] = self.timed(pm.argv(), pm.reset, SMALL_RUNS, per,
                                                           stdin=small, env=env, no_sync=no_sync)
            if md:
                env = self.peer_env(md.env, no_sync)
                cases["maildrop, one-line filter"] = self.timed(md.argv(), md.reset, SMALL_RUNS, per,
                                                                stdin=small, env=env, no_sync=no_sync)
            samples = interleaved(REPEATS, cases)
            floor = [s for n, s in samples.items() if n.startswith("C floor")][0].median
            pv = samples[STDIN].median
            for name, s in samples.items():
                notes = ["%.2fx C floor" % ratio(s.median, floor)]
                if not name.startswith("postvane") and not name.startswith("C floor"):
                    notes.append("postvane POP3D stdin = %.2fx this" % ratio(pv, s.median))
                t.add(name, s.median, "ms", s.spread, "; ".join(notes))
            t.target("4 KB %s, stdin: postvane / C floor" % label, ratio(pv, floor), limits[label])
            t.target("4 KB %s, file argument: postvane / C floor" % label,
                     ratio(samples[FILE_ARG].median, floor), 2.5)
            if "procmail, one recipe" in samples:
                t.target("4 KB %s, stdin: postvane / procmail" % label,
                         ratio(pv, samples["procmail, one recipe"].median), procmail_limits[label])
            self.results["fixed " + label] = pv

    # ---------------------------------------------------------------- 1b. system calls
    def system_calls(self):
        """strace -c -f of one 4 KB delivery from standard input into POP3D:
        every system call of the run, and those that make, link or remove a
        name in a directory."""
        t = self.table
        strace = shutil.which("strace")
        if not strace:
            t.note("1b: strace is not installed (apt-get install strace): system calls not counted")
            t.target("system calls for one 4 KB delivery", None, 60)
            return
        small = os.path.join(self.tmp, "small.msg")
        site = benchsite.Postvane(POSTVANE, self.dir("syscalls"))
        site.reset()
        # One run first, so that the semaphore directory of the log exists,
        # as on a site that has delivered before.
        self.runner.run(site.stdin_argv(), stdin=small, env=site.env, no_sync=True)
        site.reset()
        summary = os.path.join(self.tmp, "strace.txt")
        with open(small, "rb") as stdin:
            subprocess.run([strace, "-c", "-f", "-o", summary] + site.stdin_argv(), stdin=stdin,
                           stdout=subprocess.DEVNULL, env=site.env, check=True)
        calls = {}
        with open(summary) as f:
            for line in f:
                fields = line.split()
                # % time, seconds, usecs/call, calls, [errors], syscall
                if len(fields) >= 5 and fields[-1] != "total" and fields[3].isdigit():
                    calls[fields[-1]] = int(fields[3])
        total = sum(calls.values())
        naming = sum(n for name, n in calls.items()
                     if name in ("link", "linkat", "rename", "renameat", "renameat2", "unlink", "unlinkat",
                                 "mkdir", "mkdirat", "creat"))
        t.section("1b. system calls of one 4 KB delivery from standard input into POP3D (strace -c -f)")
        t.add("system calls", total, "calls", None,
              ", ".join("%s %d" % kv for kv in sorted(calls.items(), key=lambda kv: -kv[1])[:8]))
        t.add("links, renames, removals, new directories", naming, "calls", None,
              "unlink, link, rename, mkdir and their -at forms")
        t.target("system calls for one 4 KB delivery", float(total), 60)
        site.reset()

    # ---------------------------------------------------------------- 1c. the journal
    def journal(self):
        """What the delivery journal adds to a 4 KB delivery with syncs: the
        same site with JOURNAL = NO and with JOURNAL = YES, each run a message
        of its own (the journal would skip a message it has seen), into a
        journal that holds JOURNAL_ENTRIES entries already, as a site's does
        (a week of mail): each sample starts from a copy of the same one."""
        t = self.table
        pattern = os.path.join(self.dir("journal-messages"), "m%ld.msg")
        with open(os.path.join(self.tmp, "small.msg"), "rb") as f:
            small = f.read()
        for n in range(SMALL_RUNS + 1):
            with open(pattern.replace("%ld", str(n)), "wb") as f:
                f.write(b"X-Bench: " + str(n).encode() + b"\r\n" + small)
        warm = pattern.replace("%ld", str(SMALL_RUNS))
        # The journal every sample starts from: made by postvane (its schema),
        # then filled with entries of other messages.
        maker = benchsite.Postvane(POSTVANE, self.dir("journal-maker"), extra="JOURNAL = YES\n")
        maker.reset()
        with open(warm, "rb") as f:
            subprocess.run(maker.stdin_argv(), stdin=f, env=maker.env, check=True)
        filled = os.path.join(maker.spool(), "postvane-journal")
        db = sqlite3.connect(os.path.join(filled, "journal.sqlite"))
        now = int(time.time())
        db.executemany("INSERT INTO delivered(identity, recipient, target, occurrence, message_id, user, at, run)"
                       " VALUES(?, ?, ?, 1, ?, 'joe', ?, ?)",
                       [(hashlib.sha256(b"bench %d" % i).hexdigest(), "joe@localhost", "Mailbox:joe",
                         "<%d@bench.test>" % i, now - i * 7 * 86400 // JOURNAL_ENTRIES, "run-%d" % i)
                        for i in range(JOURNAL_ENTRIES)])
        db.commit()
        db.close()
        sites = {}
        for label, value in (("postvane POP3D, journal off", "NO"), ("postvane POP3D, journal on", "YES")):
            site = benchsite.Postvane(POSTVANE, self.dir("journal-" + value), extra="JOURNAL = %s\n" % value)

            def reset(site=site, value=value):
                site.reset()
                journal = os.path.join(site.spool(), "postvane-journal")
                shutil.rmtree(journal, ignore_errors=True)
                if value == "YES":
                    shutil.copytree(filled, journal)
                with open(warm, "rb") as f:
                    subprocess.run(site.stdin_argv(), stdin=f, env=site.env, check=True)
            sites[label] = (site, reset)
        t.section("1c. the journal: 4 KB message, with syncs, a message of its own per run, into a journal of "
                  "%d entries (ms per message)" % JOURNAL_ENTRIES)
        cases = {label: self.timed(site.stdin_argv(), reset, SMALL_RUNS, 1e-3, stdin=pattern, env=site.env)
                 for label, (site, reset) in sites.items()}
        samples = interleaved(REPEATS, cases)
        off = samples["postvane POP3D, journal off"].median
        for name, s in samples.items():
            t.add(name, s.median, "ms", s.spread, "%.3fx journal off" % ratio(s.median, off))
        t.target("4 KB with syncs: journal on / journal off",
                 ratio(samples["postvane POP3D, journal on"].median, off), 1.10)

    # ---------------------------------------------------------------- 2. large message
    def large_message(self):
        t = self.table
        big = os.path.join(self.tmp, "big.msg")
        benchsite.message(big, 64 << 20)
        mb = os.path.getsize(big) / 1e6
        pv = benchsite.Postvane(POSTVANE, self.dir("big-pop3d"))
        pm = benchsite.Procmail(self.procmail, self.dir("big-procmail")) if self.procmail else None
        md = benchsite.Maildrop(self.maildrop, self.dir("big-maildrop")) if self.maildrop else None
        copy = os.path.join(self.tmp, "cat.out")
        for label, no_sync in VARIANTS:
            t.section("2. 64 MB message into one mbox, %s (MB/s)%s" % (
                label, "" if no_sync else "; \"cat\" is the C floor's copy with one fsync"))
            cases = {}
            cases[STDIN] = self.timed(pv.stdin_argv(), pv.reset, stdin=big, env=pv.env, no_sync=no_sync)
            cases[STDIN_PIPE] = self.timed(pv.stdin_argv(), pv.reset, stdin=big, env=pv.env, no_sync=no_sync,
                                           pipe=True)
            cases[FILE_ARG] = self.timed(pv.argv(big), pv.reset, env=pv.env, no_sync=no_sync)
            if pm:
                env = self.peer_env(pm.env, no_sync)
                cases["procmail"] = self.timed(pm.argv(), pm.reset, stdin=big, env=env, no_sync=no_sync)
            if md:
                env = self.peer_env(md.env, no_sync)
                cases["maildrop"] = self.timed(md.argv(), md.reset, stdin=big, env=env, no_sync=no_sync)
            if no_sync:
                cases["cat into a file"] = self.timed(["cat", big], lambda: benchsite.remove(copy),
                                                      stdout=copy, no_sync=no_sync)
                cases["cat from a pipe into a file"] = self.timed(["cat"], lambda: benchsite.remove(copy),
                                                                  stdin=big, stdout=copy, no_sync=no_sync,
                                                                  pipe=True)
            else:
                # Synced as postvane syncs its mailbox: the C floor's copy
                # (read, write, one fsync) stands in for cat.
                cases["cat into a file"] = self.timed([self.floor, big, copy, "sync"],
                                                      lambda: benchsite.remove(copy))
            samples = interleaved(BIG_REPEATS, cases)
            rate = {name: mb / s.median for name, s in samples.items()}
            for name, s in samples.items():
                notes = ["%.2fx cat" % ratio(rate[name], rate["cat into a file"])]
                if not name.startswith("postvane") and not name.startswith("cat "):
                    notes.append("postvane stdin = %.2fx this" % ratio(rate[STDIN], rate[name]))
                t.add(name, rate[name], "MB/s", s.spread, "; ".join(notes))
            if pm and not no_sync:
                t.target("64 MB with syncs, stdin: postvane / procmail throughput",
                         ratio(rate[STDIN], rate["procmail"]), 4.0, at_most=False)
            if no_sync:
                t.target("64 MB no syncs, stdin: postvane / cat throughput",
                         ratio(rate[STDIN], rate["cat into a file"]), 0.85, at_most=False)
                # From a pipe the message is written twice (its file in
                # SPOOLDIR without a name, then the mailbox): no target, the
                # ratio to cat reading the same pipe is shown.
                t.note("64 MB no syncs, stdin from a pipe: postvane / cat from the pipe: %.2f" % ratio(
                    rate[STDIN_PIPE], rate["cat from a pipe into a file"]))
            pv.reset()
        benchsite.remove(copy)
        benchsite.remove(big)

    # ---------------------------------------------------------------- 3. translation
    def translation(self):
        t = self.table
        src = os.path.join(self.tmp, "cp866.msg")
        benchsite.message(src, 256 << 20, line=benchsite.CP866_LINE)
        mb = os.path.getsize(src) / 1e6
        pv = benchsite.Postvane(POSTVANE, self.dir("xlat"), rules=benchsite.xlat_rules())
        out = os.path.join(self.tmp, "xlat.out")
        t.section("3. 256 MB of code page 866 into KOI8-R (MB/s)")
        cases = {}
        xlat = "postvane XLAT ALT-KOI into POP3D, stdin -t, no syncs"
        cases[xlat] = self.timed(pv.stdin_argv(), pv.reset, stdin=src, env=pv.env, no_sync=True)
        cases["postvane XLAT ALT-KOI into POP3D, stdin -t, with syncs"] = self.timed(
            pv.stdin_argv(), pv.reset, stdin=src, env=pv.env)
        cases["postvane XLAT ALT-KOI into POP3D, file argument, no syncs"] = self.timed(
            pv.argv(src), pv.reset, env=pv.env, no_sync=True)
        if self.iconv:
            cases["iconv -f CP866 -t KOI8-R"] = self.timed(
                [self.iconv, "-f", "CP866", "-t", "KOI8-R", src], lambda: benchsite.remove(out),
                stdout=out, no_sync=True)
        cases["C lookup loop, 64 KiB blocks, file to file"] = self.timed(
            [self.lookup, src, out], lambda: benchsite.remove(out), no_sync=True)
        samples = interleaved(BIG_REPEATS, cases)
        rate = {name: mb / s.median for name, s in samples.items()}
        loop = rate["C lookup loop, 64 KiB blocks, file to file"]
        for name, s in samples.items():
            notes = ["%.2fx lookup loop" % ratio(rate[name], loop)]
            if self.iconv:
                notes.append("%.2fx iconv" % ratio(rate[name], rate["iconv -f CP866 -t KOI8-R"]))
            t.add(name, rate[name], "MB/s", s.spread, "; ".join(notes))
        if self.iconv:
            t.target("translation end to end, stdin, no syncs: postvane / iconv throughput",
                     ratio(rate[xlat], rate["iconv -f CP866 -t KOI8-R"]), 6.0, at_most=False)
        t.target("translation end to end, stdin, no syncs: postvane / lookup loop file to file",
                 ratio(rate[xlat], loop), 1.0, at_most=False)
        pv.reset()
        benchsite.remove(out)
        benchsite.remove(src)

    # ---------------------------------------------------------------- 4. growth
    def growth(self):
        t = self.table
        small = os.path.join(self.tmp, "small.msg")
        t.section("4a. routing file growth: rules before the matching one, 4 KB, no syncs (ms)")
        cases = {}
        sites = {}
        for n in (0, 10, 100, 1000):
            site = benchsite.Postvane(POSTVANE, self.dir("rules-%d" % n), rules=benchsite.skipped_rules(n))
            sites[n] = site
            cases[n] = self.timed(site.stdin_argv(), site.reset, max(2, SMALL_RUNS // 2), 1e-3,
                                  stdin=small, env=site.env, no_sync=True)
        samples = interleaved(REPEATS, cases)
        base = samples[0].median
        for n, s in samples.items():
            note = "" if n == 0 else "%.2f us per rule line" % ((s.median - base) * 1000.0 / n)
            t.add("%d rules before the matching one" % n, s.median, "ms", s.spread, note)

        t.section("4k. HEADER rules before the matching one, 4 KB, no syncs (ms)")
        cases = {}
        long_subject = os.path.join(self.tmp, "long-subject.msg")
        benchsite.long_subject_message(long_subject, 60000)
        for n in (0, 1000):
            site = benchsite.Postvane(POSTVANE, self.dir("header-rules-%d" % n), rules=benchsite.header_rules(n))
            cases[n] = self.timed(site.stdin_argv(), site.reset, max(2, SMALL_RUNS // 2), 1e-3,
                                  stdin=small, env=site.env, no_sync=True)
            if n == 1000:
                # The field every rule tests is 60 KB long: what a rule costs
                # must not grow with it beyond the match itself.
                cases["long"] = self.timed(site.stdin_argv(), site.reset, max(2, SMALL_RUNS // 5), 1e-3,
                                           stdin=long_subject, env=site.env, no_sync=True)
        # The same thousand rules with patterns that are no plain text, which
        # PCRE2 compiles: what a site of real regular expressions pays.
        site = benchsite.Postvane(POSTVANE, self.dir("regex-rules-1000"),
                                  rules=benchsite.header_rules(1000, regex=True))
        cases["regex"] = self.timed(site.stdin_argv(), site.reset, max(2, SMALL_RUNS // 2), 1e-3,
                                    stdin=small, env=site.env, no_sync=True)
        # The same thousand rules with a SIZE condition that does not hold in
        # place of the HEADER line: what the rules cost without the patterns.
        site = benchsite.Postvane(POSTVANE, self.dir("size-rules-1000"), rules=benchsite.header_rules(1000, size=True))
        cases["size"] = self.timed(site.stdin_argv(), site.reset, max(2, SMALL_RUNS // 2), 1e-3,
                                   stdin=small, env=site.env, no_sync=True)
        samples = interleaved(REPEATS, cases)
        base = samples[0].median
        for n, s in samples.items():
            if n in ("size", "regex"):
                label = {"size": "1000 rules, SIZE in place of HEADER",
                         "regex": "1000 HEADER rules, patterns PCRE2 compiles"}[n]
                t.add(label, s.median, "ms", s.spread,
                      "%.2fx no HEADER rules; %.2f us per rule" % (ratio(s.median, base),
                                                                  (s.median - base) * 1000.0 / 1000))
                continue
            if n == "long":
                t.add("1000 HEADER rules, a 60 KB Subject", s.median, "ms", s.spread,
                      "%.2f us per rule" % ((s.median - base) * 1000.0 / 1000))
                continue
            note = "" if n == 0 else "%.2fx no HEADER rules; %.2f us per rule" % (
                ratio(s.median, base), (s.median - base) * 1000.0 / n)
            t.add("%d HEADER rules" % n, s.median, "ms", s.spread, note)
        # A pattern is compiled at most once per run (a plain text only for a
        # field beyond ASCII), and matched once per message.
        t.target("4k. 1,000 HEADER rules against a 4 KB message / a site without them",
                 ratio(samples[1000].median, base), 2.0)

        t.section("4b. recipients with -t, one delivery each, 4 KB, no syncs (ms per message)")
        users = ["u%d" % i for i in range(100)]
        site = benchsite.Postvane(POSTVANE, self.dir("recipients"), users=users,
                                  rules=benchsite.recipient_rules())
        cases = {}
        for n in (1, 10, 100):
            options = []
            for u in users[:n]:
                options += ["-t", u + "@localhost"]
            runs = max(2, SMALL_RUNS // (2 * n))
            cases[n] = self.timed(site.stdin_argv(*options), site.reset, runs, 1e-3, stdin=small,
                                  env=site.env, no_sync=True)
        samples = interleaved(REPEATS, cases)
        base = samples[1].median
        for n, s in samples.items():
            note = "" if n == 1 else "%.3f ms per further recipient" % ((s.median - base) / (n - 1))
            t.add("%d recipient%s" % (n, "" if n == 1 else "s"), s.median, "ms", s.spread, note)
        site.reset()

        t.section("4c. peak resident memory of one postvane delivery (getrusage of the child)")
        sizes = [("4 KB", 4096, False), ("64 MB", 64 << 20, False)]
        if GIGABYTE:
            sizes.append(("1 GB (sparse input file)", 1 << 30, True))
        site = benchsite.Postvane(POSTVANE, self.dir("memory"))
        rss = {}
        for name, size, sparse in sizes:
            msg = os.path.join(self.tmp, "rss.msg")
            benchsite.message(msg, size, sparse=sparse)
            site.reset()
            report = self.runner.run(site.argv(msg), env=site.env, no_sync=True)
            rss[name] = report["maxrss_kb"] / 1024.0
            site.reset()
            benchsite.remove(msg)
        first = rss["4 KB"]
        for name, value in rss.items():
            t.add(name, value, "MB", None, "%.2fx the 4 KB run" % ratio(value, first))
        if GIGABYTE:
            t.target("peak memory 1 GB / 4 KB", ratio(rss["1 GB (sparse input file)"], first), 2.0)

    # ---------------------------------------------------------------- 4d. what fills up
    def growth_rows(self, title, cases, base, target=None):
        """Interleaved per-delivery times of cases {name: case}; each row is
        a ratio to the case named base, measured in the same rounds."""
        t = self.table
        t.section(title)
        samples = interleaved(REPEATS, cases)
        first = samples[base].median
        for name, s in samples.items():
            t.add(name, s.median, "ms", s.spread, "" if name == base else "%.2fx %s" % (
                ratio(s.median, first), base))
        if target:
            name, limit = target
            t.target("%s: %s / %s" % (title.split(",")[0], name, base),
                     ratio(samples[name].median, first), limit)
        return samples

    def delivery_case(self, site, reset, small, runs=None, options=()):
        return self.timed(site.stdin_argv(*options), reset, runs or GROWTH_RUNS, 1e-3, stdin=small,
                          env=site.env, no_sync=True)

    def fill_growth(self):
        """Per-delivery time as mailboxes, spools and lists fill up, each a
        ratio to the empty case of the same rounds (4 KB from standard input,
        no syncs: a sync costs the same whatever the directory holds)."""
        small = os.path.join(self.tmp, "small.msg")
        sizes = [n for n in (0, 1000, 10000, 100000) if n <= GROWTH_MAX]
        layouts = ["WEASEL", "OS2POPS"]
        if self.knows_layout("MAILDIR", small):
            layouts.append("MAILDIR")
        for layout in layouts:
            cases = {}
            for n in sizes:
                site = benchsite.Postvane(POSTVANE, self.dir("fill-%s-%d" % (layout, n)), pop3type=layout)
                # A Maildir's messages wait in new/ until a reader takes them.
                box = os.path.join(site.mailbox(), "new") if layout == "MAILDIR" else site.mailbox()
                if layout == "MAILDIR":
                    benchsite.empty_maildir(site.mailbox())
                keep = benchsite.fill_directory(box, n, ".MSG" if layout != "MAILDIR" else ".bench")

                def reset(site=site, box=box, keep=keep):
                    benchsite.remove_except(box, keep)
                    site.reset_log()
                cases["%d files in the mailbox" % n] = self.delivery_case(site, reset, small)
            self.growth_rows("4d. a %s mailbox directory that holds files already, 4 KB, no syncs "
                             "(ms per delivery)" % layout, cases, "0 files in the mailbox",
                             ("%d files in the mailbox" % sizes[-1], 1.2))
            # The filled directories stay until the bench's end: deleting
            # their files here would slow every file the rows after them make
            # (see benchsite.empty_directory).

        cases = {}
        big = min(10000, GROWTH_MAX)
        for n in (0, big):
            root = self.dir("fill-spool2-%d" % n)
            queue = os.path.join(root, "q")
            site = benchsite.Postvane(POSTVANE, root, rules="FROM = *\nTO = *\nACTION = SPOOL2\n"
                                      "TARGET = %s\n" % queue)
            keep = benchsite.fill_directory(queue, n, ".MSG")
            index = b"".join(b"bench@remote.test joe@localhost %s/%s\r\n" % (queue.encode(), k.encode())
                             for k in sorted(keep))
            keep.add("INDEX.LST")

            def reset(site=site, queue=queue, keep=keep, index=index):
                benchsite.remove_except(queue, keep)
                with open(os.path.join(queue, "INDEX.LST"), "wb") as f:
                    f.write(index)
                site.reset_log()
            cases["SPOOL2 directory of %d files" % n] = self.delivery_case(site, reset, small)
        self.growth_rows("4e. a SPOOL2 directory that holds files already, 4 KB, no syncs (ms per delivery)",
                         cases, "SPOOL2 directory of 0 files", ("SPOOL2 directory of %d files" % big, 1.2))

        cases = {}
        for n in (0, big):
            site = benchsite.Postvane(POSTVANE, self.dir("fill-spooldir-%d" % n))
            keep = benchsite.fill_directory(site.spool(), n)

            def reset(site=site, keep=keep):
                benchsite.remove_except(site.spool(), keep)
                benchsite.seed(site.mailbox())
                site.reset_log()
            cases["SPOOLDIR holding %d kept captures" % n] = self.delivery_case(site, reset, small)
        self.growth_rows("4f. SPOOLDIR that holds the captures of earlier failed runs, 4 KB into POP3D, "
                         "no syncs (ms per delivery)", cases, "SPOOLDIR holding 0 kept captures",
                         ("SPOOLDIR holding %d kept captures" % big, 1.2))

        if GIGABYTE:
            cases = {}
            for name, size in (("POP3D mailbox of one message", 0), ("POP3D mailbox of 1 GB (sparse)", 1 << 30)):
                site = benchsite.Postvane(POSTVANE, self.dir("fill-pop3d-%d" % size))

                def reset(site=site, size=size):
                    benchsite.seed(site.mailbox())
                    if size:
                        os.truncate(site.mailbox(), size)
                    site.reset_log()
                cases[name] = self.delivery_case(site, reset, small)
            self.growth_rows("4g. a large POP3D mailbox (a sparse file: the same opening; seek and append), "
                             "4 KB, no syncs (ms per delivery)", cases, "POP3D mailbox of one message",
                             ("POP3D mailbox of 1 GB (sparse)", 1.2))
            for size in (0, 1 << 30):
                shutil.rmtree(self.dir("fill-pop3d-%d" % size), ignore_errors=True)

        cases = {}
        for n in (1, 10000):
            users = ["joe"] + ["user%d" % i for i in range(n - 1)]
            site = benchsite.Postvane(POSTVANE, self.dir("fill-users-%d" % n), users=users,
                                      rules=benchsite.recipient_rules())

            def reset(site=site):
                benchsite.seed(site.mailbox())
                site.reset_log()
            cases["USERS list of %d name%s" % (n, "" if n == 1 else "s")] = self.delivery_case(site, reset, small)
        self.growth_rows("4h. a long USERS list, 4 KB to joe@localhost, no syncs (ms per delivery)", cases,
                         "USERS list of 1 name")

        if self.knows_layout("MBOX", small):
            cases = {}
            for n in (0, big):
                site = benchsite.Postvane(POSTVANE, self.dir("fill-mbox-%d" % n), pop3type="MBOX")
                keep = benchsite.fill_directory(site.maildir, n)
                keep.add("joe")

                def reset(site=site, keep=keep):
                    benchsite.remove_except(site.maildir, keep)
                    benchsite.seed(site.mailbox())
                    site.reset_log()
                cases["MAILDIR holding %d other mailboxes" % n] = self.delivery_case(site, reset, small)
            self.growth_rows("4i. MBOX: a MAILDIR holding the mailboxes of many users, 4 KB, no syncs "
                             "(ms per delivery)", cases, "MAILDIR holding 0 other mailboxes",
                             ("MAILDIR holding %d other mailboxes" % big, 1.2))

        cases = {}
        users = ["u%d" % i for i in range(100)]
        for recipients, rules in ((1, 0), (100, 0), (100, 1000)):
            site = benchsite.Postvane(POSTVANE, self.dir("fill-rules-%d" % rules),
                                      rules=benchsite.skipped_rules(rules))
            options = []
            for u in users[:recipients]:
                options += ["-t", u + "@localhost"]

            def reset(site=site):
                benchsite.seed(site.mailbox())
                site.reset_log()
            cases["%d recipient%s, %d rules before the matching one" % (
                recipients, "" if recipients == 1 else "s", rules)] = self.delivery_case(
                    site, reset, small, runs=max(2, GROWTH_RUNS // 10) if recipients > 1 else None,
                    options=options)
        samples = self.growth_rows("4j. many recipients against many rules, 4 KB, no syncs (ms per message)",
                                   cases, "1 recipient, 0 rules before the matching one")
        base, hundred, most = [s.median for s in samples.values()]
        self.table.note("4j: %.2f us per recipient and rule line (100 recipients x 1,000 rules more)"
                        % ((most - hundred) * 1000.0 / (100 * 1000)))
        # The routing file is read once per run: a rule line costs its walk
        # only, not its reading, in each recipient's rule run.
        self.table.target("4j. 100 recipients against 1,000 rules / the same 100 against one rule",
                          ratio(most, hundred), 1.3)

    # ---------------------------------------------------------------- 7. mbox and Maildir
    def knows_layout(self, pop3type, small):
        site = benchsite.Postvane(POSTVANE, self.dir("probe-%s" % pop3type), pop3type=pop3type)
        site.reset()
        report = self.runner.run(site.stdin_argv(), stdin=small, env=site.env, no_sync=True)
        return report["exit0"] == 1

    def mbox_maildir(self):
        t = self.table
        small = os.path.join(self.tmp, "small.msg")
        pv = {"POP3D": benchsite.Postvane(POSTVANE, self.dir("layout-pop3d"))}
        for layout in ("MBOX", "MAILDIR"):
            if self.knows_layout(layout, small):
                pv[layout] = benchsite.Postvane(POSTVANE, self.dir("layout-" + layout.lower()),
                                                pop3type=layout)
            else:
                t.note("7: this postvane does not deliver with POP3TYPE = %s: its rows were skipped" % layout)
        peers = {}
        if self.procmail:
            peers["procmail into an mbox"] = benchsite.Procmail(self.procmail, self.dir("layout-pm-mbox"))
            peers["procmail into a Maildir"] = benchsite.ProcmailMaildir(self.procmail,
                                                                          self.dir("layout-pm-maildir"))
        if self.maildrop:
            peers["maildrop into an mbox"] = benchsite.Maildrop(self.maildrop, self.dir("layout-md-mbox"))
            peers["maildrop into a Maildir"] = benchsite.MaildropMaildir(self.maildrop,
                                                                          self.dir("layout-md-maildir"))
        for label, no_sync in VARIANTS:
            t.section("7. mbox and Maildir, 4 KB from standard input, %s (ms per message)" % label)
            cases = {}
            for layout, site in pv.items():
                cases["postvane %s, stdin -t" % layout] = self.timed(
                    site.stdin_argv(), site.reset, SMALL_RUNS, 1e-3, stdin=small, env=site.env,
                    no_sync=no_sync)
            for name, peer in peers.items():
                env = self.peer_env(peer.env, no_sync)
                cases[name] = self.timed(peer.argv(), peer.reset, SMALL_RUNS, 1e-3, stdin=small, env=env,
                                         no_sync=no_sync)
            # Rotating order after a round not counted, and the ratios taken
            # within each round: a slow stretch of the machine (or of the
            # disk's flushing) hits both sides of a ratio alike.
            samples = interleaved(max(REPEATS, 9), cases, rotate=True, warmup=True)
            pop3d_sample = samples["postvane POP3D, stdin -t"]
            pop3d = pop3d_sample.median
            for name, s in samples.items():
                note = "%.2fx postvane POP3D" % paired_ratio(s, pop3d_sample)
                if "into a Maildir" in name:
                    note += "; syncs the file, not new/ (postvane MAILDIR syncs both)"
                t.add(name, s.median, "ms", s.spread, note)
            for layout, kind in (("MBOX", "mbox"), ("MAILDIR", "Maildir")):
                name = "postvane %s, stdin -t" % layout
                if name not in samples:
                    continue
                own = samples[name]
                t.target("%s %s: postvane %s / postvane POP3D" % (kind, label, layout),
                         paired_ratio(own, pop3d_sample), 1.1)
                for peer in ("procmail", "maildrop"):
                    other = "%s into %s %s" % (peer, "an" if kind == "mbox" else "a", kind)
                    if other in samples:
                        limit = MAILDIR_LIMITS[peer] if kind == "Maildir" and not no_sync else 1.0
                        t.target("%s %s: postvane %s / %s" % (kind, label, layout, peer),
                                 paired_ratio(own, samples[other]), limit)

    # ---------------------------------------------------------------- 5. concurrency
    def concurrency(self):
        t = self.table
        small = os.path.join(self.tmp, "small.msg")
        pv = benchsite.Postvane(POSTVANE, self.dir("concurrent"))
        pm = benchsite.Procmail(self.procmail, self.dir("concurrent-procmail")) if self.procmail else None
        for workers in CONCURRENCY:
            t.section("5. %d processes x %d messages into one POP3D mbox, with syncs"
                      % (workers, CONC_MESSAGES))
            exhausted = [0]
            stored = [0]

            def postvane_case():
                pv.reset()
                report = self.runner.run(pv.stdin_argv(), count=CONC_MESSAGES, workers=workers,
                                         stdin=small, env=pv.env)
                exhausted[0] += report["exit3"]
                stored[0] = benchsite.count_from_lines(pv.mailbox())
                return report["runs"] / report["seconds"]

            cases = {"postvane": postvane_case}
            if pm:
                def procmail_case():
                    pm.reset()
                    report = self.runner.run(pm.argv(), count=CONC_MESSAGES, workers=workers,
                                             stdin=small, env=pm.env)
                    return report["runs"] / report["seconds"]
                cases["procmail, fcntl locking only"] = procmail_case
            samples = interleaved(CONC_REPEATS, cases)
            expected = workers * CONC_MESSAGES + 1  # and the seed message
            for name, s in samples.items():
                if name == "postvane":
                    note = "%d of %d runs ended with exit 3; %d of %d messages in the mbox" % (
                        exhausted[0], workers * CONC_MESSAGES * CONC_REPEATS, stored[0], expected)
                else:
                    note = "postvane = %.2fx this" % ratio(samples["postvane"].median, s.median)
                t.add(name, s.median, "msg/s", s.spread, note)
            t.target("%d-way: runs ending in exit 3 (Cannot open file (7))" % workers,
                     float(exhausted[0]), 0.0)
            if stored[0] != expected:
                t.note("ERROR: %d-way postvane run stored %d of %d messages" % (workers, stored[0], expected))
            if pm:
                t.target("%d-way: postvane / procmail msg/s" % workers,
                         ratio(samples["postvane"].median,
                               samples["procmail, fcntl locking only"].median), 1.2, at_most=False)
            pv.reset()
        t.note("5: postvane lets the other writers have the mailbox once a message is in it whole and syncs "
               "after that (the tail record says its writer is alive); procmail syncs while it holds its lock")
        self.dot_locking()

    def dot_locking(self):
        """The peers with their default dot-locking, which sleeps seconds
        between attempts: a few messages per process only."""
        if not (self.procmail or self.maildrop):
            return
        if DOTLOCK_MESSAGES <= 0:
            self.table.note("peers with dot-locking not measured (minutes): BENCH_DOTLOCK_MESSAGES=5 "
                            "make bench adds them")
            return
        t = self.table
        small = os.path.join(self.tmp, "small.msg")
        workers = DOTLOCK_WORKERS
        t.section("5b. %d processes x %d messages, peers with their default dot-locking, with syncs"
                  % (workers, DOTLOCK_MESSAGES))
        peers = []
        if self.procmail:
            peers.append(("procmail, recipe with a lock file (:0:)",
                          benchsite.Procmail(self.procmail, self.dir("dotlock-procmail"), dot_lock=True)))
        if self.maildrop:
            peers.append(("maildrop, default locking",
                          benchsite.Maildrop(self.maildrop, self.dir("dotlock-maildrop"))))
        for name, peer in peers:
            peer.reset()
            report = self.runner.run(peer.argv(), count=DOTLOCK_MESSAGES, workers=workers,
                                     stdin=small, env=peer.env)
            t.add(name, report["runs"] / report["seconds"], "msg/s", None,
                  "%d of %d runs failed" % (report["runs"] - report["exit0"], report["runs"]))
            peer.reset()

    # ---------------------------------------------------------------- 6. micro-benchmarks
    def micro(self):
        if not os.path.exists(MICRO):
            self.table.note("micro-benchmarks not built: apt-get install libbenchmark-dev, then "
                            "make bench again (CMake finds it on the next configure)")
            return None
        out = os.path.join(self.tmp, "micro.json")
        console = subprocess.run([MICRO, "--benchmark_format=console", "--benchmark_out=" + out,
                                  "--benchmark_out_format=json"], cwd=self.tmp,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True)
        with open(out) as f:
            results = json.load(f)["benchmarks"]
        t = self.table
        t.section("6. micro-benchmarks, Google Benchmark (the full output follows the table)")
        speed = {b["name"]: b["bytes_per_second"] for b in results if "bytes_per_second" in b}
        bare = speed.get("BM_BareLookupLoop")
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
        for b in results:
            name = b["name"]
            if name in speed:
                note = ""
                if bare and name in ("BM_TranslateBytes", "BM_BareLookupLoop"):
                    note = "%.2fx bare lookup loop" % ratio(speed[name], bare)
                t.add(name, speed[name] / 1e6, "MB/s", None, note)
            else:
                note = ""
                if "items_per_second" in b:
                    note = "%.0f ns per address" % (1e9 / b["items_per_second"])
                t.add(name, b["real_time"] * scale.get(b["time_unit"], 1.0), "us", None, note)
        if bare and "BM_TranslateBytes" in speed:
            t.target("translation function: TranslateBytes time / bare loop time",
                     ratio(bare, speed["BM_TranslateBytes"]), 1.25)
        return console.stdout.decode()


FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_TOPDIR_FL = 0x00020000


def spread_directories(path):
    """Marks the bench's directory as the top of directory trees for the
    ext2/3/4 inode allocator (chattr +T): each directory made in it, a site
    or a peer's home, gets a block group of its own, away from the groups of
    the temporary directories where other programs (a test suite, say) make
    and delete files, and from each other. Without it every site lands
    beside the rest of /tmp, and on a file system without a journal a file
    made there after deletions nearby pays for each inode freed in the last
    minute (see sites.empty_directory). True when the mark is set."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return False
    try:
        flags = bytearray(8)
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, flags)
        value = int.from_bytes(flags[:4], sys.byteorder) | FS_TOPDIR_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, value.to_bytes(4, sys.byteorder) + bytes(4))
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def without_journal(path):
    """Whether path is on an ext4 without a journal (no jbd2 entry for its
    device)."""
    dev = os.stat(path).st_dev
    try:
        with open("/sys/dev/block/%d:%d/uevent" % (os.major(dev), os.minor(dev))) as f:
            name = [l.split("=", 1)[1].strip() for l in f if l.startswith("DEVNAME=")][0]
        with open("/proc/mounts") as f:
            ext4 = any(l.split()[0].endswith("/" + name) and l.split()[2] == "ext4" for l in f)
    except (OSError, IndexError):
        return False
    return ext4 and not os.path.exists("/proc/fs/jbd2/%s-8" % name)


def main():
    global POSTVANE
    if not os.path.exists(POSTVANE):
        sys.exit("build first: make")
    table = Table()
    tmp = tempfile.mkdtemp(prefix="postvane-bench-", dir=os.environ.get("BENCH_DIR"))
    if not spread_directories(tmp):
        table.note("the bench's directory %s could not be marked as a top of directory trees (chattr +T): "
                   "its sites share the block groups of the rest of the file system" % tmp)
    if without_journal(tmp):
        table.note("the file system of %s has no journal: a file made soon after many deletions in its block "
                   "group pays for each inode freed in the last minute (the rows that make a file per "
                   "message feel it most); the bench moves its files aside instead of deleting them, and runs "
                   "soon after a large deletion (another bench's end, a test suite) are slower" % tmp)
    benchsite.PARKING[0] = os.path.join(tmp, "parked")
    os.makedirs(benchsite.PARKING[0])
    micro_output = None
    try:
        # Measured as installed: a copy, like the peers' packaged binaries. The
        # file the linker has just written starts measurably slower (its page
        # cache is laid out in small pieces), which would flatter every ratio
        # against a postvane figure.
        installed = os.path.join(tmp, "bin", "postvane")
        os.makedirs(os.path.dirname(installed))
        shutil.copy2(POSTVANE, installed)
        POSTVANE = installed
        bench = Bench(tmp, table)
        for part in PARTS:
            if not ONLY or part in ONLY:
                getattr(bench, part)()
        if RUN_MICRO and not ONLY:
            micro_output = bench.micro()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for name in bench.missing:
        if name == "eatmydata":
            if not bench.runner.can_skip_syncs:
                table.note("eatmydata is not installed (apt-get install eatmydata) and the seccomp "
                           "filter is missing: the \"no syncs\" rows of the peers sync")
        else:
            table.note("%s is not installed (apt-get install %s): its rows were skipped"
                       % (name, INSTALL[name]))
    if bench.runner.can_skip_syncs:
        table.note("\"no syncs\": every program runs under a seccomp filter that turns its sync calls "
                   "into no-ops (bench/runner -s), and nothing else: no row adds libeatmydata on top.")
    else:
        table.note("WARNING: the seccomp filter could not be installed here: in the \"no syncs\" "
                   "rows only the dynamically linked peers (libeatmydata) skipped their syncs")
    table.note("\"with syncs\": the C floor and the 64 MB copy standing in for cat fsync their file "
               "once, as postvane syncs a POP3D mailbox.")
    table.print()
    if micro_output:
        print()
        print(micro_output)


if __name__ == "__main__":
    main()
