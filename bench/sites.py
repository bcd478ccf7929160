"""The installations that the measurements run against: a postvane site
(main configuration, routing file, mailbox and spool directories), the rc
files of the peers, and the test messages."""
import itertools
import os

HEADER = b"From: bench@remote.test\r\nTo: joe@localhost\r\nSubject: bench\r\n\r\n"
LINE = b"The quick brown fox jumps over the lazy dog 0123456789.\r\n"
# Code page 866 text whose every byte exists in KOI8-R: the Cyrillic letters
# of both halves and plain ASCII.
CP866_LINE = bytes(range(0x80, 0xB0)) + b" " + bytes(range(0xE0, 0xF0)) + b" test 0123456789\r\n"


SEED = b"From seed@localhost Tue Dec 22 00:00:00 2026\r\n" + HEADER + b"seed\r\n"


def seed(path):
    """Every mailbox starts each sample holding one message, so that the
    measurements see the usual append to an existing mailbox (procmail, for
    one, sleeps a second after creating a new one)."""
    with open(path, "wb") as f:
        f.write(SEED)


def message(path, size, line=LINE, sparse=False):
    """A message of size bytes: a short header, then the line repeated. A
    sparse one has a body of zero bytes that take no room on the disk."""
    with open(path, "wb") as f:
        f.write(HEADER)
        if sparse:
            f.truncate(size)
            return
        left = size - len(HEADER)
        block = line * (65536 // len(line))
        big = block * 64
        while left >= len(big):
            f.write(big)
            left -= len(big)
        while left > 0:
            chunk = block[:left]
            f.write(chunk)
            left -= len(chunk)


class Postvane:
    """A postvane site below root: MAILDIR root/mail/, SPOOLDIR root/spool/."""

    def __init__(self, binary, root, pop3type="POP3D", users=("joe",), rules=None, extra=""):
        self.binary = binary
        self.pop3type = pop3type
        self.users = list(users)
        self.root = root
        self.maildir = os.path.join(root, "mail")
        os.makedirs(self.maildir, exist_ok=True)
        os.makedirs(os.path.join(root, "spool"), exist_ok=True)
        with open(os.path.join(root, "POSTVANE.CFG"), "w") as f:
            f.write("MAILDIR = %s/mail/\nSPOOLDIR = %s/spool/\nPOP3TYPE = %s\n"
                    "LOCALS = localhost\nCONFIGFILE = %s/POSTVAN2.CFG\nLOGFILE = %s/postvane.log\n"
                    % (root, root, pop3type, root, root))
            # A line holds at most 255 characters; USERS lines add up.
            for i in range(0, len(users), 10):
                f.write("USERS = %s\n" % " ".join(users[i:i + 10]))
            f.write(extra)
        with open(os.path.join(root, "POSTVAN2.CFG"), "w") as f:
            f.write("CONFIG = Main\n")
            f.write(rules if rules is not None else "FROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ETC": root, "TZ": "UTC",
                    "POSTVANE_SEMDIR": os.path.join(root, "sem"), "POSTVANE_DRIVE_C": root,
                    "HOME": root}

    def argv(self, msg, *options):
        """The message as a file argument."""
        return [self.binary] + list(options) + ["Main", msg]

    def stdin_argv(self, *options):
        """The message on standard input with its recipient given by -t, as a
        mail server hands it over (the runner's -i gives the message)."""
        if not options:
            options = ("-t", "joe@localhost")
        return [self.binary] + list(options) + ["Main"]

    def spool(self):
        return os.path.join(self.root, "spool")

    def mailbox(self, name="joe"):
        return os.path.join(self.maildir, name)

    def reset(self):
        """Puts every mailbox back to its one seed message (a directory
        mailbox: empty) and empties the spool and the log. Only files are
        rewritten or removed, as for the peers: a directory made anew would
        load the first sync of the next sample with its metadata."""
        for user in self.users:
            if self.pop3type in ("POP3D", "MBOX"):
                seed(self.mailbox(user))
            elif self.pop3type == "MAILDIR":
                empty_maildir(self.mailbox(user))
            else:
                empty_directory(self.mailbox(user))
        empty_directory(os.path.join(self.root, "spool"))
        self.reset_log()

    def reset_log(self):
        with open(os.path.join(self.root, "postvane.log"), "wb"):
            pass


# The directory that emptied directories' files are moved to between samples
# (the bench sets it to one of its own); None: they are deleted.
PARKING = [None]
PARKED = itertools.count()


def empty_directory(path):
    """Empties a directory between samples by moving its files aside into
    PARKING instead of deleting them. On an ext4 without a journal the inode
    allocator passes over every inode of the block group freed in the last
    minute (five while its inode table block is unwritten) before it takes
    one (the kernel's recently_deleted check), so deleting a sample's files
    would make every file that the following samples make, of any program,
    pay for the harness's deletions; no mail host deletes its messages in
    bursts like that. Every program's directories are emptied this way."""
    os.makedirs(path, exist_ok=True)
    for name in os.listdir(path):
        set_aside(os.path.join(path, name))


def set_aside(path):
    """Moves the file into PARKING (see empty_directory); deletes it when
    there is none. A directory is left where it is, as remove() leaves it."""
    if PARKING[0] is None or os.path.isdir(path):
        remove(path)
    else:
        os.rename(path, os.path.join(PARKING[0], "%d" % next(PARKED)))


def empty_maildir(path):
    """A Maildir with its three directories, each emptied."""
    for sub in ("tmp", "new", "cur"):
        empty_directory(os.path.join(path, sub))


def fill_directory(path, count, extension=""):
    """count empty files with numeric names, as a mailbox directory or a spool
    collects them; returns the set of their names."""
    os.makedirs(path, exist_ok=True)
    names = set()
    for i in range(count):
        name = "%d%s" % (10000000 + i * 7919 % 89999999, extension)
        if name in names:
            continue
        names.add(name)
        fd = os.open(os.path.join(path, name), os.O_WRONLY | os.O_CREAT, 0o600)
        os.close(fd)
    return names


def remove_except(path, keep):
    """Sets every file in the directory whose name is not in keep aside
    (set_aside)."""
    for name in os.listdir(path):
        if name not in keep:
            set_aside(os.path.join(path, name))


def skipped_rules(count):
    """count rules that do not apply to the bench message, each with its own
    conditions and target."""
    text = []
    for i in range(count):
        text.append("FROM = sender%d@elsewhere.test\nTO = *\nACTION = POP3\nTARGET = joe\n" % i)
    text.append("FROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n")
    return "".join(text)


def long_subject_message(path, size):
    """A message whose Subject is folded over lines of words until it holds
    about size bytes; the body is one line."""
    with open(path, "wb") as f:
        f.write(b"From: bench@remote.test\r\nTo: joe@localhost\r\nSubject: bench")
        left = size
        i = 0
        while left > 0:
            word = b"\r\n word%05d" % i
            f.write(word)
            left -= len(word)
            i += 1
        f.write(b"\r\n\r\nbody\r\n")


def header_rules(count, size=False, regex=False):
    """count rules whose HEADER condition the bench message's Subject does
    not match (a pattern each, as a site with a folder per mailing list has),
    then the rule that applies. With size, each HEADER line is a SIZE line
    that the message does not meet instead: the same rules without patterns.
    With regex, each pattern is one that is no plain text (a "\\s" after the
    name), which PCRE2 compiles when the line is read."""
    text = []
    for i in range(count):
        pattern = "^\\[list-%d\\]\\s" if regex else "^\\[list-%d\\]"
        condition = "SIZE = 1" if size else "HEADER = Subject " + pattern % i
        text.append("FROM = *\nTO = *\n%s\nACTION = POP3\nTARGET = joe\n" % condition)
    text.append("SIZE = *\n" if size else "HEADER = *\n")
    text.append("FROM = *\nTO = *\nACTION = POP3\nTARGET = joe\n")
    return "".join(text)


def xlat_rules():
    return "FROM = *\nTO = *\nXLAT = ALT-KOI\nACTION = POP3\nTARGET = joe\n"


def recipient_rules():
    return "FROM = *\nTO = *@LOCALS\nACTION = POP3\nTARGET = *\n"


class Procmail:
    """procmail with a one-recipe rc file delivering into one mbox. Without a
    lock file the mbox is held by procmail's kernel (fcntl) locking alone."""

    def __init__(self, binary, root, dot_lock=False):
        self.binary = binary
        self.mbox = os.path.join(root, "procmail.mbox")
        self.rc = os.path.join(root, "procmailrc")
        with open(self.rc, "w") as f:
            f.write("DEFAULT=%s\nLOGFILE=/dev/null\n:0%s\n%s\n"
                    % (self.mbox, ":" if dot_lock else "", self.mbox))
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root}

    def argv(self):
        return [self.binary, "-m", self.rc]

    def reset(self):
        seed(self.mbox)


