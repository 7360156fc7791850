#!/bin/bash
# Surface tests of a disk with faults (the FUSE disk): a range that always
# fails (its cells' code, the bisect down to the failing unit, three failed
# retries), one that fails only at first (retries that pass), a slow range
# (slow latency classes), the verdict that follows, one bad unit met by the
# map and by READ samples counted as one range, and a disk that drops off in
# the middle of the map.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin

appliance_disk sda --fixture scrutiny__smart-ata-full.json --fuse 64 --slot 1
serial=$(probe_serial_of sda)

# --- EIO, an intermittent range and a slow one, in a full test ---
appliance_fuse_rules sda 'eio 16M 4K' 'flaky 40M 64K 1' 'slow 50M 2M 300'
line=$(appliance_rz probe --serial "$serial" --mode full --json 2>/dev/null)
check "faults: exit 0" 0 $?
check "faults: result line" '{"ok":true,"status":"done","verdict":"inconclusive","probe_id":1}' "$line"
codes=$(probe_state "$serial" map.codes)
check "faults: every cell done" 64 "$(probe_state "$serial" map.done)"
check "faults: the failing cell" E "${codes:16:1}"
check "faults: the cell failing only at first" E "${codes:40:1}"
check_match "faults: the slow cells" '^[ef][ef]$' "${codes:50:2}"
check "faults: two slow cells counted" 2 "$(probe_state "$serial" stats.slow_cells)"
check_match "faults: the other cells read well" '^[a-d]+$' "${codes:0:15}${codes:17:23}${codes:41:9}${codes:52}"
check "faults: two map chunks failed" 2 "$(probe_state "$serial" stats.verify_errors)"
# The hard range: narrowed from the 1 MiB chunk to its 4096-byte unit at
# 16 MiB (sector 32768), and every retry failed.
check "faults: hard range" '{"lba":32768,"kind":"other","via":"read","repeat":"3/3","code":"E","cell":16,"lba_exact":false}' \
  "$(probe_state "$serial" bad.0)"
# The intermittent range: no unit isolated, every retry read.
check "faults: intermittent range" '{"lba":81920,"kind":"other","via":"read","repeat":"0/3","code":"E","cell":40,"lba_exact":false}' \
  "$(probe_state "$serial" bad.1)"
# Two READ samples that began in cell 15 failed too; narrowed to the same
# unit they fold into the hard range, and cell 15 keeps its own code.
check "faults: failed samples" 2 "$(probe_state "$serial" stats.read_errors)"
check "faults: two ranges" "" "$(probe_state "$serial" bad.2)"
check_match "faults: the cell where the samples began" '^[a-f]$' "${codes:15:1}"
check "faults: verdict reasons" "timeouts_only:2,verify_unsupported:1" "$(probe_reasons "$serial")"
check "faults: nothing written" 0 "$(appliance_fuse_count sda write_attempts)"
probe_check_row "$serial"

# --- a quick test over the same faults ---
line=$(appliance_rz probe --serial "$serial" --mode quick --json 2>/dev/null)
check "quick faults: inconclusive" '{"ok":true,"status":"done","verdict":"inconclusive","probe_id":2}' "$line"
codes=$(probe_state "$serial" map.codes)
check "quick faults: the failing cell" E "${codes:16:1}"
check_match "quick faults: the slow cells" '^[ef][ef]$' "${codes:50:2}"

# --- one bad unit at the start of a cell is one bad range ---
# The map's range for cell 16 and the two READ samples that began in cell 15
# all narrow to the unit at 16 MiB: one range, one cell with a letter.
appliance_fuse_rules sda 'eio 16M 4K'
line=$(appliance_rz probe --serial "$serial" --mode quick --json 2>/dev/null)
check "one unit: inconclusive" '{"ok":true,"status":"done","verdict":"inconclusive","probe_id":3}' "$line"
check "one unit: two samples failed" 2 "$(probe_state "$serial" stats.read_errors)"
check "one unit: one range" \
  '[{"lba":32768,"kind":"other","via":"read","repeat":"3/3","code":"E","cell":16,"lba_exact":false}]' \
  "$(probe_state "$serial" bad)"
check_match "one unit: only its cell has a letter" '^[a-f]{16}E[a-f]{47}$' "$(probe_state "$serial" map.codes)"
check "one unit: counted once" "timeouts_only:1,verify_unsupported:1" "$(probe_reasons "$serial")"
probe_check_row "$serial"

# --- the disk drops off mid-map ---
appliance_fuse_rules sda 'slow 0 64M 40'
probe_start drop probe --serial "$serial" --mode full --json
probe_wait_min "$serial" map.done 8 30
appliance_fuse_rules sda 'eio 0 1T'
appliance_unplug sda
probe_finish drop
check "dropped: exit 0" 0 "$PROBE_RC"
check "dropped: result line" '{"ok":true,"status":"done","verdict":"inconclusive","probe_id":4}' "$PROBE_LINE"
check_match "dropped: reasons" '^dropped_off:1' "$(probe_reasons "$serial")"
check "dropped: no samples after the loss" 0 "$(probe_state "$serial" stats.read_samples)"
check "dropped: no self-test" skipped "$(probe_state "$serial" selftest.status)"
check_match "dropped: the map stopped short" '\.$' "$(probe_state "$serial" map.codes)"
check "dropped: nothing written" 0 "$(appliance_fuse_count sda write_attempts)"
probe_check_row "$serial"
