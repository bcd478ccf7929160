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
