#!/bin/bash
# The surface test end to end on loop disks: a clean quick and a clean full
# test (every cell read, READ method, 128 samples, the drive's self-test,
# verdict, result line, the row holding the final state file), and the ways
# a test is refused or fails before it reads anything.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin

appliance_disk sda --fixture scrutiny__smart-ata-full.json --loop 256 --slot 1
appliance_disk sdb --serial RZNOTOPEN1 --slot 2   # listed, but no device node
serial=$(probe_serial_of sda)
state=$(probe_state_file "$serial")

# --- a clean quick test ---
line=$(appliance_rz probe --serial "$serial" --mode quick --json 2>"$RZ_APPL/quick.err")
check "quick: exit 0" 0 $?
check "quick: result line" '{"ok":true,"status":"done","verdict":"good","probe_id":1}' "$line"
check "quick: status" done "$(probe_state "$serial" status)"
check "quick: phase of the final file" verdict "$(probe_state "$serial" phase)"
check "quick: method" read "$(probe_state "$serial" map.method)"
check "quick: 256 cells of 1 MiB" "256 1048576" "$(probe_state "$serial" map.cells) $(probe_state "$serial" map.cell_bytes)"
check "quick: every cell done" 256 "$(probe_state "$serial" map.done)"
check_match "quick: every cell read with a latency class" '^[a-f]{256}$' "$(probe_state "$serial" map.codes)"
check "quick: 128 samples" 128 "$(probe_state "$serial" stats.read_samples)"
check "quick: no read errors" "0 0" "$(probe_state "$serial" stats.read_errors) $(probe_state "$serial" stats.verify_errors)"
check "quick: self-test passed" passed "$(probe_state "$serial" selftest.status)"
check "quick: verdict" good "$(probe_state "$serial" verdict.code)"
check "quick: reasons" "clean:0,verify_unsupported:1" "$(probe_reasons "$serial")"
check "quick: eta 0 at the end" 0 "$(probe_state "$serial" eta_s)"
check "quick: capacity" 268435456 "$(probe_state "$serial" capacity_bytes)"
check "quick: kind and port" "ata ata1" "$(probe_state "$serial" kind) $(probe_state "$serial" ata_port)"
probe_check_row "$serial"
check "quick: row" "done|good|quick|1" \
  "$(appliance_sql "SELECT status,verdict,mode,finished_ts>=started_ts FROM probes WHERE probe_id=1")"
check_match "quick: probe_done event" '"probe_id":1,.*"status":"done","verdict":"good"' \
  "$(appliance_sql "SELECT detail FROM events WHERE type='probe_done'")"
check_match "quick: log names the READ fallback" 'takes no SCSI commands, the map uses READ' "$(cat "$RZ_APPL/quick.err")"
check_match "quick: log ends with the verdict" "probe: $serial done verdict good \(probe_id 1\)" "$(cat "$RZ_APPL/quick.err")"
# smartctl was asked in this order, each time with the chosen type (the
# peer sdb on the same controller gets its link counters read too).
calls=$(appliance_calls smartctl | grep " /dev/sda$" | sed 's/ -d sat \/dev\/sda$//' | tr '\n' '|')
check "quick: smartctl calls" "-i -j -n standby|-x -j|-A -j|-t short -j|-c -l selftest -j|-x -j|" "$calls"

# --- a clean full test ---
line=$(appliance_rz probe --serial "$serial" --mode full --json 2>"$RZ_APPL/full.err")
check "full: exit 0" 0 $?
check "full: result line" '{"ok":true,"status":"done","verdict":"good","probe_id":2}' "$line"
check "full: every cell done" 256 "$(probe_state "$serial" map.done)"
check_match "full: every cell read" '^[a-f]{256}$' "$(probe_state "$serial" map.codes)"
check "full: the whole disk was read" 256 "$(probe_state "$serial" stats.verify_mib)"
check "full: 128 samples" 128 "$(probe_state "$serial" stats.read_samples)"
check "full: mode" full "$(probe_state "$serial" mode)"
probe_check_row "$serial"

# --- refusals: nothing is created ---
rm -f "$state"
rows=$(appliance_sql 'SELECT COUNT(*) FROM probes')
for args in "--mode quick" "--serial $serial --mode QUICK" "--serial $serial --mode fast" "--serial ../x --mode quick" \
  "--serial .hidden"; do
  # shellcheck disable=SC2086
  out=$(appliance_rz probe $args --json 2>/dev/null)
  rc=$?
  case "$args" in
    *QUICK* | *fast*) check "refused: $args" '{"ok":false,"error":"bad_mode"} 2' "$out $rc" ;;
    *) check "refused: $args" '{"ok":false,"error":"bad_serial"} 2' "$out $rc" ;;
  esac
done
check "refusals write no state file" no "$([ -e "$state" ] && echo yes || echo no)"
check "refusals write no row" "$rows" "$(appliance_sql 'SELECT COUNT(*) FROM probes')"

