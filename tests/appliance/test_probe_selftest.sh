#!/bin/bash
# The drive's short self-test inside a surface test, driven by the fake
# smartctl: its progress in the state file while it runs, a second test of
# the same disk refused meanwhile, a stop that aborts it in the drive, a
# failing self-test making the verdict "bad", and the ways it ends
# "unsupported" (with an abort when the drive may still be running it).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin

fixture=scrutiny__smart-ata-full.json
appliance_disk sda --fixture "$fixture" --loop 64 --slot 1
serial=$(probe_serial_of sda)
state=$(probe_state_file "$serial")
D=$RZ_APPL/data
printf '%s' '{"smartctl":{"exit_status":0},"ata_smart_data":{"self_test":{"status":{"value":243}}}}' >"$D/running30.json"
cat >"$D/failed.json" <<'EOF'
{"smartctl":{"exit_status":0},"ata_smart_data":{"self_test":{"status":{"value":115}}},
 "ata_smart_self_test_log":{"standard":{"table":[{"type":{"value":1,"string":"Short offline"},
 "status":{"value":115,"string":"Completed: read failure","passed":false},"lifetime_hours":14600,"lba":123456}]}}}
EOF

# Rules of sda: the fixture for everything, plus the given ones in front.
sda_rules() {
  appliance_smartctl_clear sda
  appliance_smartctl sda --fixture "$fixture" --default
}
smartctl_calls_sda() {
  appliance_calls smartctl | grep ' /dev/sda$' | sed 's/ -d sat \/dev\/sda$//'
}

# --- a self-test that keeps running ---
sda_rules
appliance_smartctl sda --args '-c -l selftest*' --json "$D/running30.json"
probe_start first probe --serial "$serial" --mode quick --json
probe_wait "$serial" selftest.status running 60
probe_wait "$serial" selftest.remaining_pct 30 30
check "running: phase" selftest "$(probe_state "$serial" phase)"
check "running: status" running "$(probe_state "$serial" status)"

# A second test of the disk is refused and leaves the file alone. (The
# first test rewrites its file every poll: retry when it just did.)
for attempt in 1 2 3; do
  before=$(sha1sum <"$state")
  out=$(appliance_rz probe --serial "$serial" --mode full --json 2>/dev/null)
  rc=$?
  after=$(sha1sum <"$state")
  [ "$before" = "$after" ] && break
done
check "second test: refused" '{"ok":false,"refused":"running"} 4' "$out $rc"
check "second test: state file untouched" "$before" "$after"
check "second test: still the first one's mode" quick "$(probe_state "$serial" mode)"

# A stop during the self-test aborts it in the drive.
pid=$(probe_inner_pid "$serial")
appliance_sh "kill -TERM $pid"
probe_finish first
check "stopped: exit 0" 0 "$PROBE_RC"
check "stopped: result line" '{"ok":true,"status":"stopped","verdict":null,"probe_id":1}' "$PROBE_LINE"
check "stopped: self-test skipped" skipped "$(probe_state "$serial" selftest.status)"
check_match "stopped: no verdict" '"verdict":null' "$(cat "$state")"
check_match "stopped: the drive was told to abort" '^-c -l selftest -j
-X -j
-x -j$' "$(smartctl_calls_sda | tail -3)"
check "stopped: row" "stopped|" "$(appliance_sql "SELECT status,verdict FROM probes WHERE probe_id=1")"
probe_check_row "$serial"

# --- a failing self-test: "bad" ---
sda_rules
appliance_smartctl sda --args '-c -l selftest*' --json "$D/failed.json"
line=$(appliance_rz probe --serial "$serial" --json 2>/dev/null)
check "failed self-test: result line" '{"ok":true,"status":"done","verdict":"bad","probe_id":2}' "$line"
check "failed self-test: status" failed "$(probe_state "$serial" selftest.status)"
check "failed self-test: first error LBA" 123456 "$(probe_state "$serial" selftest.lba_first_error)"
check "failed self-test: reasons" "selftest_failed:1,verify_unsupported:1" "$(probe_reasons "$serial")"
probe_check_row "$serial"

# --- a poll that fails: unsupported, and the drive's test is aborted ---
sda_rules
appliance_smartctl sda --args '-c -l selftest*' --silent
line=$(appliance_rz probe --serial "$serial" --json 2>/dev/null)
check "failed poll: result line" '{"ok":true,"status":"done","verdict":"good","probe_id":3}' "$line"
check "failed poll: unsupported" unsupported "$(probe_state "$serial" selftest.status)"
check_match "failed poll: aborted after the poll" '^-c -l selftest -j
-X -j
-x -j$' "$(smartctl_calls_sda | tail -3)"

# --- a start the drive refuses: unsupported, no poll ---
for start in '{"smartctl":{"exit_status":0,"messages":[{"string":"Can'"'"'t start self-test without aborting current test"}]}}' \
  '{"smartctl":{"exit_status":4}}'; do
  sda_rules
  appliance_smartctl sda --args '-t short*' --text "$start"
  line=$(appliance_rz probe --serial "$serial" --json 2>/dev/null)
  check "refused start: verdict left to the map" done "$(probe_state "$serial" status)"
  check "refused start: unsupported" unsupported "$(probe_state "$serial" selftest.status)"
  check_match "refused start: no poll" '^-t short -j
-x -j$' "$(smartctl_calls_sda | tail -2)"
done
