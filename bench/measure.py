"""Timing through bench/runner (so that the cost of Python stays out of every
figure), medians and spread over repeated samples, and the one table that
`make bench` prints."""
import os
import statistics
import subprocess


class Runner:
    def __init__(self, path):
        self.path = path
        # Whether the seccomp filter of -s can be installed here (a container
        # may forbid it); without it -s is left out.
        self.can_skip_syncs = subprocess.run([path, "-s", "--", "true"], stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL).returncode == 0

    def run(self, argv, count=1, workers=1, stdin=None, stdout=None, no_sync=False, env=None,
            cwd=None, pipe=False):
        """Runs argv count times in each of workers processes; returns the
        runner's report as a dict (seconds, runs, exit0..exit3, other,
        maxrss_kb)."""
        cmd = [self.path, "-n", str(count), "-p", str(workers)]
        if stdin:
            cmd += ["-i", stdin]
        if pipe:
            cmd.append("-P")
        if stdout:
            cmd += ["-o", stdout]
        if no_sync and self.can_skip_syncs:
            cmd.append("-s")
        cmd.append("--")
        cmd += argv
        out = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, check=True).stdout
        report = {}
        for field in out.decode().split():
            key, value = field.split("=")
            report[key] = float(value) if key == "seconds" else int(value)
        return report


class Sample:
    """The samples of one measurement, in the unit the table shows."""

    def __init__(self, values):
        self.values = values

    @property
    def median(self):
        return statistics.median(self.values)

    @property
    def spread(self):
        """(max - min) / median, in per cent."""
        med = self.median
        if not med or len(self.values) < 2:
            return 0.0
        return (max(self.values) - min(self.values)) / med * 100.0


def interleaved(repeats, cases, rotate=False, warmup=False):
    """Runs every case once per round, round after round, so that a slow
    stretch of the machine hits all of them alike. cases: {name: callable
    returning one value}. Returns {name: Sample}; the i-th value of every
    sample comes from the same round. With rotate each round starts one case
    further on, so that no case always runs right after the same other one
    (whose writes the disk may still be flushing); with warmup one round runs
    first and is not counted (a server's first connection starts its
    processes)."""
    names = list(cases)
    values = {name: [] for name in names}
    if warmup:
        for name in names:
            cases[name]()
    for round_number in range(repeats):
        shift = round_number % len(names) if rotate and names else 0
        for name in names[shift:] + names[:shift]:
            values[name].append(cases[name]())
    return {name: Sample(v) for name, v in values.items()}


def paired_ratio(numerator, denominator):
    """The median over the rounds of numerator's value / denominator's value
    of the same round (two Samples from one interleaved() run): a slow round
    of the machine, which both rows share, cancels out of each ratio, and
    one slow sample of either row moves the median of the ratios no more
    than any other."""
    return statistics.median(a / b for a, b in zip(numerator.values, denominator.values))


class Table:
    FORMATS = {"ms": "%.3f ms", "MB/s": "%.1f MB/s", "msg/s": "%.0f msg/s", "MB": "%.1f MB",
               "us": "%.3f us", "x": "%.2fx",
               "calls": "%.0f"}

    def __init__(self):
        self.rows = []    # (section, name, text of the median, spread, note)
        self.targets = []  # (text, met)
        self.notes = []

    def section(self, title):
        self.rows.append((title, None, None, None, None))

    def add(self, name, value, unit, spread=None, note=""):
        text = self.FORMATS.get(unit, "%s " + unit) % value
        self.rows.append((None, name, text, spread, note))

    def target(self, text, value, limit, at_most=True):
        if value is None:
            self.targets.append(("%s: not measured" % text, None))
            return
        met = value <= limit if at_most else value >= limit
        self.targets.append(("%s: %.2f (%s %.2f)" % (text, value, "<=" if at_most else ">=", limit),
                             met))

    def note(self, text):
        self.notes.append(text)

    def print(self):
        width = max([len(r[1]) for r in self.rows if r[1]] + [20])
        print()
        print("%-*s %14s %7s  %s" % (width, "measurement", "median", "spread", "ratio"))
        for section, name, text, spread, note in self.rows:
            if section:
                print("-- " + section)
                continue
            spread_text = "" if spread is None else "%6.0f%%" % spread
            print("%-*s %14s %7s  %s" % (width, name, text, spread_text, note))
        if self.targets:
            print()
            print("targets")
            for text, met in self.targets:
                mark = "n/a   " if met is None else ("met   " if met else "MISSED")
                print("  %s %s" % (mark, text))
        for text in self.notes:
            print(text)


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0