# --- failures after the lock: a row, a failed file, exit 1 ---
line=$(appliance_rz probe --serial NOSUCHDISK9 --json 2>/dev/null)
check "unknown serial: exit 1" 1 $?
check "unknown serial: result line" '{"ok":false,"status":"failed","verdict":null,"probe_id":3}' "$line"
check "unknown serial: error" serial_not_found "$(probe_state NOSUCHDISK9 error)"
check "unknown serial: failed in identify" "failed identify" \
  "$(probe_state NOSUCHDISK9 status) $(probe_state NOSUCHDISK9 phase)"
check "unknown serial: no mode means quick" quick "$(probe_state NOSUCHDISK9 mode)"
probe_check_row NOSUCHDISK9

line=$(appliance_rz probe --serial rznotopen1 --mode full --json 2>/dev/null)
check "no device node: exit 1" 1 $?
check "no device node: result line" '{"ok":false,"status":"failed","verdict":null,"probe_id":4}' "$line"
check "no device node: error" "open /dev/sdb: No such file or directory" "$(probe_state rznotopen1 error)"
check "no device node: the disk's own serial in the row" "RZNOTOPEN1|failed" \
  "$(appliance_sql "SELECT serial,status FROM probes WHERE probe_id=4")"

# A size that does not parse fails the test instead of guessing.
appliance_disk sdc --serial RZBADSIZE1 --loop 8 --slot 3
appliance_sysfs sdc size '12x4'
line=$(appliance_rz probe --serial RZBADSIZE1 --json 2>/dev/null)
check "bad size: exit 1" 1 $?
check_match "bad size: error" "^size of /dev/sdc unreadable" "$(probe_state RZBADSIZE1 error)"
# A size beyond 2 TiB is read whole (64 bits).
appliance_sysfs sdc size 39063650304
appliance_rz probe --serial RZBADSIZE1 --json >/dev/null 2>&1
check "20 TB size read whole" 20000588955648 "$(probe_state RZBADSIZE1 capacity_bytes)"
check "20 TB: 4096 cells" 4096 "$(probe_state RZBADSIZE1 map.cells)"

# A disk the inventory cannot list (no serial file) is found by its VPD
# page; under 1 MiB it has no cells, so it can never be "good".
appliance_disk sdd --serial RZTINY0001 --no-serial --loop 1 --sectors 1024 --slot 4 --pci 0000:04:00.0
line=$(appliance_rz probe --serial rztiny0001 --json 2>"$RZ_APPL/tiny.err")
check "tiny disk: done, inconclusive" 0 $?
check_match "tiny disk: result line" '^\{"ok":true,"status":"done","verdict":"inconclusive","probe_id":[0-9]+\}$' "$line"
check "tiny disk: found by its VPD serial" "/dev/sdd RZTINY0001" "$(probe_state rztiny0001 dev) $(probe_state rztiny0001 serial)"
check "tiny disk: no cells, no samples" "0 0 0" \
  "$(probe_state rztiny0001 map.cells) $(probe_state rztiny0001 map.done) $(probe_state rztiny0001 stats.read_samples)"
# No map runs, so no map method is chosen and nothing counts against it.
check "tiny disk: no reasons" "" "$(probe_reasons rztiny0001)"
grep -q "takes no SCSI commands" "$RZ_APPL/tiny.err" && appliance_fail "tiny disk: a map method was chosen"

# A SAS disk: no ATA port, so smartctl is asked with its own choice, then
# "sat", then "scsi" (the first that answers wins), and the self-test is
# followed through the SCSI self-test log.
appliance_disk sde --bus sas --serial RZSAS00001 --loop 8 --slot 5
appliance_smartctl sde --args '-i -j -n standby -d scsi' \
  --text '{"smartctl":{"exit_status":0},"serial_number":"RZSAS00001","device":{"protocol":"SCSI"}}'
appliance_smartctl sde --args '-t short -j -d scsi' --text '{"smartctl":{"exit_status":0}}'
appliance_smartctl sde --args '-l selftest -j -d scsi' \
  --text '{"smartctl":{"exit_status":0},"scsi_self_test_0":{"result":{"value":0}}}'
line=$(appliance_rz probe --serial RZSAS00001 --json 2>/dev/null)
check_match "sas: done" '^\{"ok":true,"status":"done","verdict":"good"' "$line"
check "sas: kind" scsi "$(probe_state RZSAS00001 kind)"
check "sas: identify order" "-i -j -n standby|-i -j -n standby -d sat|-i -j -n standby -d scsi" \
  "$(appliance_calls smartctl | grep ' /dev/sde$' | grep '^-i ' | sed 's/ \/dev\/sde$//' | paste -sd'|')"
check "sas: self-test through the SCSI log" passed "$(probe_state RZSAS00001 selftest.status)"
check "sas: no ATA self-test poll" 0 "$(appliance_calls smartctl | grep -c '^-c .*/dev/sde$')"
