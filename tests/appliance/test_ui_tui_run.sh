#!/bin/bash
# probe-ui driving tests: the pace key, help and details, a quick test
# started with 1 and followed to its verdict; a full test behind its
# confirmation, left running (the lines printed on leaving), found again
# from the picker and stopped behind its own confirmation; a failed test
# says why on leaving, at sizes whose view has no room for it.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/tui_lib.sh"
tui_begin

appliance_disk sda --fixture scrutiny__smart-ata-full.json --loop 8 --slot 1
appliance_disk sdb --serial RZSLOW0001 --model 'RZ SLOW DISK' --loop 24 --slot 2
appliance_smartctl sdb --fixture scrutiny__smart-ata-full.json
serial=$(probe_serial_of sda)

# --- 80x24: pace, help, details, then a quick test to its verdict ---
tui_start 80x24 probe-ui --serial "$serial"
tui_wait "No surface test recorded for this disk."
check_match "footer before a test" 'q  quit   1  Daily   2  Full   r  pace max   d  details   \?  help' "$(tui_screen)"
for want in "at most 500 MB/s" "at most 200 MB/s" "at most 50 MB/s" "as fast as the disk can" "at most 500 MB/s"; do
  tui_keys r
  tui_wait "The next test reads $want." 5
done
tui_keys r r r
tui_wait "r  pace max" 8

tui_keys '?'
tui_wait "Re-attach later: rezuridovi probe-ui --serial <S>" 5
tui_keys 1   # closes the help, starts nothing
tui_wait_gone "Re-attach later" 5
sleep 0.5
check "help took the key" "" "$(probe_state "$serial" status)"
tui_keys d
tui_wait "Found so far" 5
check_match "details overlay: footer" 'd  map' "$(tui_screen)"
tui_keys d
tui_wait_gone "Found so far" 5

tui_keys 1
tui_wait "Starting the quick test." 5
tui_wait "QUICK" 15
check_match "running: footer" 'q  leave \(the test keeps running\)   s  stop' "$(tui_screen)"
tui_wait "Test finished" 60
screen=$(tui_screen)
check_match "finished: status row" 'Test finished  Daily · [0-9-]+ [0-9:]+' "$screen"
check_match "finished: full bar" '100\.0%' "$screen"
check_match "finished: map title" '8 × 1\.0 MB · READ' "$screen"
check "finished: the state" "done good" "$(probe_state "$serial" status) $(probe_state "$serial" verdict.code)"
# The map is drawn in the latency colours (every cell of a clean loop disk
# is fast), one position per cell.
check_match "finished: map cells coloured" '48;5;[0-9]+m' "$(tui_screen -e | sed -n 3,20p)"
tui_keys q
tui_exited "q after the quick test" 0
check_match "summary: the verdict" "platewick: $serial \(/dev/sda\): DISK GOOD" "$(tui_screen -J)"
check_match "summary: its reasons" '  - No media or link errors' "$(tui_screen -J)"

# --- 130x40 at 1 MiB/s: the full test, its confirmation, leaving it running ---
slow=RZSLOW0001
tui_start 130x40 probe-ui --serial "$slow" --max-rate 1
tui_wait "No surface test recorded for this disk."
check_match "footer: the pace given" 'r  pace 1 MB/s   d  errors' "$(tui_screen)"
tui_keys 2
tui_wait "Full surface test" 5
check_match "full confirmation" 'y  start the full test      any other key  cancel' "$(tui_screen)"
tui_keys n
tui_wait_gone "Full surface test" 5
sleep 1
check "n started nothing" "" "$(probe_state "$slow" status)"
tui_keys 2 y
tui_wait "Starting the full test." 5
tui_wait "FULL" 15
probe_wait "$slow" status running
check "full: mode" full "$(probe_state "$slow" mode)"
tui_keys q
tui_exited "q while a test runs" 0
out=$(tui_screen -J)
check_match "leaving: keeps running" "platewick: the surface test of $slow \(/dev/sdb\) keeps running: [0-9]+ of 24 cells\." "$out"
check_match "leaving: how to come back" "  watch it again:  .*rezuridovi probe-ui --serial $slow" "$out"
sleep 1
check "the test goes on after the program ended" running "$(probe_state "$slow" status)"

# --- back to it from the picker; l to the picker and back; stop ---
tui_start 130x40 probe-ui
tui_wait "pick a disk"
check_match "picker: the running test" 'sdb +RZ SLOW DISK +RZSLOW0001 .* running [0-9]+%' "$(tui_screen)"
check_match "picker: the finished one" "sda .* DISK GOOD" "$(tui_screen)"
tui_keys Down Enter
tui_wait "FULL"
tui_keys s
tui_wait "Stop the test?" 5
check_match "stop confirmation" 'y  stop the test      any other key  keep it running' "$(tui_screen)"
tui_keys x
tui_wait_gone "Stop the test?" 5
sleep 1
check "any other key keeps it running" running "$(probe_state "$slow" status)"
tui_keys l
tui_wait "pick a disk"
tui_keys Enter
tui_wait "FULL"
tui_keys s y
tui_wait "Stopping: the probe finishes the command in progress." 5
probe_wait "$slow" status stopped 30
tui_wait "Aborted" 10
check_match "stopped: footer offers a test again" 'q  quit   1  Daily   2  Full' "$(tui_screen)"
tui_keys Left
tui_wait "pick a disk"
check_match "picker after the stop" 'sdb .* Aborted' "$(tui_screen)"
tui_keys q
tui_exited "q from the picker" 0
# What l printed on the normal screen on its way to the picker.
check_match "l: the lines on the normal screen" "keeps running: [0-9]+ of 24 cells\..*watch it again" \
  "$(tui_screen -J | tr '\n' ' ')"

# --- a failed test says why on leaving the view ---
# 96x30: a test of a serial that no disk has fails at once.
tui_start 96x30 probe-ui --serial NOSUCHDISK9 --mode quick
tui_wait "Test failed" 30
tui_keys q
tui_exited "q after a failed test" 0
out=$(tui_screen -J)
check_match "failed: the status line" "platewick: NOSUCHDISK9 \(\): Test failed" "$out"
check_match "failed: its error" "^  error: serial_not_found\$" "$(grep -F '  error: ' <<<"$out")"
# 80x24: a dead test's state, repaired by probe-stop.
dead=$(appliance_sh 'sleep 0 & p=$!; wait $p; echo $p')
printf '{"version":1,"serial":"RZSTALE2","dev":"/dev/sdz","status":"running","phase":"verify","pid":%s,"started_ts":%s,"updated_ts":%s,"error":null}\n' \
  "$dead" "$(date +%s)" "$(date +%s)" >"$(probe_state_file RZSTALE2)"
appliance_rz probe-stop --serial RZSTALE2 >/dev/null
check "stale: repaired" failed "$(probe_state RZSTALE2 status)"
tui_start 80x24 probe-ui --serial RZSTALE2
tui_wait "Test failed"
tui_keys q
tui_exited "q after a repaired stale test" 0
out=$(tui_screen -J)
check_match "repaired: the status line" "platewick: RZSTALE2 \(/dev/sdz\): Test failed" "$out"
check_match "repaired: its error" "^  error: process ended without finishing\$" "$(grep -F '  error: ' <<<"$out")"
tui_tmux kill-server
