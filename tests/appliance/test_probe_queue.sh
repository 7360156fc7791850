#!/bin/bash
# Surface tests of two disks one behind the other, stops while queued and
# while mapping, a test killed mid-map whose state file the next probe-stop
# or probe repairs, and the --max-rate pace.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin

fixture=scrutiny__smart-ata-full.json
appliance_disk sda --fixture "$fixture" --loop 160 --slot 1
appliance_disk sdb --serial RZQUEUED02 --loop 32 --slot 2 --pci 0000:02:00.0
appliance_smartctl sdb --args '-i -j*' --text '{"smartctl":{"exit_status":0},"serial_number":"RZQUEUED02","device":{"protocol":"ATA"}}'
A=$(probe_serial_of sda)
B=RZQUEUED02
sA=$(probe_state_file "$A")

# A full test of sda held at 24 MiB/s takes about 12 s (map and samples).
slow_a() { probe_start "$1" probe --serial "$A" --mode full --json --max-rate 24; }

# --- the pace under --max-rate, and a second disk queued behind ---
slow_a a1
probe_wait "$A" phase verify 30
# A closed terminal or pipe does not end a test.
appliance_sh "kill -HUP $(probe_inner_pid "$A"); kill -PIPE $(probe_inner_pid "$A")"
probe_start b1 probe --serial "$B" --mode quick --json
probe_wait "$B" phase queued 30
check "queued: status" running "$(probe_state "$B" status)"
probe_finish a1
check "first: done" '0 done' "$PROBE_RC $(probe_state "$A" status)"
avg=$(probe_state "$A" speed.avg_mibs)
check_match "max-rate: the average at or just under 24 MiB/s ($avg)" '^(2[0-3]\.[0-9]+|24(\.0+)?|2[0-3])$' "$avg"
check "max-rate: recorded" 24 "$(probe_state "$A" speed.max_rate_mibs)"
probe_finish b1
check "queued: then done" '{"ok":true,"status":"done","verdict":"good","probe_id":2}' "$PROBE_LINE"
check "queued: waited, then its turn" "$B waits for the test of another disk|$B: its turn" \
  "$(grep -o "$B waits for the test of another disk\|$B: its turn" "$RZ_APPL/b1.err" | paste -sd'|')"
a_end=$(probe_state "$A" finished_ts)
b_map=$(probe_state "$B" snap0.ts)
check "queued: its test began after the other ended" yes "$([ "$b_map" -ge "$a_end" ] && echo yes || echo no)"

# --- a stop while queued ---
slow_a a2
probe_wait "$A" phase verify 30
probe_start b2 probe --serial "$B" --json
probe_wait "$B" phase queued 30
appliance_sh "kill -TERM $(probe_inner_pid "$B")"
probe_finish b2
check "stopped while queued" '0 {"ok":true,"status":"stopped","verdict":null,"probe_id":3}' "$PROBE_RC $PROBE_LINE"
check "stopped while queued: phase kept" queued "$(probe_state "$B" phase)"
probe_check_row "$B"

# --- a stop while mapping ---
probe_wait_min "$A" map.done 40 30
appliance_sh "kill -TERM $(probe_inner_pid "$A")"
probe_finish a2
check "stopped while mapping" '0 {"ok":true,"status":"stopped","verdict":null,"probe_id":4}' "$PROBE_RC $PROBE_LINE"
check_match "stopped while mapping: the map ends unread" '^[a-f]{40,}\.+$' "$(probe_state "$A" map.codes)"
check "stopped while mapping: no samples" 0 "$(probe_state "$A" stats.read_samples)"
check "stopped while mapping: last phase" snapshot1 "$(probe_state "$A" phase)"
probe_check_row "$A"