class ProcmailMaildir:
    """procmail with a one-recipe rc file delivering into a Maildir (a
    destination ending in "/")."""

    def __init__(self, binary, root):
        self.binary = binary
        self.maildir = os.path.join(root, "Maildir")
        self.rc = os.path.join(root, "procmailrc-maildir")
        with open(self.rc, "w") as f:
            f.write("DEFAULT=%s/\nLOGFILE=/dev/null\n:0\n%s/\n" % (self.maildir, self.maildir))
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root}

    def argv(self):
        return [self.binary, "-m", self.rc]

    def reset(self):
        empty_maildir(self.maildir)


class MaildropMaildir:
    """maildrop with a one-line filter file delivering into a Maildir."""

    def __init__(self, binary, root):
        self.binary = binary
        self.maildir = os.path.join(root, "Maildir")
        self.filter = os.path.join(root, "mailfilter-maildir")
        with open(self.filter, "w") as f:
            f.write('to "%s/"\n' % self.maildir)
        os.chmod(self.filter, 0o600)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root}

    def argv(self):
        return [self.binary, self.filter]

    def reset(self):
        empty_maildir(self.maildir)


class Maildrop:
    """maildrop with a one-line filter file delivering into one mbox; it runs
    in manual mode (a filter file named on the command line) with its home in
    the temporary directory."""

    def __init__(self, binary, root):
        self.binary = binary
        self.mbox = os.path.join(root, "maildrop.mbox")
        self.filter = os.path.join(root, "mailfilter")
        with open(self.filter, "w") as f:
            f.write('to "%s"\n' % self.mbox)
        os.chmod(self.filter, 0o600)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root}

    def argv(self):
        return [self.binary, self.filter]

    def reset(self):
        seed(self.mbox)


def remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


def count_from_lines(path):
    """The "From " lines at the start of a line: one per stored message."""
    count = 0
    try:
        with open(path, "rb") as f:
            for line in f:
                if line.startswith(b"From "):
                    count += 1
    except OSError:
        pass
    return count
