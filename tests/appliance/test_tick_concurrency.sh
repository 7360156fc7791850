#!/bin/bash
# Several ticks, dumps, a watcher's hot-swap polls and status calls at once on
# one store: one poll at a time, every poll closed, no lost rows, no
# "database is locked" failure, an intact store.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/poll_helpers.sh"
appliance_begin
sql() { poll_sql "$1"; }

for d in sda sdb sdc sdd; do
  appliance_disk "$d" --fixture scrutiny__smart-ata-full.json --serial "CONC-$d" --wwn "5000c500a1b2c3$(printf '%02x' "'${d:2}")"
  appliance_smartctl "$d" --args '-x -j*' --fixture scrutiny__smart-ata-full.json --sleep 0.2 --default
done
OUT=$RZ_APPL/conc
mkdir -p "$OUT"

appliance_run "$RZ_BIN" watch 2>"$OUT/watch.err" &
wns=$!
wpid=$(poll_child_pid "$wns") || appliance_fail "watch did not start"
poll_wait_for "grep -q 'watch started' '$OUT/watch.err'" 5 || appliance_fail "watch start"

# A poll holds the tick lock; every other tick or dump started meanwhile gives
# up at once. Each round therefore starts one poller ahead of the crowd, a tick
# in the first round and a dump after it, so that every kind gets to poll.
pids=()
for round in 1 2 3; do
  case $round in
    1) appliance_rz tick 2>"$OUT/tick.$round.lead.err" & pids+=($!) ;;
    *) appliance_rz dump 2>"$OUT/dump.$round.lead.err" & pids+=($!) ;;
  esac
  sleep 0.3
  for i in 1 2 3; do
    appliance_rz tick 2>"$OUT/tick.$round.$i.err" & pids+=($!)
    appliance_rz dump 2>"$OUT/dump.$round.$i.err" & pids+=($!)
    appliance_rz dump --serial conc-sdb 2>"$OUT/dumps.$round.$i.err" & pids+=($!)
    appliance_rz status >"$OUT/status.$round.$i.out" 2>"$OUT/status.$round.$i.err" & pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || appliance_fail "a command failed (exit $?)"; done
  pids=()
  # The watcher's poll skips a held lock, so its event comes once the round's
  # pollers are done, with status calls racing it.
  poll_uevent "remove@/block/sdz" ACTION=remove SUBSYSTEM=block
  for i in 1 2 3 4; do
    appliance_rz status >"$OUT/status.$round.b$i.out" 2>"$OUT/status.$round.b$i.err" & pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || appliance_fail "a status call failed (exit $?)"; done
  pids=()
  # Let the watcher's poll finish before the next round.
  sleep 1.5
done
sleep 2
kill "$wpid"

check "no store errors anywhere" "" "$(cat "$OUT"/*.err | grep -E 'SQL error|database is locked|cannot open db' | head -3)"
check "every status answered" "0" \
  "$(for f in "$OUT"/status.*.out; do grep -qE '^\{"collector":"ok",.*"last_poll":[0-9]+\}$' "$f" || echo "$f"; done | wc -l)"
kinds=$(sql "SELECT group_concat(kind) FROM (SELECT DISTINCT kind FROM polls ORDER BY kind)")
check_match "ticks, dumps and the watcher all polled" 'hotswap.*hourly.*manual' "$kinds"
check "one hourly poll per slot" "0" \
  "$(sql "SELECT COUNT(*) FROM (SELECT sched_slot_ts FROM polls WHERE kind='hourly' GROUP BY 1 HAVING COUNT(*)>1)")"
check "every poll closed ok" "0" "$(sql "SELECT COUNT(*) FROM polls WHERE finished_ts IS NULL OR status<>'ok'")"
check "one poll at a time" "0" \
  "$(sql "SELECT COUNT(*) FROM polls a JOIN polls b ON b.poll_id=a.poll_id+1 WHERE b.started_ts < a.finished_ts")"
check "no lost rows" "$(sql "SELECT COUNT(*) FROM readings")" "$(sql "SELECT SUM(rows_written) FROM polls")"
check "each reading belongs to a poll" "0" \
  "$(sql "SELECT COUNT(*) FROM readings WHERE poll_id NOT IN (SELECT poll_id FROM polls)")"
check "integrity" "ok" "$(sql "PRAGMA integrity_check")"
echo "polls: $(sql "SELECT kind||':'||COUNT(*) FROM polls GROUP BY kind" | tr '\n' ' ')"
