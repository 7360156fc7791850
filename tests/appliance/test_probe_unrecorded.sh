#!/bin/bash
# A result that could not be recorded is never reported as a success. The
# data directory is a small tmpfs: with a database that cannot be opened, and
# then with the file system full, a finished test and a stopped one answer
# "ok":false with their status, exit 1, and log one line saying why nothing
# was recorded; the database keeps its rows and a state file that could not
# be written keeps the previous test.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin

appliance_disk sda --fixture scrutiny__smart-ata-full.json --loop 16 --slot 1
serial=$(probe_serial_of sda)

# The data directory inside the appliance, on its own 4 MiB tmpfs (seen only
# inside, so the helpers below read it from there).
D=/usr/app/vexa/var/platewick
appliance_sh "mkdir -p $D && mount -t tmpfs -o size=4m,mode=0755 rz-data $D" || appliance_fail "cannot mount the tmpfs"

inner_state() {
  appliance_sh "cat $D/probe/$serial.json" >"$RZ_APPL/inner_state.json" 2>/dev/null
  probe_json "$RZ_APPL/inner_state.json" "$1"
}
inner_rows() {
  appliance_sh "sqlite3 $D/platewick.db 'SELECT COUNT(*) FROM probes'"
}
fill_data_dir() {
  appliance_sh "dd if=/dev/zero of=$D/fill bs=4k >/dev/null 2>&1; true"
  appliance_sh "echo x >$D/canary" 2>/dev/null && appliance_fail "the tmpfs is not full"
}
unrecorded_lines() {
  grep -c "probe: $serial: the result could not be recorded" "$1"
}
# unrecorded_test NAME WHY: a quick test that finds the disk good but cannot
# write its row: exit 1, "ok":false in the usual line, and one log line that
# ends with WHY (an ERE).
unrecorded_test() {
  local name=$1 why=$2 line rc
  line=$(appliance_rz probe --serial "$serial" --mode quick --json 2>"$RZ_APPL/$name.err")
  rc=$?
  check "$name: exit 1" 1 "$rc"
  check "$name: result line" '{"ok":false,"status":"done","verdict":"good","probe_id":0}' "$line"
  check "$name: one unrecorded line" 1 "$(unrecorded_lines "$RZ_APPL/$name.err")"
  check_match "$name: why" "probe: $serial: the result could not be recorded in $D/platewick\.db $why\$" \
    "$(cat "$RZ_APPL/$name.err")"
}

# --- a clean test while there is room ---
line=$(appliance_rz probe --serial "$serial" --mode quick --json 2>"$RZ_APPL/clean.err")
check "clean: exit 0" 0 $?
check "clean: result line" '{"ok":true,"status":"done","verdict":"good","probe_id":1}' "$line"
check "clean: no unrecorded line" 0 "$(unrecorded_lines "$RZ_APPL/clean.err")"

# --- a database that cannot be opened: the state file alone holds the result ---
appliance_sh "mv $D/platewick.db $D/platewick.keep && mkdir $D/platewick.db" || appliance_fail "cannot hide the database"
unrecorded_test no-database '\(cannot open: unable to open database file\); only the state file holds it'
check "no database: the state file holds the test" "done good" "$(inner_state status) $(inner_state verdict.code)"
nodb_started=$(inner_state started_ts)
appliance_sh "rmdir $D/platewick.db && mv $D/platewick.keep $D/platewick.db" || appliance_fail "cannot restore the database"

# --- a full data directory: neither the row nor the state file ---
fill_data_dir
unrecorded_test full \
  "\(insert failed: database or disk is full\), nor written to $D/probe/$serial\.json \(No space left on device\)"
check "full: no new row" 1 "$(inner_rows)"
check "full: the state file still shows the test before" "$nodb_started done" "$(inner_state started_ts) $(inner_state status)"

# --- a stopped test whose row cannot be written ---
appliance_sh "rm -f $D/fill"
holder=$(appliance_sh "(exec 9>>$D/probe/.all.lock; flock 9; exec sleep 300) </dev/null >/dev/null 2>&1 & echo \$!")
probe_start stopped probe --serial "$serial" --mode quick --json
for ((i = 0; i < 100; i++)); do
  [ "$(inner_state phase)" = queued ] && [ "$(inner_state started_ts)" != "$nodb_started" ] && break
  sleep 0.1
done
check "stopped: queued behind the held lock" queued "$(inner_state phase)"
fill_data_dir
check_match "stopped: probe-stop sent the signal" '^\{"ok":true,"pid":[0-9]+\}$' "$(appliance_rz probe-stop --serial "$serial")"
probe_finish stopped
appliance_run kill "$holder"
check "stopped: exit 1" 1 "$PROBE_RC"
check "stopped: result line" '{"ok":false,"status":"stopped","verdict":null,"probe_id":0}' "$PROBE_LINE"
check "stopped: one unrecorded line" 1 "$(unrecorded_lines "$RZ_APPL/stopped.err")"
check_match "stopped: why" \
  "the result could not be recorded in $D/platewick\.db \(insert failed: database or disk is full\), nor written to" \
  "$(cat "$RZ_APPL/stopped.err")"
check "stopped: no new row" 1 "$(inner_rows)"
exit 0
