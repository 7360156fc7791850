#!/bin/bash
# probe-ui without a terminal, or with --plain: the disk table and its hint,
# usage errors, a test started and followed with progress lines (their
# pace while it waits in the queue), the summary with its reasons and bad
# ranges, each exit status (0, 1 for a test that failed, went stale or never
# started, 2 for usage, 3 for a bad disk), following a test that already
# runs, a serial typed in another case, a disk without any test, a launch
# refused by the disk's lock (interrupted, or left to give up), and a reader
# that goes away.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin
source "$(dirname "$0")/ui_lib.sh"

fixture=scrutiny__smart-ata-full.json
appliance_disk sda --fixture "$fixture" --loop 8 --slot 1
appliance_disk sdb --serial RZ-PLAIN.2 --model $'EVIL\e[2J\e]0;x\aMODEL' --sectors 7814037168 --slot 2
appliance_disk sdc --serial 'BAD/SER 3' --model PLAIN --slot 3
appliance_disk sde --serial RZ-LONG-SERIAL-0123456789ABCDEF --model LONG --slot 5
serial=$(probe_serial_of sda)
pdir=$UI_PDIR
hpdir=$UI_HPDIR

# --- a launch the test refuses (its disk's lock is held) ---
# The disk's last test finished DISK GOOD; that outcome is not this run's.
# One follower waits out the 15 s beside the rest of the script.
now=$(date +%s)
printf '{"version":1,"serial":"RZ-PLAIN.2","dev":"/dev/sdb","status":"done","phase":"verdict","pid":1,"started_ts":%s,"updated_ts":%s,"finished_ts":%s,"verdict":{"code":"good","reasons":[]},"error":null}\n' \
  $((now - 60)) "$now" "$now" >"$hpdir/RZ-PLAIN.2.json"
ui_hold_lock RZ-PLAIN.2.lock
disk_holder=$UI_HOLDER
log=$UI_PDIR/RZ-PLAIN.2.log
refused_ns=$(date +%s%N)
appliance_rz probe-ui --serial RZ-PLAIN.2 --mode quick --plain >"$RZ_APPL/refused.out" 2>&1 </dev/null &
refused_pid=$!

# launches: how many refused tests the disk's log holds.
launches() { cat "$UI_HPDIR/RZ-PLAIN.2.log" 2>/dev/null | grep -c '"refused":"running"'; }
for sig in INT TERM; do
  before=$(launches)
  rm -f "$RZ_APPL/int.pid"
  appliance_sh "echo \$\$ >$RZ_APPL/int.pid; exec \"\$RZ_BIN\" probe-ui --serial RZ-PLAIN.2 --mode quick --plain" \
    >"$RZ_APPL/int.out" 2>&1 </dev/null &
  int_pid=$!
  for ((i = 0; i < 100; i++)); do
    [ "$(launches)" -gt "$before" ] && break
    sleep 0.1
  done
  check "SIG$sig: the launched test was refused" yes "$([ "$(launches)" -gt "$before" ] && echo yes || echo no)"
  appliance_run kill -"$sig" "$(cat "$RZ_APPL/int.pid")"
  wait "$int_pid"
  check "SIG$sig before the launched test showed: exit 0" 0 $?
  check "SIG$sig before the launched test showed: what was asked, not the last outcome" \
    "platewick: a quick test of RZ-PLAIN.2 was asked for.
  follow it:  $RZ_BIN probe-ui --serial RZ-PLAIN.2 --plain" "$(cat "$RZ_APPL/int.out")"
done

# --- the disk table ---
out=$(appliance_rz probe-ui </dev/null 2>"$RZ_APPL/table.err")
check "table: exit 0" 0 $?
model_a=$(cat "$RZ_APPL/sys/block/sda/device/model")
expected=$(printf '%-10s %-30s %-22s %10s\n' DEVICE MODEL SERIAL SIZE
  printf '%-10s %-30.30s %-22s %10s\n' sda "$model_a" "$serial" "8.4 MB"
  printf '%-10s %-30.30s %-22s %10s\n' sdb 'EVIL?[2J?]0;x?MODEL' RZ-PLAIN.2 "4.0 TB"
  printf '%-10s %-30.30s %-22s %10s\n' sdc PLAIN - "1.0 TB"
  printf '%-10s %-30.30s %-22s %10s\n' sde LONG RZ-LONG-SERIAL-0123456789ABCDEF "1.0 TB"
  echo
  echo "watch or start a test:  $RZ_BIN probe-ui --serial <SERIAL> [--mode quick|full] --plain")
check "table: rows and hint" "$expected" "$out"
check "table: nothing on standard error" "" "$(cat "$RZ_APPL/table.err")"
out=$(appliance_rz </dev/null 2>/dev/null)
check "table without a command: the hint names the program alone" \
  "watch or start a test:  $RZ_BIN --serial <SERIAL> [--mode quick|full] --plain" "$(tail -1 <<<"$out")"
out=$(VEXA_CLI_NAME="qcli disk" appliance_rz probe-ui </dev/null 2>/dev/null)
check "table: the hint under a CLI name" \
  "watch or start a test:  qcli disk --serial <SERIAL> [--mode quick|full] --plain" "$(tail -1 <<<"$out")"