# --- killed mid-map: probe-stop repairs the file ---
n_short=$(appliance_calls smartctl | grep -c -- '-t short.*/dev/sda$')
slow_a a3
probe_wait_min "$A" map.done 10 30
appliance_sh "kill -KILL $(probe_inner_pid "$A")"
probe_finish a3
check "killed: the file still says running" running "$(probe_state "$A" status)"
out=$(appliance_rz probe-stop --serial "$A" 2>/dev/null)
check "probe-stop after the crash" '{"ok":false,"error":"not_running","stale_state_fixed":true} 1' "$out $?"
check "repaired: failed" "failed|process ended without finishing" \
  "$(probe_state "$A" status)|$(probe_state "$A" error)"
check "repaired: a failed row" "failed|" \
  "$(appliance_sql "SELECT status,verdict FROM probes WHERE serial='$A' ORDER BY probe_id DESC LIMIT 1")"
probe_check_row "$A"

# --- killed mid-map: the next probe repairs, then runs its own test ---
slow_a a4
probe_wait_min "$A" map.done 10 30
appliance_sh "kill -KILL $(probe_inner_pid "$A")"
probe_finish a4
rows=$(appliance_sql 'SELECT COUNT(*) FROM probes')
line=$(appliance_rz probe --serial "$A" --json 2>/dev/null)
check "after a crash: the new test runs" 0 $?
check "after a crash: two rows, the dead test's first" "failed|done" \
  "$(appliance_sql "SELECT group_concat(status,'|') FROM (SELECT status FROM probes WHERE probe_id>$rows ORDER BY probe_id)")"
check_match "after a crash: the dead test's row says why" '"error":"process ended without finishing"' \
  "$(appliance_sql "SELECT result_json FROM probes WHERE probe_id=$((rows + 1))")"
check "after a crash: result" '{"ok":true,"status":"done","verdict":"good","probe_id":'$((rows + 2))'}' "$line"
# --- killed mid-map, then a new test while the database is busy: the new test
# publishes its own state at once, and a stop during the wait for the
# database keeps the dead test's row ---
slow_a a5
probe_wait_min "$A" map.done 10 30
dead=$(probe_inner_pid "$A")
dead_started=$(probe_state "$A" started_ts)
appliance_sh "kill -KILL $dead"
probe_finish a5
rows=$(appliance_sql 'SELECT COUNT(*) FROM probes')
probe_db_hold
probe_start a6 probe --serial "$A" --json
for ((i = 0; i < 50; i++)); do
  pid=$(probe_state "$A" pid)
  [ -n "$pid" ] && [ "$pid" != "$dead" ] && break
  sleep 0.1
done
check "busy database: the new test's state at once" "running|" \
  "$(probe_state "$A" status)|$(probe_state "$A" error)"
sleep 0.5
appliance_sh "kill -TERM $(probe_inner_pid "$A")"
sleep 0.5
probe_db_release
probe_finish a6
check "busy database: stopped" "0 stopped" "$PROBE_RC $(probe_state "$A" status)"
check "busy database: the dead test's row, then the new one" "failed:$dead_started|stopped" \
  "$(appliance_sql "SELECT group_concat(s,'|') FROM (SELECT status||CASE status WHEN 'failed' THEN ':'||started_ts ELSE '' END AS s FROM probes WHERE probe_id>$rows ORDER BY probe_id)")"

# --- the lock file deleted under a running test: a second test is refused ---
slow_a a7
probe_wait "$A" phase verify 30
first=$(probe_inner_pid "$A")
rm -f "$RZ_APPL/usr/app/vexa/var/platewick/probe/$A.lock"
line=$(appliance_rz probe --serial "$A" --json 2>/dev/null)
check "lock deleted: refused" '4 {"ok":false,"refused":"running"}' "$? $line"
check "lock deleted: the running test's file" "$first running" "$(probe_inner_pid "$A") $(probe_state "$A" status)"
appliance_sh "kill -TERM $first"
probe_finish a7
check "lock deleted: the first test ends as stopped" "0 stopped" "$PROBE_RC $(probe_state "$A" status)"

check "stops and crashes ran no self-test" "$n_short" \
  "$(($(appliance_calls smartctl | grep -c -- '-t short.*/dev/sda$') - 1))"
