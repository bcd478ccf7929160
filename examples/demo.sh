#!/bin/sh
# Routes the example messages into a fresh mailbox tree under build/demo and
# shows what landed where.
set -u
build=${1:-build}
root=$(cd "$build" && pwd)/demo
rm -rf "$root"
mkdir -p "$root/c/postvane/mail" "$root/c/postvane/spool" "$root/c/postvane/orders" \
  "$root/c/postvane/outgoing" "$root/in" "$root/sem"
cp examples/POSTVANE.CFG examples/POSTVAN2.CFG "$root/c/postvane/"
cp examples/messages/*.msg "$root/in/"
export POSTVANE_DRIVE_C="$root/c" POSTVANE_SEMDIR="$root/sem" ETC="$root/c/postvane" TZ=UTC
bin="$root/../postvane"

echo "== usage screen =="
"$bin"; echo "(exit code $?)"
echo
echo "== postvane --trace Inbound 05-order.msg (shows what a run would do, delivers nothing)"
"$bin" --trace Inbound "$root/in/05-order.msg"
echo
for message in "$root"/in/*.msg; do
  echo "== postvane Inbound $(basename "$message")"
  "$bin" Inbound "$message"
  echo "(exit code $?)"
done
# A mail server hands the message over on standard input and names each
# recipient with --recipient, which never reads a file whatever it holds.
echo "== postvane --recipient=boris@example.org Inbound < 01-hello.msg (as a mail server)"
"$bin" --recipient=boris@example.org Inbound < "$root/in/01-hello.msg"
echo "(exit code $?)"
echo "== postvane -f anna@localhost -t carol@remote.test Outbound 06-reply.msg"
cp examples/messages/outbound/06-reply.msg "$root/in/"
"$bin" -f anna@localhost -t carol@remote.test Outbound "$root/in/06-reply.msg"
echo "(exit code $?)"
echo
echo "== mailboxes in $root/c/postvane/mail"
for box in "$root"/c/postvane/mail/*; do
  [ -f "$box" ] || continue
  echo "--- $(basename "$box"): $(grep -c '^From Postvane ' "$box") message(s)"
  # Mail translated for the old terminal is shown in UTF-8 here.
  if grep -q 'charset=IBM866' "$box"; then
    iconv -f CP866 -t UTF-8 < "$box" | tr -d '\r'
  else
    tr -d '\r' < "$box"
  fi
  echo
done
for dir in orders outgoing; do
  echo "== spool directory $root/c/postvane/$dir"
  for file in "$root"/c/postvane/$dir/*; do
    [ -f "$file" ] || continue
    echo "--- $(basename "$file")"
    tr -d '\r' < "$file"
  done
  echo
done
echo "== log"
tr -d '\r' < "$root/c/postvane/postvane.log"

# The same inbound messages once more, into the layouts for Linux readers.
# Shows a file, mail translated for the old terminal in UTF-8.
show() {
  if grep -q 'charset=IBM866' "$1"; then iconv -f CP866 -t UTF-8 < "$1" | tr -d '\r'; else tr -d '\r' < "$1"; fi
}
for layout in MBOX MAILDIR; do
  site="$root/$layout"
  mkdir -p "$site/c/postvane/mail" "$site/c/postvane/spool" "$site/c/postvane/orders" \
    "$site/c/postvane/outgoing" "$site/sem"
  sed "s/^POP3TYPE = POP3D .*/POP3TYPE = $layout/" examples/POSTVANE.CFG > "$site/c/postvane/POSTVANE.CFG"
  cp examples/POSTVAN2.CFG "$site/c/postvane/"
  echo
  echo "== POP3TYPE = $layout: the inbound messages again, into $site/c/postvane/mail"
  for message in "$root"/in/0[1-5]*.msg; do
    POSTVANE_DRIVE_C="$site/c" POSTVANE_SEMDIR="$site/sem" ETC="$site/c/postvane" "$bin" Inbound "$message" >/dev/null
  done
  for box in "$site"/c/postvane/mail/*; do
    if [ -f "$box" ]; then
      echo "--- mbox file $(basename "$box"): $(grep -c '^From ' "$box") message(s)"
      show "$box"
    elif [ -d "$box/new" ]; then
      echo "--- Maildir $(basename "$box"): $(ls "$box/new" | wc -l) message(s) in new/"
      for file in "$box"/new/*; do
        echo "-- new/$(basename "$file")"
        show "$file"
      done
    fi
  done
done

# The same site over LMTP: one connection, two messages, one reply per
# recipient (anna is delivered, nobody is unknown: 550 5.1.1).
site="$root/LMTP"
mkdir -p "$site/c/postvane/mail" "$site/c/postvane/spool" "$site/c/postvane/orders" \
  "$site/c/postvane/outgoing" "$site/sem"
cp examples/POSTVANE.CFG examples/POSTVAN2.CFG "$site/c/postvane/"
echo
echo "== postvane --lmtp Inbound: one connection, two messages, one reply per recipient"
printf 'LHLO demo.test\r\nMAIL FROM:<carol@remote.test>\r\nRCPT TO:<anna@example.org>\r\nRCPT TO:<nobody@example.org>\r\nDATA\r\nFrom: carol@remote.test\r\nSubject: first\r\n\r\nHello over LMTP.\r\n.\r\nMAIL FROM:<>\r\nRCPT TO:<anna@example.org>\r\nDATA\r\nFrom: daemon@remote.test\r\nSubject: second\r\n\r\nAnd again.\r\n.\r\nQUIT\r\n' |
  POSTVANE_DRIVE_C="$site/c" POSTVANE_SEMDIR="$site/sem" ETC="$site/c/postvane" "$bin" --lmtp Inbound | tr -d '\r'
echo "--- mailbox anna: $(grep -c '^From ' "$site/c/postvane/mail/anna") message(s)"
