#!/usr/bin/env bash
# Exim reads the shipped pipe transport (examples/exim-pipe.conf) as it
# stands: the configuration test (-bV), the address test (-bt: the router
# takes a local address to the transport) and the transport's options as Exim
# parsed them (-bP). Debian's Exim and Postfix packages conflict, so Exim is
# never installed: an exim4 on the PATH is used, else the Debian packages are
# downloaded (apt-get download) and unpacked into a temporary directory
# (dpkg -x). Nothing of the machine's mail system is touched.
# Usage: tests/exim/run.sh            Prints one line per check; exits 1 on any failure.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
example=$root/examples/exim-pipe.conf
passed=0
failed=0
ok() { echo "ok - $*"; passed=$((passed + 1)); }
not_ok() { echo "not ok - $*"; failed=$((failed + 1)); }
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

T=$(mktemp -d /tmp/postvane-exim.XXXXXX)
trap 'rm -rf "$T"' EXIT

exim=$(command -v exim4 || command -v exim || true)
if [ -z "$exim" ]; then
  if ! (cd "$T" && timeout 120 apt-get download exim4-daemon-light >/dev/null 2>&1) ||
     ! dpkg -x "$T"/exim4-daemon-light_*.deb "$T/root"; then
    not_ok "Exim: apt-get download exim4-daemon-light and dpkg -x"
    finish
  fi
  exim=$T/root/usr/sbin/exim4
fi
ok "Exim at $exim"

# A configuration around the shipped sections: the router and the transport
# lines exactly as the example gives them, under "begin routers" and "begin
# transports".
make_config() {  # $1: the file, $2: the account the transport runs as
  python3 - "$example" "$1" "$2" "$T" <<'PY'
import re, sys
example, out, account, tmp = sys.argv[1:]
sections, current = {}, None
for line in open(example).read().splitlines():
    m = re.match(r"# ---- in the (\w+) section", line)
    if m:
        current = m.group(1)
        sections[current] = []
    elif current:
        sections[current].append(line)
body = {name: "\n".join(lines) for name, lines in sections.items()}
if account != "vmail":
    body["transports"] = (body["transports"].replace("user = vmail", "user = " + account)
                          .replace("group = vmail", "group = " + account))
open(out, "w").write(
    "primary_hostname = exim-check.localhost\n"
    "domainlist local_domains = example.org\n"
    "spool_directory = %s/spool\n"
    "log_file_path = %s/log/%%slog\n"
    "\nbegin routers\n%s\n\nbegin transports\n%s\n" % (tmp, tmp, body["routers"], body["transports"]))
PY
}
mkdir -p "$T/spool" "$T/log"

# Exim looks the transport's account up while it reads the file: the lines
# as shipped, with the account vmail replaced by one of this machine.
account=$(id -un)
make_config "$T/exim.conf" "$account"
if out=$("$exim" -C "$T/exim.conf" -bV 2>&1); then
  ok "exim -bV accepts the shipped router and transport"
else
  echo "$out" | tail -5
  not_ok "exim -bV accepts the shipped router and transport"
fi
out=$("$exim" -C "$T/exim.conf" -bt joe@example.org 2>&1)
if grep -q "router = postvane, transport = postvane_pipe" <<<"$out"; then
  ok "exim -bt: a local address goes through the postvane router to postvane_pipe"
else
  echo "$out"
  not_ok "exim -bt: a local address goes through the postvane router to postvane_pipe"
fi
options=$("$exim" -C "$T/exim.conf" -bP transport postvane_pipe 2>&1)
for want in "command = /usr/local/bin/postvane --exit-codes=sysexits -c /etc/postvane/POSTVANE.CFG --recipient=\$local_part@\$domain Inbound" \
            "temp_errors = 75" "return_fail_output" "log_output" "user = $account" "group = $account"; do
  if grep -qxF -- "$want" <<<"$options"; then
    ok "exim -bP: $want"
  else
    echo "$options"
    not_ok "exim -bP: $want"
  fi
done
finish
