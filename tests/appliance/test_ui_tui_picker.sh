#!/bin/bash
# probe-ui on a terminal: the disk picker with each disk's last test state,
# a disk whose model holds escape sequences, one whose serial cannot name a
# test, a typed serial in another case, keys that must not quit, and the
# ways out leaving the terminal as it was.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/tui_lib.sh"
tui_begin

appliance_disk sda --fixture scrutiny__smart-ata-full.json --loop 8 --slot 1
appliance_disk sdb --serial RZEVIL0001 --model $'EVIL\e[2J\e]0;owned\a' --loop 4 --slot 2
appliance_disk sdc --serial 'BAD/SERIAL' --model 'Odd Serial' --slot 3
serial=$(probe_serial_of sda)

# A finished test on sda before the program starts.
appliance_rz probe --serial "$serial" --mode quick --json >/dev/null 2>&1
check "the earlier test" good "$(probe_state "$serial" verdict.code)"

tui_start 130x40 probe-ui
tui_wait "pick a disk"
screen=$(tui_screen)
check_match "picker: sda with its verdict" "sda +Samsung SSD 860 EVO 500GB +$serial +[0-9.]+ MB +DISK GOOD" "$screen"
check_match "picker: sdb with no test" 'sdb +EVIL\?\[2J\?\]0;owned\? +RZEVIL0001 .* -' "$screen"
check_match "picker: a serial that names no file shows -" 'sdc +Odd Serial +BAD/SERIAL .* - ' "$screen"
check "picker: the model's escapes reach nothing" 0 "$(tui_screen -e | grep -c $'\e\\[2J\\|\e\\]0;')"
check_match "picker: footer" '↑↓  choose   Enter  show the test   q  quit' "$screen"
# The selected row is drawn in bright white on grey.
line=$(tui_screen -e | grep 'sda ')
check_match "picker: first row highlighted" '48;5;238m.*38;5;231msda ' "$line"
check "picker: second row plain" 0 "$(tui_screen -e | grep 'sdb ' | grep -c '48;5;238')"

# Keys that are no escape: the program stays.
tui_keys PPage Home F1 M-x S-Tab End DC
sleep 0.5
check "picker: PgUp, Home, F1, Alt+x ... do not quit" 1 "$(tui_screen | grep -c 'pick a disk')"

# sdc offers no test; sdb opens on its empty record; its model is harmless.
tui_keys Down Down Enter
sleep 0.5
check "picker: Enter on the bad serial opens nothing" 1 "$(tui_screen | grep -c 'pick a disk')"
tui_keys Up Enter
tui_wait "No surface test recorded for this disk."
check_match "view: the model in the title, escapes shown as ?" 'PLATEWICK SURFACE TEST +EVIL\?\[2J\?\]0;owned\? · sdb' "$(tui_screen)"
tui_keys PPage Home F1 M-x
sleep 0.5
check "view: PgUp, Home, F1, Alt+x do not quit" 1 "$(tui_screen | grep -c 'No surface test recorded')"
tui_keys l
tui_wait "pick a disk"
tui_keys Escape
tui_exited "Escape from the picker" 0

# Up from the first row wraps to the last; j goes round to the first.
tui_start 80x24 probe-ui
tui_wait "pick a disk"
tui_keys Up Enter
sleep 0.5
check "picker: Up wraps to the last row (no test there)" 1 "$(tui_screen | grep -c 'pick a disk')"
tui_keys j Enter
tui_wait "Test finished"
tui_keys q
tui_exited "q from the view" 0
check_match "leaving: the verdict line" "platewick: $serial \(/dev/sda\): DISK GOOD" "$(tui_screen -J)"

# A serial typed in lower case finds the test under the inventory's spelling.
lower=$(tr 'A-Z' 'a-z' <<<"$serial")
tui_start 96x30 probe-ui --serial "$lower"
tui_wait "Test finished"
check_match "typed in lower case: the disk's test" "Serial +$serial" "$(tui_screen)"
tui_keys Escape
tui_exited "Escape from the view" 0
check_match "typed in lower case: the summary names the file's serial" "platewick: $serial " "$(tui_screen -J)"

# An unknown serial opens an empty view; bad arguments change nothing.
tui_start 80x24 probe-ui --serial NOSUCHDISK
tui_wait "No surface test recorded for this disk."
tui_keys Q
tui_exited "Q" 0
tui_start 80x24 probe-ui --mode fast
tui_exited "bad mode" 2
check_match "bad mode: message" 'rezuridovi: --mode quick or full' "$(tui_screen)"
tui_start 80x24 probe-ui --serial 'a/b'
tui_exited "bad serial" 2
check_match "bad serial: message" 'rezuridovi: bad serial' "$(tui_screen)"

# --mode without a serial goes with the first disk opened, not the next.
tui_start 80x24 probe-ui --mode quick --ui
tui_wait "pick a disk"
check_match "16 colours: the highlight bar on grey" $'\e\\[[0-9;]*100m' "$(tui_screen -e | grep 'sda ')"
before=$(probe_state "$serial" started_ts)
tui_keys Enter
probe_wait "$serial" status running 15
started=$(probe_state "$serial" started_ts)
check_match "--mode quick: the first disk opened starts a test" '^[0-9]+$' "$started"
[ "$started" != "$before" ] || appliance_fail "no new test started"
probe_wait "$serial" status done 60
tui_keys l
tui_wait "pick a disk"
tui_keys Enter
tui_wait "Test finished"
sleep 2
check "--mode quick: not again on the next visit" "$started done" \
  "$(probe_state "$serial" started_ts) $(probe_state "$serial" status)"
tui_keys q
tui_exited "q after --mode" 0
tui_tmux kill-server
