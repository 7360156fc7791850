#!/bin/bash
# The watcher against real kernel uevents (a loop device added and removed
# through /dev/loop-control) and datagrams injected into the appliance's own
# network namespace: block add settles then polls, block remove polls at once,
# anything else does nothing; a busy lock, an unopenable one (logged) or an
# unopenable store skips the poll; lost events are caught up; a replaced
# executable is re-executed.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/poll_helpers.sh"
appliance_begin
[ -w /dev/loop-control ] || appliance_skip "no /dev/loop-control"
sql() { poll_sql "$1"; }
hotswaps() { sql "SELECT COUNT(*) FROM polls WHERE kind='hotswap'"; }
log_count() { grep -c -- "$1" "$RZ_APPL/watch.err"; }
DATA=/usr/app/vexa/var/platewick

appliance_disk sda --fixture scrutiny__smart-ata-full.json --slot 1
appliance_disk sdb --fixture scrutiny__smart-ata-full.json --serial GOESAWAY1 --wwn 5000c500a1b2c3d4
appliance_rz tick 2>/dev/null || appliance_fail "tick"

# The watcher runs from its own copy of the program, so the copy can be replaced.
mkdir -p "$RZ_APPL/data/bin"
BIN=$RZ_APPL/data/bin/rezuridovi
cp "$RZ_BIN" "$BIN"
appliance_run "$BIN" watch 2>"$RZ_APPL/watch.err" &
ns=$!
pid=$(poll_child_pid "$ns") || appliance_fail "watch did not start"
poll_wait_for "grep -q 'rezuridovi watch started (netlink uevent)' '$RZ_APPL/watch.err'" 30 ||
  appliance_fail "no start line: $(cat "$RZ_APPL/watch.err")"
cmdline0=$(tr '\0' ' ' <"/proc/$pid/cmdline")

# ---- not for us (tried again when a real block event of another test
# happened to arrive in the same window)
for attempt in 1 2 3; do
  n=$(hotswaps)
  m=$(log_count 'uevent:')
  poll_kernel_block_events 1.5 >"$RZ_APPL/real.count" &
  listener=$!
  sleep 0.3
  poll_uevent "change@/block/sda" ACTION=change SUBSYSTEM=block DEVNAME=sda
  poll_uevent "add@/class/net/eth9" ACTION=add SUBSYSTEM=net INTERFACE=eth9
  wait "$listener"
  [ "$(cat "$RZ_APPL/real.count")" = 0 ] && break
  poll_wait_for '[ "$(log_count "hotswap poll")" -ge "$(log_count "uevent:")" ]' 30
done
check "change and other subsystems: no poll" "$n" "$(hotswaps)"
check "and no message" "$m" "$(log_count 'uevent:')"

# ---- block remove: a poll at once, which marks the missing disk gone
appliance_unplug sdb
poll_uevent "remove@/block/sdb" ACTION=remove DEVPATH=/block/sdb SUBSYSTEM=block DEVNAME=sdb
poll_wait_for '[ "$(hotswaps)" -ge 1 ]' 30 || appliance_fail "no hotswap poll after a remove"
check_match "remove logged" 'uevent: block remove' "$(cat "$RZ_APPL/watch.err")"
poll_wait_for '[ "$(sql "SELECT present FROM disks WHERE serial='"'GOESAWAY1'"'")" = 0 ]' 30 ||
  appliance_fail "removed disk still present"
check "hotswap poll on time, ok" "1|ok" "$(sql "SELECT on_time,status FROM polls WHERE kind='hotswap'")"
sleep 0.3
fds0=$(ls "/proc/$pid/fd" | wc -l)

# ---- the tick lock busy: the event's poll is skipped, the store still closed
appliance_run flock "$DATA/.tick.lock" sleep 4 &
holder=$!
poll_child_pid "$holder" flock >/dev/null || appliance_fail "no lock holder"
sleep 0.3
n=$(hotswaps)
poll_uevent "remove@/block/sdx" ACTION=remove SUBSYSTEM=block
poll_wait_for '[ "$(log_count "uevent: block remove")" -ge 2 ]' 30 || appliance_fail "second remove not seen"
sleep 0.5
check "busy lock: no poll" "$n" "$(hotswaps)"
check "no database or lock left open" "$fds0" "$(ls "/proc/$pid/fd" | wc -l)"
wait "$holder"

# ---- a tick lock that cannot be opened: the poll is skipped with a line
# that says why, and the watcher carries on
hlock=$(appliance_path "$DATA/.tick.lock")
rm -f "$hlock"
mkdir "$hlock"
n=$(hotswaps)
poll_uevent "remove@/block/sdx" ACTION=remove SUBSYSTEM=block
poll_wait_for 'grep -q "cannot open tick lock $DATA/.tick.lock: Is a directory" "$RZ_APPL/watch.err"' 30 ||
  appliance_fail "unopenable tick lock not logged"
