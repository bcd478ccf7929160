#!/usr/bin/env bash
# Integration run between real programs on one machine:
#
#   SMTP client (python) --> Postfix on 127.0.0.1 --mailbox_command--> postvane
#   --> single-file mailboxes (POP3D layout) --> Dovecot POP3 on 127.0.0.1
#   --> POP3 client (python), which compares every message with what was sent.
#
# Usage: tests/integration/run.sh [path/to/postvane]     (run as root)
# Prints one line per check and "N passed, N failed" last; exits 1 on any
# failure. Everything lives in a temporary directory that is removed at the
# end (keep it with PV_KEEP=1); both daemons are stopped by their process ids,
# also when the run fails. Set PV_VERBOSE=1 to see the daemons' logs on failure
# even when the run passes.
#
# Local delivery: Postfix's local(8) runs the mailbox command with the
# privileges of the recipient's Unix account, so the recipients must be Unix
# accounts. The run creates three accounts that share one uid and one group,
# pvanna (a user of the site), pvboris (the user whose mail is translated) and
# pvghost (a Unix account that the site does not list in USERS, for the
# delivery-error report). Sharing the uid keeps every postvane process and
# every Dovecot session under one owner, the way a site that runs the router
# under one account works; the accounts are removed at the end. Accounts with
# these names that this run did not create are never touched: the run stops.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=${1:-$root/build/postvane}
ACCOUNT_NOTE="Postvane integration test"
ACCOUNTS=(pvghost pvboris pvanna)   # removal order: the group owner last

passed=0
failed=0
ok() { echo "ok - $*"; passed=$((passed + 1)); }
not_ok() { echo "not ok - $*"; failed=$((failed + 1)); }
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] && exit 0
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: must run as root (it starts Postfix and Dovecot and creates test accounts)"
  not_ok "running as root"
  finish
fi
if [ ! -x "$binary" ]; then
  not_ok "postvane binary at $binary"
  finish
fi

# ------------------------------------------------------------ packages
need=()
dpkg -s postfix >/dev/null 2>&1 || need+=(postfix)
dpkg -s dovecot-pop3d >/dev/null 2>&1 || need+=(dovecot-pop3d)
dpkg -s dovecot-imapd >/dev/null 2>&1 || need+=(dovecot-imapd)
command -v formail >/dev/null 2>&1 || need+=(procmail)
command -v python3 >/dev/null 2>&1 || need+=(python3)
command -v useradd >/dev/null 2>&1 || need+=(passwd)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  echo "postfix postfix/mailname string localhost" | debconf-set-selections
  if ! { timeout 120 apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive timeout 240 apt-get install -y -qq "${need[@]}"; } >/dev/null 2>&1; then
    not_ok "installing ${need[*]}"
    finish
  fi
fi

# ------------------------------------------------------------ temp dir, cleanup
T=$(mktemp -d /tmp/postvane-integration.XXXXXX)
chmod 755 "$T"
created_accounts=()
postfix_pid=""
dovecot_pid=""

# Stops one daemon by its process id: TERM, up to 10 s, then KILL.
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
}

# Waits (up to 10 s) until no process of the test uid is left, so that the
# accounts can be removed.
wait_uid_idle() {
  local uid=$1 i
  for i in $(seq 100); do
    ps -o pid= -u "$uid" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
}

