#!/bin/bash
# probe-ui starting a test in the background: the started test is its own
# process (not the front end's child, its own session, standard input from
# /dev/null, output into the disk's log, none of the front end's other
# descriptors) with the whole command line spelled out; it outlives the front
# end however that ends. The queue lock is held so the test waits "queued"
# while it is looked at.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin
source "$(dirname "$0")/ui_lib.sh"

appliance_disk sda --fixture scrutiny__smart-ata-full.json --loop 8 --slot 1
serial=$(probe_serial_of sda)
pdir=$UI_PDIR
hpdir=$UI_HPDIR
alive() { appliance_run kill -0 "$1" 2>/dev/null; }


# front_end NAME ARGS...: probe-ui inside, in the background, with an extra
# descriptor open (7, on a marker file) and its output in NAME.out; its pid
# inside lands in NAME.pid, the host's in FE_HOST_PID.
front_end() {
  local name=$1; shift
  : >"$RZ_APPL/$name.marker"
  appliance_sh "echo \$\$ >'$RZ_APPL/$name.pid'; exec 7>>'$RZ_APPL/$name.marker'; exec \"\$RZ_BIN\" $*" \
    >"$RZ_APPL/$name.out" 2>"$RZ_APPL/$name.err" </dev/null &
  FE_HOST_PID=$!
  ui_wait_output "$RZ_APPL/$name.pid"
}
stat_field() {  # stat_field PID N: field N (1-based) of /proc/PID/stat
  appliance_sh "s=\$(cat /proc/$1/stat); set -- \${s##*) }; echo \${$(($2 - 2))}"
}

# --- a launch, looked at while the test waits for its turn ---
ui_hold_queue
front_end fe1 probe-ui --serial "$serial" --mode quick --plain --max-rate 0.3 --temp-limit 55
probe_wait "$serial" phase queued 30
fe=$(cat "$RZ_APPL/fe1.pid")
pid=$(probe_inner_pid "$serial")
check_match "the test has a pid" '^[0-9]+$' "$pid"

args=$(appliance_sh "tr '\\0' '\\n' </proc/$pid/cmdline")
expected="$RZ_BIN
probe
--serial
$serial
--mode
quick
--json
--qpkg-root
/usr/app/vexa
--temp-limit
55
--max-rate
0.3"
check "command line" "$expected" "$args"
check "exactly 13 arguments" 13 "$(appliance_sh "tr -cd '\\0' </proc/$pid/cmdline | wc -c")"

ppid=$(stat_field "$pid" 4)
sid=$(stat_field "$pid" 6)
fe_sid=$(stat_field "$fe" 6)
check "not the front end's child" yes "$([ "$ppid" != "$fe" ] && echo yes || echo no)"
check "re-parented to the namespace's init" 1 "$ppid"
check "a session of its own" yes "$([ "$sid" != "$fe_sid" ] && [ "$sid" != 0 ] && echo yes || echo no)"
check "no session leader (cannot take a terminal)" yes "$([ "$sid" != "$pid" ] && echo yes || echo no)"
# /dev/null inside as the kernel names it (the appliance's /dev is staged).
null=$(appliance_sh 'exec </dev/null; readlink /proc/$$/fd/0')
check "standard input" "$null" "$(appliance_run readlink "/proc/$pid/fd/0")"
check "standard output" "$pdir/$serial.log" "$(appliance_run readlink "/proc/$pid/fd/1")"
check "standard error" "$pdir/$serial.log" "$(appliance_run readlink "/proc/$pid/fd/2")"
fds=$(appliance_sh "for f in /proc/$pid/fd/*; do readlink \$f; done")
check "none of the front end's descriptors" no \
  "$(grep -q -e "fe1.marker" -e "fe1.out" -e "fe1.err" <<<"$fds" && echo yes || echo no)"
ui_wait_output "$RZ_APPL/fe1.out"
check_match "the front end follows the queued test" \
  "^\\[$serial\\] Waiting for the test of another disk +0/[0-9]+ cells +0\\.0%" "$(head -1 "$RZ_APPL/fe1.out")"

# A hang-up of the front end ends it quietly; the test waits on.
appliance_run kill -HUP "$fe"
wait "$FE_HOST_PID"
check "front end after SIGHUP: exit 0" 0 $?
check "front end after SIGHUP: no summary" 0 "$(grep -c '^platewick:' "$RZ_APPL/fe1.out")"
sleep 0.5
alive "$pid" || appliance_fail "the test ended with its front end"
check "the test still waits" "running queued" "$(probe_state "$serial" status) $(probe_state "$serial" phase)"
appliance_run kill -TERM "$pid"
probe_wait "$serial" status stopped 30
ui_release_queue
# The test's own lines went to its log, behind whatever was there.
check_match "log: the test's result line" '"status":"stopped"' "$(cat "$hpdir/$serial.log")"

# --- the front end interrupted right after the launch; the test then runs to its end ---
started=$(probe_state "$serial" started_ts)
ui_hold_queue
front_end fe2 probe-ui --serial "$serial" --mode quick --plain
probe_wait "$serial" status running 30
pid2=$(probe_inner_pid "$serial")
check "a new test" yes "$([ "$pid2" != "$pid" ] && echo yes || echo no)"
appliance_run kill -INT "$(cat "$RZ_APPL/fe2.pid")"
wait "$FE_HOST_PID"
check "front end after SIGINT: exit 0" 0 $?
ui_release_queue
probe_wait "$serial" status done 60
check "the test ran to its verdict" good "$(probe_state "$serial" verdict.code)"
check "it started after the last one" yes "$([ "$(probe_state "$serial" started_ts)" -ge "$started" ] && echo yes || echo no)"
check "log: both tests, in order" "stopped done" \
  "$(grep -o '"status":"[a-z]*"' "$hpdir/$serial.log" | cut -d'"' -f4 | paste -sd' ')"
check "no test left" no "$(alive "$pid2" && echo yes || echo no)"

# --- the launch from a log that cannot be written: the test still starts ---
rm -f "$hpdir/$serial.log"
ln -s /etc/passwd "$hpdir/$serial.log"
before=$(appliance_sql 'SELECT COUNT(*) FROM probes')
out=$(appliance_rz probe-ui --serial "$serial" --mode quick --plain </dev/null)
check "log is a link: exit 0" 0 $?
check_match "log is a link: the test ran" "platewick: $serial \\(/dev/sda\\): Test finished, DISK GOOD" "$out"
check "log is a link: one more row" $((before + 1)) "$(appliance_sql 'SELECT COUNT(*) FROM probes')"
check "log is a link: still a link" /etc/passwd "$(readlink "$hpdir/$serial.log")"