sleep 0.3
check "unopenable lock: no poll" "$n" "$(hotswaps)"
kill -0 "$pid" || appliance_fail "watch ended on an unopenable tick lock"
check "no database left open after an unopenable lock" "$fds0" "$(ls "/proc/$pid/fd" | wc -l)"
rmdir "$hlock"

# ---- a store that cannot be opened: skipped, the watcher carries on
mv "$(appliance_db)" "$(appliance_db).aside"
mkdir "$(appliance_db)"
poll_uevent "remove@/block/sdx" ACTION=remove SUBSYSTEM=block
poll_wait_for 'grep -q "cannot open db" "$RZ_APPL/watch.err"' 30 || appliance_fail "no open failure logged"
sleep 0.3
kill -0 "$pid" || appliance_fail "watch ended on a failed open"
check "no database or lock left open after a failed open" "$fds0" "$(ls "/proc/$pid/fd" | wc -l)"
rmdir "$(appliance_db)"
mv "$(appliance_db).aside" "$(appliance_db)"
n=$(hotswaps)
poll_uevent "remove@/block/sdx" ACTION=remove SUBSYSTEM=block
poll_wait_for '[ "$(hotswaps)" -gt '"$n"' ]' 30 || appliance_fail "no poll once the store is back"

# ---- events lost while a poll runs: logged, one catch-up poll, still watching
appliance_smartctl sda --args '-x -j*' --fixture scrutiny__smart-ata-full.json --sleep 3 --once
n=$(hotswaps)
poll_uevent "remove@/block/sdx" ACTION=remove SUBSYSTEM=block
sleep 0.5
poll_uevent -n 20000 "change@/block/sda" ACTION=change SUBSYSTEM=block DEVNAME=sda
poll_wait_for 'grep -q "watch: uevents lost" "$RZ_APPL/watch.err"' 15 ||
  appliance_fail "overflow not noticed: $(tail -3 "$RZ_APPL/watch.err")"
poll_wait_for '[ "$(hotswaps)" -ge '"$((n + 2))"' ]' 10 || appliance_fail "no catch-up poll"
kill -0 "$pid" || appliance_fail "watch ended on lost events"

# ---- a real block device: add settles 15 s, remove polls at once
loopn=""
for cand in $(seq $((300 + RANDOM % 200)) 520); do
  if poll_loop_ctl add "$cand" >/dev/null 2>&1; then loopn=$cand; break; fi
done
[ -n "$loopn" ] || appliance_skip "cannot add a loop device"
added=$(date +%s)
n=$(hotswaps)
poll_wait_for 'grep -q "uevent: block add — settling 15s" "$RZ_APPL/watch.err"' 30 || {
  poll_loop_ctl remove "$loopn" >/dev/null 2>&1
  appliance_fail "no add seen for loop$loopn"
}
sleep 5
check "nothing during the settle" "$n" "$(hotswaps)"
poll_wait_for '[ "$(hotswaps)" -gt '"$n"' ]' 20 || appliance_fail "no poll after the settle"
started=$(sql "SELECT MAX(started_ts) FROM polls WHERE kind='hotswap'")
[ $((started - added)) -ge 14 ] || appliance_fail "the add poll came after $((started - added)) s"
echo "ok: add poll $((started - added)) s after the add"
sleep 1
n=$(hotswaps)
poll_loop_ctl remove "$loopn" >/dev/null || appliance_fail "cannot remove loop$loopn"
poll_wait_for '[ "$(hotswaps)" -gt '"$n"' ]' 30 || appliance_fail "no poll right after the remove"

# ---- the program file replaced on disk: re-executed, same pid and arguments
cp "$RZ_BIN" "$BIN.new"
mv "$BIN.new" "$BIN"
starts=$(log_count 'rezuridovi watch started')
poll_uevent "add@/class/net/eth9" ACTION=add SUBSYSTEM=net
poll_wait_for '[ "$(log_count "rezuridovi watch started")" -gt '"$starts"' ]' 30 || appliance_fail "not re-executed"
check_match "replacement logged" "watch: $BIN was replaced, executing the new binary" "$(cat "$RZ_APPL/watch.err")"
check "same process" "0" "$(kill -0 "$pid"; echo $?)"
check "same arguments" "$cmdline0" "$(tr '\0' ' ' <"/proc/$pid/cmdline")"
check "runs the new file" "$BIN" "$(readlink "/proc/$pid/exe")"
n=$(hotswaps)
poll_uevent "remove@/block/sdx" ACTION=remove SUBSYSTEM=block
poll_wait_for '[ "$(hotswaps)" -gt '"$n"' ]' 30 || appliance_fail "the new image does not poll"
check "store intact" "ok" "$(sql "PRAGMA integrity_check")"
kill "$pid"