cleanup() {
  trap - EXIT INT TERM
  stop_pid "$dovecot_pid"
  stop_pid "$postfix_pid"
  if [ ${#created_accounts[@]} -gt 0 ]; then
    [ -n "${test_uid:-}" ] && wait_uid_idle "$test_uid"
    local name
    for name in "${ACCOUNTS[@]}"; do
      case " ${created_accounts[*]} " in *" $name "*) userdel "$name" >/dev/null 2>&1 || userdel -f "$name" >/dev/null 2>&1 ;; esac
    done
    getent group pvanna >/dev/null 2>&1 && [ -z "$(getent passwd pvanna)" ] && groupdel pvanna >/dev/null 2>&1
  fi
  if [ "${PV_KEEP:-0}" = 1 ]; then
    echo "kept $T"
  else
    rm -rf "$T"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

show_logs() {
  echo "--- postfix log"; tail -n 40 "$T/postfix/maillog" 2>/dev/null
  echo "--- dovecot log"; tail -n 40 "$T/dovecot/dovecot.log" 2>/dev/null
  echo "--- postvane log"; tr -d '\r' < "$T/c/postvane/postvane.log" 2>/dev/null | tail -n 20
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to $2 seconds for a listener on 127.0.0.1:$1.
wait_port() {
  python3 - "$1" "$2" <<'EOF'
import socket, sys, time
port, limit = int(sys.argv[1]), time.time() + float(sys.argv[2])
while time.time() < limit:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.2)
sys.exit(1)
EOF
}

# ------------------------------------------------------------ accounts
mkdir -p "$T/home"
for name in "${ACCOUNTS[@]}"; do
  entry=$(getent passwd "$name")
  if [ -n "$entry" ]; then
    # Left over from an interrupted run of this test: take it over again.
    if [ "$(echo "$entry" | cut -d: -f5)" = "$ACCOUNT_NOTE" ]; then
      userdel "$name" >/dev/null 2>&1 || userdel -f "$name" >/dev/null 2>&1
    else
      not_ok "account $name exists and is not a test account; not touching it"
      finish
    fi
  fi
done
if ! useradd --system --user-group --no-create-home --home-dir "$T/home" \
      --shell /usr/sbin/nologin --comment "$ACCOUNT_NOTE" pvanna; then
  not_ok "creating the test account pvanna"
  finish
fi
created_accounts+=(pvanna)
test_uid=$(id -u pvanna)
test_gid=$(id -g pvanna)
for name in pvboris pvghost; do
  if ! useradd --non-unique --uid "$test_uid" --gid "$test_gid" --no-create-home \
        --home-dir "$T/home" --shell /usr/sbin/nologin --comment "$ACCOUNT_NOTE" "$name"; then
    not_ok "creating the test account $name"
    finish
  fi
  created_accounts+=("$name")
done
chown "$test_uid:$test_gid" "$T/home"
ok "test accounts pvanna, pvboris, pvghost (uid $test_uid)"

# ------------------------------------------------------------ the Postvane site
# Drive C: of the configuration is $T/c; mailboxes, spool and log below it.
site=$T/c/postvane
mkdir -p "$site/mail" "$site/spool" "$T/sem" "$T/bin"
cp "$binary" "$T/bin/postvane"
chmod 755 "$T/bin/postvane"
cat > "$site/POSTVANE.CFG" <<'EOF'
# Site of the integration run: mailboxes in the POP3D layout, which Dovecot
# reads as mbox files.
MAILDIR  = C:\postvane\mail\
SPOOLDIR = C:\postvane\spool\
LOGFILE  = C:\postvane\postvane.log
POP3TYPE = POP3D
USERS       = pvanna pvboris postmaster
LOCALS      = localhost
POSTMASTERS = postmaster
USEMIME       = yes
ERRPOSTMASTER = BODY
EOF
cat > "$site/POSTVAN2.CFG" <<'EOF'
CONFIG = Inbound

# pvboris reads CP866: KOI8-R (and Windows-1251) mail is translated and
# re-labelled.
FROM   = *
TO     = pvboris@LOCALS
XLAT   = ALT
ACTION = POP3
TARGET = pvboris
STOP   = yes

# Everyone else: the mailbox of the local part; unknown names are reported
# to the postmaster.
TO     = *@LOCALS
XLAT   = NONE
ACTION = POP3
TARGET = *
STOP   = yes
EOF
# What Postfix runs for every local recipient: the router with the site's
# environment, the message on standard input.
cat > "$T/bin/postvane-deliver" <<EOF
#!/bin/sh
ETC='$site'
POSTVANE_DRIVE_C='$T/c'
POSTVANE_SEMDIR='$T/sem'
TZ=UTC
export ETC POSTVANE_DRIVE_C POSTVANE_SEMDIR TZ
exec '$T/bin/postvane' "\$@"
EOF
chmod 755 "$T/bin/postvane-deliver"
chown -R "$test_uid:$test_gid" "$T/c" "$T/sem"

smtp_port=$(free_port)
pop3_port=$(free_port)
while [ "$pop3_port" = "$smtp_port" ]; do pop3_port=$(free_port); done

# ------------------------------------------------------------ Postfix
pf=$T/postfix
mkdir -p "$pf/etc" "$pf/queue" "$pf/data"
chown postfix "$pf/data"
cat > "$pf/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
mail_owner = postfix
setgid_group = postdrop
maillog_file = $pf/maillog
maillog_file_prefixes = $T
myhostname = pvtest.localhost
mydomain = localhost
myorigin = localhost
mydestination = localhost
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
smtpd_banner = \$myhostname ESMTP postvane integration test
biff = no
alias_maps =
alias_database =
forward_path =
local_recipient_maps = proxy:unix:passwd.byname
mailbox_command = $T/bin/postvane-deliver --recipient="\$RECIPIENT" Inbound
local_destination_concurrency_limit = 20
default_transport = error:this test delivers no mail off the machine
relay_transport = error:this test delivers no mail off the machine
EOF
# Only the services this run needs, none chrooted; smtpd on the test port.
cat > "$pf/etc/master.cf" <<EOF
127.0.0.1:$smtp_port inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
postfix_ok=1
if ! postfix -c "$pf/etc" check >"$pf/check.out" 2>&1; then
  cat "$pf/check.out"
  postfix_ok=0
fi
if [ "$postfix_ok" = 1 ] && ! timeout 60 postfix -c "$pf/etc" start >"$pf/start.out" 2>&1; then
  cat "$pf/start.out"
  postfix_ok=0
fi
if [ "$postfix_ok" = 1 ]; then
  for i in $(seq 50); do
    [ -s "$pf/queue/pid/master.pid" ] && break
    sleep 0.1
  done
  postfix_pid=$(tr -d ' \n' < "$pf/queue/pid/master.pid" 2>/dev/null)
fi
if [ -n "$postfix_pid" ] && wait_port "$smtp_port" 20; then
  ok "Postfix listens on 127.0.0.1:$smtp_port (pid $postfix_pid)"
else
  not_ok "starting Postfix"
  show_logs
  finish
fi

# ------------------------------------------------------------ Dovecot
dv=$T/dovecot
mkdir -p "$dv/run" "$dv/state" "$dv/mail"
chown "$test_uid:$test_gid" "$dv/mail"
# Every mailbox that postvane writes is one Dovecot user, all of them under
# the test uid; the POP3 client knows these passwords.
for user in pvanna pvboris postmaster; do
  echo "$user:{PLAIN}pw-$user:$test_uid:$test_gid::$dv/mail/$user::"
done > "$dv/passwd"
chmod 640 "$dv/passwd"
chgrp dovecot "$dv/passwd" 2>/dev/null
cat > "$dv/dovecot.conf" <<EOF
protocols = pop3
listen = 127.0.0.1
base_dir = $dv/run
state_dir = $dv/state
instance_name = postvane-integration
log_path = $dv/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = $test_uid
last_valid_uid = $test_uid
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dv/passwd
}
userdb {
  driver = passwd-file
  args = username_format=%u $dv/passwd
}
# The INBOX of each user is the single-file mailbox that postvane wrote.
mail_location = mbox:$dv/mail/%u:INBOX=$site/mail/%u:INDEX=MEMORY
# postvane takes fcntl locks on a mailbox while it appends; so does Dovecot.
mbox_read_locks = fcntl
mbox_write_locks = fcntl
# Read only: no Status/X-UID headers are written back into the mailboxes,
# so the run can check that the files are left as postvane wrote them.
pop3_no_flag_updates = yes
service pop3-login {
  chroot =
  inet_listener pop3 {
    address = 127.0.0.1
    port = $pop3_port
  }
  inet_listener pop3s {
    port = 0
  }
}
service anvil {
  chroot =
}
EOF
if timeout 30 dovecot -c "$dv/dovecot.conf" >"$dv/start.out" 2>&1; then
  for i in $(seq 50); do
    [ -s "$dv/run/master.pid" ] && break
    sleep 0.1
  done
  dovecot_pid=$(tr -d ' \n' < "$dv/run/master.pid" 2>/dev/null)
fi
if [ -n "$dovecot_pid" ] && wait_port "$pop3_port" 20; then
  ok "Dovecot POP3 listens on 127.0.0.1:$pop3_port (pid $dovecot_pid)"
else
  cat "$dv/start.out" 2>/dev/null
  not_ok "starting Dovecot"
  show_logs
  finish
fi

# ------------------------------------------------------------ the mail flow
export PV_SMTP_PORT=$smtp_port PV_POP3_PORT=$pop3_port PV_MAILDIR=$site/mail \
  PV_SPOOLDIR=$site/spool PV_LOG=$site/postvane.log PV_QUEUE=$pf/queue PV_MAILLOG=$pf/maillog
timeout 240 python3 "$here/mailflow.py" > "$T/mailflow.out" 2>&1
flow_rc=$?
timeout 600 python3 "$here/mail_server.py" >> "$T/mailflow.out" 2>&1 || flow_rc=$?
timeout 600 python3 "$here/lmtp.py" >> "$T/mailflow.out" 2>&1 || flow_rc=$?
cat "$T/mailflow.out"
flow_passed=$(grep -c '^ok - ' "$T/mailflow.out")
flow_failed=$(grep -c '^not ok - ' "$T/mailflow.out")
passed=$((passed + flow_passed))
failed=$((failed + flow_failed))
if [ "$flow_rc" -ne 0 ] && [ "$flow_failed" -eq 0 ]; then
  not_ok "mail flow ended with status $flow_rc"
fi
# The MBOX and MAILDIR layouts read back by Python, formail and Dovecot (a Dovecot of their own).
readers_out=$(PV_UID=$test_uid PV_GID=$test_gid timeout 600 python3 "$here/readers.py" --binary "$T/bin/postvane" --work "$T/readers" 2>&1); echo "$readers_out"; passed=$((passed + $(grep -c '^ok - ' <<<"$readers_out"))); failed=$((failed + $(grep -c '^not ok - ' <<<"$readers_out"))); grep -q ' passed, 0 failed$' <<<"$readers_out" || not_ok "the readers of the Linux layouts ended early"
"$here/crash_large.sh" "$(dirname "$binary")" > "$T/crash_large.out" 2>&1 && ok "64 MB deliveries killed at random system calls" || { cat "$T/crash_large.out"; not_ok "64 MB deliveries killed at random system calls"; }
journal_out=$(timeout 900 python3 "$here/journal.py" 2>&1); echo "$journal_out"; passed=$((passed + $(grep -c '^ok - ' <<<"$journal_out"))); failed=$((failed + $(grep -c '^not ok - ' <<<"$journal_out"))); grep -q ' passed, 0 failed$' <<<"$journal_out" || not_ok "the journal checks with Postfix ended early"
if [ "$failed" -gt 0 ] || [ "${PV_VERBOSE:-0}" = 1 ]; then
  show_logs
fi
finish
