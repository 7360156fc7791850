#!/bin/bash
# What the drive's counters say about a surface test, from the fake
# smartctl's answers before and after the map: a grown reallocation count
# makes the verdict "bad", a grown CRC count "link"; and the thermal guard
# driven by the drive's temperatures pauses an SSD's test and resumes it.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin

f=$RZ_FIXTURES/smartctl/scrutiny__smart-ata-full.json
D=$RZ_APPL/data
appliance_disk sda --fixture scrutiny__smart-ata-full.json --loop 64 --slot 1
serial=$(probe_serial_of sda)

# --- reallocations grew between the snapshots: bad ---
appliance_json_edit "$f" "$D/realloc.json" ata_smart_attributes/table/id=5/raw/value 8
appliance_smartctl_seq sda '-x -j*' "$f" "$D/realloc.json"
line=$(appliance_rz probe --serial "$serial" --json 2>/dev/null)
check "grown reallocations: bad" '{"ok":true,"status":"done","verdict":"bad","probe_id":1}' "$line"
check "grown reallocations: reasons" "media_grew:8,verify_unsupported:1" "$(probe_reasons "$serial")"
check "grown reallocations: delta" 8 "$(probe_state "$serial" deltas.a5)"
check "grown reallocations: the map itself was clean" 0 "$(probe_state "$serial" stats.verify_errors)"
probe_check_row "$serial"

# --- the CRC count grew: link ---
appliance_json_edit "$f" "$D/crc.json" ata_smart_attributes/table/id=199/raw/value 5
appliance_smartctl_seq sda '-x -j*' "$f" "$D/crc.json"
line=$(appliance_rz probe --serial "$serial" --json 2>/dev/null)
check "grown CRC count: link" '{"ok":true,"status":"done","verdict":"link","probe_id":2}' "$line"
check "grown CRC count: reasons" "crc_grew:5,verify_unsupported:1" "$(probe_reasons "$serial")"
probe_check_row "$serial"

# --- reallocations known before that did not grow: good, with history ---
appliance_smartctl_seq sda '-x -j*' "$D/realloc.json"
line=$(appliance_rz probe --serial "$serial" --json 2>/dev/null)
check "old reallocations: good" '{"ok":true,"status":"done","verdict":"good","probe_id":3}' "$line"
check "old reallocations: reasons" "clean:0,verify_unsupported:1,history_realloc:8" "$(probe_reasons "$serial")"

# --- a thermal pause and its end, on an SSD (polled every 10 s) ---
# The fixture's operating limit of 70 C gives a limit of 65 C, a pause
# ending at 59 C. Readings: 36 at the start, 70 at the first poll (10 s
# later), then 50 at the next one.
appliance_smartctl_seq sda '-x -j*' "$f"
appliance_json_edit "$f" "$D/t70.json" temperature/current 70
appliance_json_edit "$f" "$D/t50.json" temperature/current 50
appliance_smartctl_seq sda '-A -j*' "$f" "$D/t70.json" "$D/t50.json"
probe_start hot probe --serial "$serial" --mode full --json --max-rate 8
probe_wait "$serial" thermal.state pause 30
check "pause: the reading" 70 "$(probe_state "$serial" thermal.temp_c)"
check "pause: limits" "65 59 op_limit" \
  "$(probe_state "$serial" thermal.limit_c) $(probe_state "$serial" thermal.resume_c) $(probe_state "$serial" thermal.limit_src)"
probe_finish hot
check "pause: the test ends well" '{"ok":true,"status":"done","verdict":"good","probe_id":4}' "$PROBE_LINE"
check "pause: one pause" 1 "$(probe_state "$serial" thermal.pauses)"
check_match "pause: paused until the next reading" '^([4-9]|1[0-2])' "$(probe_state "$serial" thermal.paused_s)"
check "pause: the highest reading" 70 "$(probe_state "$serial" thermal.max_c)"
err=$(cat "$RZ_APPL/hot.err")
check_match "pause: logged" 'probe: 70 C reached the limit of 65 C, pausing until 59 C' "$err"
check_match "resume: logged" 'probe: cooled to 50 C, resuming' "$err"
check "pause: every cell read" 64 "$(probe_state "$serial" map.done)"
probe_check_row "$serial"
