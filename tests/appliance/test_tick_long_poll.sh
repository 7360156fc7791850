#!/bin/bash
# While one tick's poll holds the store for longer than the busy time-out
# (a slow disk), a second tick gives up at once with its log line, a dump
# returns quietly, and status still answers.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/poll_helpers.sh"
appliance_begin
sql() { poll_sql "$1"; }

appliance_disk sda --fixture scrutiny__smart-ata-full.json --slot 1
appliance_rz tick 2>/dev/null || appliance_fail "first tick"
sql "UPDATE meta SET value=0 WHERE key='last_tick_ts'"
sql "DELETE FROM polls"   # the slot needs its hourly poll again

appliance_smartctl sda --args '-x -j*' --fixture scrutiny__smart-ata-full.json --sleep 14 --once
appliance_rz tick 2>"$RZ_APPL/slow.err" &
slow=$!
poll_wait_for "appliance_calls smartctl | tail -1 | grep -q /dev/sda" 10 || appliance_fail "slow poll did not start"
sleep 0.5

t0=$(date +%s%N)
appliance_rz tick 2>"$RZ_APPL/second.err"
rc=$?
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
check "second tick: exit 0" "0" "$rc"
check_match "second tick: its log line" 'another tick running' "$(cat "$RZ_APPL/second.err")"
[ "$ms" -lt 3000 ] || appliance_fail "second tick took ${ms} ms"
echo "ok: second tick gave up in ${ms} ms"

appliance_rz dump 2>"$RZ_APPL/dump.err"
check "dump during the poll: exit 0, silent" "0|" "$?|$(cat "$RZ_APPL/dump.err")"

out=$(appliance_rz status 2>"$RZ_APPL/status.err")
check "status during the poll: exit 0" "0" "$?"
check_match "status answers" '^\{"collector":"ok",' "$out"
check "status: no store error" "" "$(cat "$RZ_APPL/status.err")"

wait "$slow" || appliance_fail "slow tick"
check "the slow poll itself completed" "hourly|ok|1" "$(sql "SELECT kind,status,disks_seen FROM polls")"
