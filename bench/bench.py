#!/usr/bin/env python3
"""Side-by-side measurements of postvane against its peers and the physical
floor, in one run on one machine. Absolute times on a shared machine are
noise; the ratios are what matter. Prints medians, spread and ratios."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD", os.path.join(ROOT, "build"))
POSTVANE = os.path.join(BUILD, "postvane")
REPEATS = int(os.environ.get("BENCH_REPEATS", "7"))
SMALL_RUNS = int(os.environ.get("BENCH_SMALL_RUNS", "200"))

rows = []


def have(cmd):
    return shutil.which(cmd) is not None


def timed(argv_list, env=None, cwd=None, stdin_file=None):
    """Runs the commands one after another; returns the seconds taken."""
    start = time.perf_counter()
    for argv in argv_list:
        stdin = open(stdin_file, "rb") if stdin_file else subprocess.DEVNULL
        r = subprocess.run(argv, env=env, cwd=cwd, stdin=stdin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if stdin_file:
            stdin.close()
        if r.returncode not in (0, 2):
            raise RuntimeError("failed: %s (%d)" % (" ".join(argv), r.returncode))
    return time.perf_counter() - start


def measure(name, prepare, run, per=1.0, unit="ms"):
    samples = []
    for _ in range(REPEATS):
        prepare()
        samples.append(run() / per)
    med = statistics.median(samples)
    spread = (max(samples) - min(samples)) / med * 100 if med else 0
    rows.append((name, med, spread, unit))
    return med


def site(tmp, sync):
    os.makedirs(os.path.join(tmp, "mail"), exist_ok=True)
    os.makedirs(os.path.join(tmp, "spool"), exist_ok=True)
    with open(os.path.join(tmp, "POSTVANE.CFG"), "w") as f:
        f.write("MAILDIR = %s/mail/\nSPOOLDIR = %s/spool/\nUSERS = joe\nCONFIGFILE = %s/POSTVAN2.CFG\n"
                % (tmp, tmp, tmp))
    with open(os.path.join(tmp, "POSTVAN2.CFG"), "w") as f:
        f.write("CONFIG = Main\nFROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ETC": tmp, "TZ": "UTC",
           "POSTVANE_SEMDIR": os.path.join(tmp, "sem"), "POSTVANE_DRIVE_C": tmp, "HOME": tmp}
    return env


def message(path, size):
    header = b"From: bench@remote.test\r\nTo: joe@localhost\r\nSubject: bench\r\n\r\n"
    line = b"The quick brown fox jumps over the lazy dog 0123456789.\r\n"
    with open(path, "wb") as f:
        f.write(header)
        left = size - len(header)
        block = line * (65536 // len(line))
        while left > 0:
            chunk = block[:left]
            f.write(chunk)
            left -= len(chunk)


def main():
    if not os.path.exists(POSTVANE):
        sys.exit("build first: make")
    tmp = tempfile.mkdtemp(prefix="postvane-bench-")
    try:
        floor = os.path.join(tmp, "floor")
        subprocess.run(["gcc", "-O2", "-static", "-o", floor, os.path.join(ROOT, "bench", "floor.c")],
                       check=True)
        env = site(tmp, True)
        small = os.path.join(tmp, "small.msg")
        message(small, 4096)
        mbox = os.path.join(tmp, "mail", "joe")
        eat = ["eatmydata"] if have("eatmydata") else None
        procmail = shutil.which("procmail")
        rc = os.path.join(tmp, "procmailrc")
        with open(rc, "w") as f:
            f.write("DEFAULT=%s/procmail.mbox\nLOCKFILE=\n:0\n%s/procmail.mbox\n" % (tmp, tmp))

        def reset():
            for p in (mbox, os.path.join(tmp, "procmail.mbox"), os.path.join(tmp, "floor.mbox")):
                if os.path.exists(p):
                    os.remove(p)

        variants = [("", [])]
        if eat:
            variants.append((" (eatmydata)", eat))
        for label, prefix in variants:
            pv = measure("4 KB message, postvane" + label, reset,
                         lambda: timed([prefix + [POSTVANE, "Main", small]] * SMALL_RUNS, env=env),
                         per=SMALL_RUNS / 1000.0)
            fl = measure("4 KB message, C floor with fsync" + label, reset,
                         lambda: timed([prefix + [floor, small, os.path.join(tmp, "floor.mbox"), "sync"]] * SMALL_RUNS),
                         per=SMALL_RUNS / 1000.0)
            rows.append(("  ratio postvane / C floor" + label, pv / fl, 0, "x"))
            if procmail:
                pm = measure("4 KB message, procmail" + label, reset,
                             lambda: timed([prefix + [procmail, "-m", rc]] * SMALL_RUNS, stdin_file=small),
                             per=SMALL_RUNS / 1000.0)
                rows.append(("  ratio postvane / procmail" + label, pv / pm, 0, "x"))

        big = os.path.join(tmp, "big.msg")
        message(big, 64 << 20)
        copy = os.path.join(tmp, "cat.out")

        def reset_big():
            reset()
            if os.path.exists(copy):
                os.remove(copy)

        for label, prefix in variants:
            t_pv = measure("64 MB message, postvane" + label, reset_big,
                           lambda: timed([prefix + [POSTVANE, "Main", big]], env=env), per=64.0, unit="MB/s")
            t_cat = measure("64 MB message, cat into a file" + label, reset_big,
                            lambda: timed([prefix + ["sh", "-c", "cat %s > %s" % (big, copy)]]), per=64.0,
                            unit="MB/s")
            rows.append(("  throughput postvane / cat" + label, t_cat / t_pv, 0, "x"))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print("%-48s %12s %8s" % ("measurement", "median", "spread"))
    for name, med, spread, unit in rows:
        if unit == "x":
            print("%-48s %11.2fx" % (name, med))
        elif unit == "ms":
            print("%-48s %9.3f ms %7.0f%%" % (name, med, spread))
        else:  # seconds per MB, shown as MB/s
            print("%-48s %7.1f MB/s %6.0f%%" % (name, 1.0 / med if med else 0, spread))
    if not shutil.which("procmail"):
        print("procmail is not installed (apt-get install procmail): its comparison was skipped")
    if not shutil.which("eatmydata"):
        print("eatmydata is not installed (apt-get install eatmydata): runs without syncs were skipped")


if __name__ == "__main__":
    main()