# --- usage errors: nothing on standard output, exit 2 ---
long=$(printf 'X%.0s' {1..80})
for args in "--mode fast" "--serial $serial --mode QUICK --plain" "--serial a/b --plain" "--serial $long" \
  "--serial .hidden --mode quick"; do
  # shellcheck disable=SC2086
  out=$(appliance_rz probe-ui $args </dev/null 2>"$RZ_APPL/usage.err")
  rc=$?
  case "$args" in
    *fast* | *QUICK*) want="rezuridovi: --mode quick or full" ;;
    *) want="rezuridovi: bad serial" ;;
  esac
  check "usage [$args]" "2 [] $want" "$rc [$out] $(cat "$RZ_APPL/usage.err")"
done

# stamped NAME ARGS...: probe-ui in the background, each output line in
# NAME.out behind the host's clock in ms; the exit status in NAME.rc.
stamped() {
  local name=$1; shift
  (
    appliance_rz "$@" </dev/null 2>"$RZ_APPL/$name.err" | while IFS= read -r l; do
      echo "$(($(date +%s%N) / 1000000)) $l"
    done >"$RZ_APPL/$name.out"
    echo "${PIPESTATUS[0]}" >"$RZ_APPL/$name.rc"
  ) &
  STAMPED_PID=$!
}

# --- a test started and followed: lines while queued, then the summary ---
ui_hold_queue
stamped q1 probe-ui --serial "$serial" --mode quick --plain
probe_wait "$serial" phase queued 30
sleep 12
ui_release_queue
wait "$STAMPED_PID"
check "follow: exit 0" 0 "$(cat "$RZ_APPL/q1.rc")"
queued=$(grep -c "Waiting for the test of another disk" "$RZ_APPL/q1.out")
check "follow: a line every 5 to 5.5 s while queued" yes "$([ "$queued" -ge 3 ] && [ "$queued" -le 4 ] && echo yes || echo no)"
gaps=$(grep "Waiting for the test of another disk" "$RZ_APPL/q1.out" | awk 'NR > 1 { print $1 - prev } { prev = $1 }')
for g in $gaps; do
  check "follow: a queued line $g ms after the last" yes "$([ "$g" -ge 4900 ] && [ "$g" -le 6500 ] && echo yes || echo no)"
done
check_match "follow: the line" "^[0-9]+ \\[$serial\\] Waiting for the test of another disk {8}0/[0-9]+ cells   0\\.0%( |\$)" \
  "$(head -1 "$RZ_APPL/q1.out")"
text=$(cut -d' ' -f2- "$RZ_APPL/q1.out")
summary=$(sed -n '/^platewick: /,$p' <<<"$text")
check "follow: summary" "platewick: $serial (/dev/sda): Test finished, DISK GOOD
  - No media or link errors in the test window.
  - The drive or its bridge rejects VERIFY, so the map was read over the link. This map cannot tell the drive from the link." \
  "$summary"
check "follow: the summary ends the output" "$summary" "$(tail -3 <<<"$text")"

# --- watching a finished test: the summary at once ---
out=$(appliance_rz probe-ui --serial "$serial" --plain </dev/null)
check "watch a finished test: exit 0" 0 $?
check "watch a finished test: only the summary" "$summary" "$out"

# --- a serial typed in another case: the inventory's spelling names the file and the test ---
lower=${serial,,}
out=$(appliance_rz probe-ui --serial "$lower" --plain </dev/null)
check "typed in lower case: the test of the inventory's spelling" "0 $summary" "$? $out"
rows=$(appliance_sql 'SELECT COUNT(*) FROM probes')
out=$(appliance_rz probe-ui --serial "$lower" --mode quick --plain </dev/null)
check "typed in lower case, started: exit 0" 0 $?
check "typed in lower case, started: the row" "$((rows + 1)) $serial" \
  "$(appliance_sql "SELECT COUNT(*) || ' ' || (SELECT serial FROM probes ORDER BY probe_id DESC LIMIT 1) FROM probes")"
check "typed in lower case, started: no file under the typed spelling" "" \
  "$(ls "$hpdir" | grep -F "$lower")"

# --- a test that already runs is followed, not started again ---
ui_hold_queue
rows=$(appliance_sql 'SELECT COUNT(*) FROM probes')
probe_start direct probe --serial "$serial" --json
probe_wait "$serial" phase queued 30
stamped join probe-ui --serial "$serial" --mode full --plain
ui_wait_output "$RZ_APPL/join.out"

