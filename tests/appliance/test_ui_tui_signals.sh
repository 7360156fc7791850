#!/bin/bash
# probe-ui's ways out and bad input: Ctrl-C, Ctrl-\, SIGTERM, SIGHUP,
# SIGQUIT and a closed terminal each end it with the terminal restored
# (a running test goes on), Ctrl-Z does not stop it; a terminal resized
# mid-test, down to a few cells, and a state file that is damaged or
# vanishes neither crash it nor leave raw mode behind.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/tui_lib.sh"
tui_begin

appliance_disk sda --serial RZSIG00001 --model 'RZ SIGNAL DISK' --loop 24 --slot 1
appliance_smartctl sda --fixture scrutiny__smart-ata-full.json
serial=RZSIG00001
state=$(probe_state_file "$serial")

# --- keys and signals that end the program ---
for way in C-c 'C-\' TERM HUP QUIT; do
  tui_start 96x30 probe-ui --serial "$serial"
  tui_wait "Surface map"
  tui_keys C-z   # no suspend in raw mode
  sleep 0.3
  check "$way: Ctrl-Z did not stop it" "" "$(tui_screen | grep -o 'EXIT:.*')"
  case $way in
    C-*) tui_tmux send-keys "$way" ;;
    *) appliance_run kill -"$way" "$(tui_pid)" ;;
  esac
  tui_exited "$way" 0
done

# --- while a test runs: Ctrl-C leaves it running ---
tui_start 96x30 probe-ui --serial "$serial" --mode full --max-rate 1
tui_wait "FULL" 20
probe_wait "$serial" status running
pid=$(probe_inner_pid "$serial")
tui_tmux send-keys C-c
tui_exited "Ctrl-C during a test" 0
check_match "Ctrl-C: the keeps-running line" "platewick: the surface test of $serial \(/dev/sda\) keeps running" "$(tui_screen -J)"
appliance_run kill -0 "$pid" || appliance_fail "the test ended with the program"

# --- a closed terminal: the program ends, the test goes on ---
tui_start 96x30 probe-ui --serial "$serial"
tui_wait "FULL"
ui=$(tui_pid)
tui_tmux kill-server
for ((i = 0; i < 50; i++)); do appliance_run kill -0 "$ui" 2>/dev/null || break; sleep 0.1; done
appliance_run kill -0 "$ui" 2>/dev/null && appliance_fail "probe-ui outlived its terminal"
check "closed terminal: the test goes on" running "$(probe_state "$serial" status)"

# --- started on a tiny terminal: picker and view draw what fits ---
for size in 1x1 8x3 30x5; do
  tui_start "$size" probe-ui
  sleep 0.5
  tui_keys Down Enter d '?' x s x
  sleep 0.3
  check "$size: still running" "" "$(tui_screen | grep -o 'EXIT:.*')"
  tui_tmux resize-window -x 80 -y 24
  tui_wait "FULL" 5
  tui_keys q
  tui_exited "$size: q" 0
done

# --- resizing mid-test, down to a few cells and back ---
tui_start 130x40 probe-ui --serial "$serial"
tui_wait "FULL"
for size in 95x30 20x6 8x3 1x1 40x10 200x60 80x24; do
  tui_tmux resize-window -x "${size%x*}" -y "${size#*x}"
  sleep 0.3
done
tui_wait "Surface map" 5
check_match "after the resizes: the map box is 80 wide" '^╰─{78}╯$' "$(tui_screen | sed -n 20p)"
check_match "after the resizes: footer" 'q  leave \(the test keeps running\)' "$(tui_screen | tail -1)"

# --- a state file that is damaged, then vanishes, then comes back ---
appliance_run kill -TERM "$(probe_inner_pid "$serial")"
probe_wait "$serial" status stopped 30
tui_wait "Aborted" 10
cp "$state" "$RZ_APPL/data/good.json"
printf '{"version":1,"status":"running","map":{"cells":99999999999,"done":-5,"codes":"\x1b[2J' >"$state.tmp"
mv "$state.tmp" "$state"
sleep 1
printf '\x00\xff{{{{[[[[' >"$state.tmp"
mv "$state.tmp" "$state"
sleep 1
tui_wait "No surface test recorded for this disk." 5
rm -f "$state"
sleep 1
tui_wait "No surface test recorded for this disk." 5
mkfifo "$state"
sleep 1
rm -f "$state"
cp "$RZ_APPL/data/good.json" "$state"
tui_wait "Aborted" 5
check "damaged states: still running, no escape reached the screen" 0 "$(tui_screen -e | grep -c $'\e\\[2J')"
tui_keys q
tui_exited "q after the damaged states" 0

# probe on a terminal without --json: the view, with a quick test started.
tui_start 80x24 probe --serial "$serial" --max-rate 1
tui_wait "QUICK" 20
check "probe on a terminal: a quick test" quick "$(probe_state "$serial" mode)"
tui_keys q
tui_exited "q from probe's view" 0
check_match "probe on a terminal: leaves it running" "the surface test of $serial \(/dev/sda\) keeps running" "$(tui_screen -J)"
tui_tmux kill-server
