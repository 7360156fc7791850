#!/bin/bash
# The time budget and the disappear pass's guards: a poll whose budget runs
# out (SIGALRM, as the 240-second alarm sends it) finishes the disk in hand,
# closes "partial" and marks nobody gone; an inventory that cannot read
# /sys/block marks nobody gone either.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/poll_helpers.sh"
appliance_begin
sql() { poll_sql "$1"; }

for d in sda sdb sdc sdd sde sdf; do
  appliance_disk "$d" --fixture scrutiny__smart-ata-full.json --serial "SER-$d" --wwn "5000c500a1b2c3$(printf '%02x' "'${d:2}")"
done
appliance_rz dump 2>/dev/null || appliance_fail "first dump"
check "six disks known" "6|6" "$(sql "SELECT disks_seen,(SELECT COUNT(*) FROM disks WHERE present=1) FROM polls")"

# ---- the budget runs out while sdc is being read
appliance_unplug sdf
appliance_smartctl sdc --args '-x -j*' --fixture scrutiny__smart-ata-full.json --sleep 3 --once
calls0=$(appliance_call_count smartctl)
appliance_rz dump 2>"$RZ_APPL/partial.err" &
ns=$!
pid=$(poll_child_pid "$ns")
[ -n "$pid" ] || appliance_fail "no dump process"
poll_wait_for "appliance_calls smartctl | tail -n +$((calls0 + 1)) | grep -q /dev/sdc" 20 ||
  appliance_fail "sdc was never read"
kill -ALRM "$pid"
wait "$ns" || appliance_fail "partial dump exit status"

reached=$(appliance_calls smartctl | tail -n +$((calls0 + 1)) | grep -o '/dev/sd[a-z]*' | sort -u | wc -l)
check "closed partial after the disk in hand" "partial|$reached" "$(sql "SELECT status,disks_seen FROM polls WHERE poll_id=2")"
[ "$reached" -lt 5 ] || appliance_fail "the poll went on after the budget ($reached disks)"
check_match "partial logged" 'timeout — committing partial' "$(cat "$RZ_APPL/partial.err")"
check_match "poll line" 'manual poll #2: [0-9]+ disks' "$(cat "$RZ_APPL/partial.err")"
check "no disappear pass: the unplugged disk stays present" "1" "$(sql "SELECT present FROM disks WHERE serial='SER-SDF'")"
check "nobody gone" "0" "$(sql "SELECT COUNT(*) FROM disks WHERE present=0")"

appliance_rz dump 2>/dev/null
check "the next full poll marks it gone" "SER-SDF" "$(sql "SELECT serial FROM disks WHERE present=0")"

# ---- /sys/block unreadable: no inventory, nobody marked gone
appliance_disk sdf --fixture scrutiny__smart-ata-full.json --serial SER-sdf --wwn 5000c500a1b2c366
appliance_rz dump 2>/dev/null
check "all back" "6" "$(sql "SELECT COUNT(*) FROM disks WHERE present=1")"
alerts0=$(sql "SELECT COUNT(*) FROM alerts WHERE rule_id='R-DISAPPEAR'")
chmod 000 "$RZ_APPL/sys/block"
appliance_run setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search \
  "$RZ_BIN" dump 2>"$RZ_APPL/noinv.err"
rc=$?
chmod 755 "$RZ_APPL/sys/block"
check "dump without an inventory still ends well" "0" "$rc"
check "its poll saw no disk" "0|ok" "$(sql "SELECT disks_seen,status FROM polls ORDER BY poll_id DESC LIMIT 1")"
check "nobody marked gone" "6" "$(sql "SELECT COUNT(*) FROM disks WHERE present=1")"
check "no disappear alerts" "$alerts0" "$(sql "SELECT COUNT(*) FROM alerts WHERE rule_id='R-DISAPPEAR'")"
check_match "logged" 'no disk inventory' "$(cat "$RZ_APPL/noinv.err")"
