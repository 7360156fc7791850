#!/bin/bash
# probe-ui's test view left before the test it launched showed up (here the
# launch is refused: another process holds the disk's lock): the disk's last
# outcome on file is no result of this run, so leaving says what was asked
# for. Launched by key 1 and by --mode full; the launch given up on by the
# watchdog leaves the last outcome again.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/tui_lib.sh"
tui_begin
source "$(dirname "$0")/ui_lib.sh"

ser=RZ-PEND.$RANDOM
now=$(date +%s)
printf '{"version":1,"serial":"%s","dev":"/dev/sdq","status":"done","phase":"verdict","pid":1,"started_ts":%s,"updated_ts":%s,"finished_ts":%s,"verdict":{"code":"good","reasons":[]},"error":null}\n' \
  "$ser" $((now - 60)) "$now" "$now" >"$UI_HPDIR/$ser.json"
ui_hold_lock "$ser.lock"
# wait_refused N: waits until the disk's log holds N refused launches.
refused() { cat "$UI_HPDIR/$ser.log" 2>/dev/null | grep -c '"refused":"running"'; }
wait_refused() {
  local i
  for ((i = 0; i < 100; i++)); do [ "$(refused)" -ge "$1" ] && break; sleep 0.1; done
  check "launch $1 refused" "$1" "$(refused)"
}
asked() {
  printf 'platewick: a %s test of %s was asked for.\n  watch it again:  %s probe-ui --serial %s' "$1" "$ser" "$RZ_BIN" "$ser"
}

# --- key 1, left at once ---
tui_start 80x24 probe-ui --serial "$ser"
tui_wait "Test finished"
tui_keys 1
tui_wait "Starting the quick test." 5
wait_refused 1
tui_keys q
tui_exited "q before the quick test showed" 0
check "q before the quick test showed: what was asked, not the last outcome" "$(asked quick)" \
  "$(tui_screen -J | sed -n '/^platewick/,/^EXIT:/p' | grep -v '^EXIT:')"

# --- --mode full, left by SIGTERM ---
tui_start 96x30 probe-ui --serial "$ser" --mode full
wait_refused 2
appliance_run kill -TERM "$(tui_pid)"
tui_exited "SIGTERM before the full test showed" 0
check "SIGTERM before the full test showed: what was asked" "$(asked full)" \
  "$(tui_screen -J | sed -n '/^platewick/,/^EXIT:/p' | grep -v '^EXIT:')"

# --- the watchdog gave up on the launch: the last outcome again ---
tui_start 80x24 probe-ui --serial "$ser"
tui_wait "Test finished"
tui_keys 1
wait_refused 3
tui_wait "The test did not start" 25
tui_keys q
tui_exited "q after the launch was given up" 0
check "q after the launch was given up: the last outcome" "platewick: $ser (/dev/sdq): DISK GOOD" \
  "$(tui_screen -J | grep '^platewick')"
tui_tmux kill-server