# A reader that goes after one line: the follower stops at its next line
# (it would otherwise poll as long as the test runs) and the test goes on.
start_ns=$(date +%s%N)
appliance_run timeout 30 "$RZ_BIN" probe-ui --serial "$serial" --plain </dev/null 2>/dev/null | head -1 >"$RZ_APPL/head.out"
rc=${PIPESTATUS[0]}
first=$(cat "$RZ_APPL/head.out")
took=$((($(date +%s%N) - start_ns) / 1000000))
check_match "closed pipe: the line read" "^\\[$serial\\] Waiting for the test of another disk" "$first"
check "closed pipe: exit 1" 1 "$rc"
check "closed pipe: stopped at the next line" yes "$([ "$took" -lt 12000 ] && echo yes || echo no)"
check "closed pipe: the test goes on" "running queued" "$(probe_state "$serial" status) $(probe_state "$serial" phase)"
ui_release_queue
wait "$STAMPED_PID"
probe_finish direct
check "join: exit 0" 0 "$(cat "$RZ_APPL/join.rc")"
check "join: the first line" "platewick: a test is already running on $serial; following it." \
  "$(head -1 "$RZ_APPL/join.out" | cut -d' ' -f2-)"
check "join: no second test" "$((rows + 1)) quick" \
  "$(appliance_sql 'SELECT COUNT(*) FROM probes') $(probe_state "$serial" mode)"
check_match "join: its summary" "^platewick: $serial \\(/dev/sda\\): Test finished, DISK GOOD\$" \
  "$(grep '^[0-9]* platewick: ' "$RZ_APPL/join.out" | tail -1 | cut -d' ' -f2-)"

# --- a test that fails: exit 1 and its error ---
out=$(appliance_rz probe-ui --serial NOSUCHDISK9 --mode quick --plain </dev/null)
check "failed: exit 1" 1 $?
check "failed: summary and error" "platewick: NOSUCHDISK9 (): Test failed
  error: serial_not_found" "$(sed -n '/^platewick: /,$p' <<<"$out")"

# --- a test whose process is gone: stale, exit 1 ---
dead=$(appliance_sh 'sleep 0 & p=$!; wait $p; echo $p')
printf '{"version":1,"serial":"RZSTALE1","dev":"/dev/sdz","status":"running","phase":"verify","pid":%s,"started_ts":%s,"updated_ts":%s,"error":null}\n' \
  "$dead" "$(date +%s)" "$(date +%s)" >"$hpdir/RZSTALE1.json"
out=$(appliance_rz probe-ui --serial RZSTALE1 --plain </dev/null)
check "stale: exit 1" 1 $?
check_match "stale: summary" "^platewick: RZSTALE1 \\(/dev/sdz\\): Probe gone \\(stale state\\)" "$out"

# --- a bad disk: sectors reallocated during the test, exit 3 ---
d=$RZ_APPL/data
mkdir -p "$d"
appliance_json_edit "$RZ_FIXTURES/smartctl/$fixture" "$d/after.json" ata_smart_attributes/table/id=5/raw/value 8
appliance_smartctl_seq sda '-x -j*' "$RZ_FIXTURES/smartctl/$fixture" "$d/after.json"
out=$(appliance_rz probe-ui --serial "$serial" --mode quick --plain </dev/null)
check "bad: exit 3" 3 $?
check "bad: summary" "platewick: $serial (/dev/sda): Test finished, DISK BAD
  - Reallocated, pending or offline uncorrectable sectors (SMART 5, 197, 198) grew by 8 during the test.
  - The drive or its bridge rejects VERIFY, so the map was read over the link. This map cannot tell the drive from the link." \
  "$(sed -n '/^platewick: /,$p' <<<"$out")"

# --- bad ranges in the summary (a disk with faults) ---
if [ -n "${RZ_FUSEDISK:-}" ] && [ -x "$RZ_FUSEDISK" ]; then
  appliance_disk sdd --serial RZFAULTY4 --fuse 16 --slot 4
  appliance_fuse_rules sdd 'eio 4M 4K'
  out=$(appliance_rz probe-ui --serial RZFAULTY4 --mode full --plain </dev/null)
  check "faults: exit 0" 0 $?
  check "faults: the failing range" "  E  LBA 8,192  other  read 3/3  cell 4" "$(grep '^  E  ' <<<"$out" | head -1)"
else
  echo "skip: the FUSE disk is not built; bad ranges are not shown end to end"
fi

# --- watching a disk without any test: the answer at once ---
start_ns=$(date +%s%N)
out=$(appliance_rz probe-ui --serial RZNOSTATE1 --plain </dev/null 2>&1)
rc=$?
took=$((($(date +%s%N) - start_ns) / 1000000))
check "no state: exit 1" 1 "$rc"
check "no state: the lines" "platewick: no surface test recorded for RZNOSTATE1.
  start one:  $RZ_BIN probe-ui --serial RZNOSTATE1 --mode quick --plain" "$out"
check "no state: at once" yes "$([ "$took" -lt 5000 ] && echo yes || echo no)"
check "no state: no file made" "" "$(compgen -G "$hpdir/RZNOSTATE1*")"

# --- the refused launch left alone: it did not start, see its log ---
wait "$refused_pid"
rc=$?
took=$((($(date +%s%N) - refused_ns) / 1000000))
appliance_run kill "$disk_holder"
check "refused: exit 1" 1 "$rc"
check "refused: the line names the log" "platewick: the test did not start (see $log)" "$(cat "$RZ_APPL/refused.out")"
check "refused: gave up after 15 s" yes "$([ "$took" -ge 15000 ] && echo yes || echo no)"
