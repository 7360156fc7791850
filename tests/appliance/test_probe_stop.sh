#!/bin/bash
# probe-stop against real processes: a process whose command line is a test
# of the serial and which holds the disk's lock gets SIGTERM; no test, a stale
# "running" file (repaired once, its row written after the lock is let go, and
# a repair killed at any point finished by the next probe-stop or probe with
# one row), a test whose lock file was deleted (stopped all the same), a pid
# that is no test of that serial, a pid out of range, a lock file that is a
# symlink and a bad serial each get their answer and exit code.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin

pdir=/usr/app/vexa/var/platewick/probe   # inside the appliance
hpdir=$(appliance_path "$pdir")          # the same, from the host
standin=/usr/app/vexa/standin
mkdir -p "$hpdir" "$(appliance_path "$standin")"
appliance_rz init >/dev/null 2>&1 || appliance_rz dump >/dev/null 2>&1

# stop SERIAL: runs probe-stop; its line in OUT, its exit status in RC.
stop() {
  OUT=$(appliance_rz probe-stop --serial "$1" 2>/dev/null)
  RC=$?
}
alive() { appliance_run kill -0 "$1" 2>/dev/null; }
rows() { appliance_sql "SELECT COUNT(*) FROM probes WHERE serial='$1'"; }

# A stand-in test: bash under the program's name running a script named
# "probe", so its command line reads "<dir>/rezuridovi probe --serial S".
# It takes S's lock, publishes its pid in S's state file and notes SIGTERM.
cat >"$(appliance_path "$standin/probe")" <<'EOS'
serial=$2
dir=/usr/app/vexa/var/platewick/probe
exec 9>>"$dir/$serial.lock"
flock -n 9 || exit 3
trap 'echo TERM >"/usr/app/vexa/standin/$serial.term"; kill $! 2>/dev/null; exit 0' TERM
printf '{"version":1,"serial":"%s","status":"running","pid":%d,"error":null}\n' "$serial" $$ \
  >"$dir/$serial.json"
sleep 300 &
wait $!
EOS
# start_standin SERIAL: starts one and prints its pid inside the appliance.
start_standin() {
  appliance_sh "cd $standin && { exec -a /usr/app/vexa/bin/rezuridovi bash probe --serial $1 \
    </dev/null >/dev/null 2>&1 & } && echo \$!"
}
# term_of SERIAL: what the stand-in of SERIAL noted (TERM), waiting up to 5 s.
term_of() {
  local note i
  note=$(appliance_path "$standin/$1.term")
  for ((i = 0; i < 50; i++)); do
    [ -e "$note" ] && break
    sleep 0.1
  done
  cat "$note" 2>/dev/null
}
wait_state_pid() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(probe_state "$1" pid)" = "$2" ] && return 0
    sleep 0.1
  done
  appliance_fail "stand-in for $1 never wrote its state file"
}

# --- a bad serial ---
for bad in "" "../etc" ".hidden" "a/b" "$(printf 'x%.0s' {1..80})"; do
  stop "$bad"
  check "bad serial [$bad]" '{"ok":false,"error":"bad_serial"} 2' "$OUT $RC"
done
OUT=$(appliance_rz probe-stop 2>/dev/null)
check "no serial at all" '{"ok":false,"error":"bad_serial"} 2' "$OUT $?"

# --- no test, never tested ---
stop WD-NEVER
check "never tested" '{"ok":false,"error":"not_running","stale_state_fixed":false} 1' "$OUT $RC"
[ -e "$hpdir/WD-NEVER.json" ] && appliance_fail "probe-stop created a state file"

# --- a stale file: repaired once ---
cat >"$hpdir/WD-STALE.json" <<'EOS'
{"version":1,"serial":"WD-STALE","wwn":"5000c500a1b2c3d4","mode":"full","status":"running","error":null,"pid":999999,"started_ts":1700000000}
EOS
stop WD-STALE
check "stale: repaired" '{"ok":false,"error":"not_running","stale_state_fixed":true} 1' "$OUT $RC"
check "stale: file now failed" "failed|process ended without finishing|999999" \
  "$(probe_state WD-STALE status)|$(probe_state WD-STALE error)|$(probe_state WD-STALE pid)"
check "stale: one failed row" "failed||full|1700000000|5000c500a1b2c3d4" \
  "$(appliance_sql "SELECT status,verdict,mode,started_ts,wwn FROM probes WHERE serial='WD-STALE'")"
check "stale: the row holds the repaired file" "$(cat "$hpdir/WD-STALE.json")" \
  "$(appliance_sql "SELECT result_json FROM probes WHERE serial='WD-STALE'")"
stop WD-STALE
check "stale: second time nothing to repair" \
  '{"ok":false,"error":"not_running","stale_state_fixed":false} 1' "$OUT $RC"
check "stale: still one row" 1 "$(rows WD-STALE)"

# stop_while_busy SERIAL PID STARTED: a stale "running" file of SERIAL, the
# database held, probe-stop started in the background (pid in BG_STOP, its
# line in $RZ_APPL/SERIAL.out); returns once the file is repaired.
stop_while_busy() {
  printf '{"version":1,"serial":"%s","mode":"quick","status":"running","pid":%s,"started_ts":%s}\n' \
    "$1" "$2" "$3" >"$hpdir/$1.json"
  probe_db_hold
  appliance_rz probe-stop --serial "$1" >"$RZ_APPL/$1.out" 2>/dev/null &
  BG_STOP=$!
  for ((i = 0; i < 50; i++)); do
    [ "$(probe_state "$1" status)" = failed ] && break
    sleep 0.1
  done
  check "$1: file repaired while the database waits" failed "$(probe_state "$1" status)"
}

# inner_pid PATTERN: the pid inside the appliance of the process whose command
# line contains PATTERN.
inner_pid() {
  appliance_sh 'for p in /proc/[0-9]*; do
    tr "\0" " " <$p/cmdline 2>/dev/null | grep -q -- "'"$1"'" && echo ${p#/proc/}
  done' | head -1
}

# signal_stop SIGNAL SERIAL: sends SIGNAL to the probe-stop of SERIAL that
# stop_while_busy left waiting.
signal_stop() {
  local inner
  inner=$(inner_pid "rezuridovi probe-stop --serial $2")
  [ -n "$inner" ] || appliance_fail "$2: probe-stop not found"
  appliance_run kill "-$1" "$inner"
}

# --- a stale repair while the database is busy: the lock is free meanwhile ---
stop_while_busy WD-BUSY 999998 1700000100
sleep 0.3
kill -0 "$BG_STOP" 2>/dev/null || appliance_fail "busy: probe-stop did not wait for the database"
flock -n "$hpdir/WD-BUSY.lock" true ||
  appliance_fail "busy: the disk's lock is held during the database wait"
probe_db_release
wait "$BG_STOP"
brc=$?
check "busy: answer after the wait" '{"ok":false,"error":"not_running","stale_state_fixed":true} 1' \
  "$(cat "$RZ_APPL/WD-BUSY.out") $brc"
check "busy: its row" "failed|1700000100" \
  "$(appliance_sql "SELECT status,started_ts FROM probes WHERE serial='WD-BUSY'")"

# --- a stop signal during that wait: the row is still written ---
stop_while_busy WD-TERM 999997 1700000200
signal_stop TERM WD-TERM
sleep 0.3
probe_db_release
wait "$BG_STOP"
check "term: the dead test's row survives the signal" "failed|1700000200" \
  "$(appliance_sql "SELECT status,started_ts FROM probes WHERE serial='WD-TERM'")"

# --- probe-stop killed (-9) while it waits for the database: the next one
# finishes the repair, with exactly one row ---
stop_while_busy WD-KILL 999996 1700000300
signal_stop KILL WD-KILL
wait "$BG_STOP"
probe_db_release
check "kill: no row yet" 0 "$(rows WD-KILL)"
stop WD-KILL
check "kill: the next probe-stop finishes it" \
  '{"ok":false,"error":"not_running","stale_state_fixed":true} 1' "$OUT $RC"
check "kill: one failed row" "failed|1700000300|$(cat "$hpdir/WD-KILL.json")" \
  "$(appliance_sql "SELECT status,started_ts,result_json FROM probes WHERE serial='WD-KILL'")"
stop WD-KILL
check "kill: nothing left to do" \
  '{"ok":false,"error":"not_running","stale_state_fixed":false} 1' "$OUT $RC"
check "kill: still one row" 1 "$(rows WD-KILL)"
check "kill: nothing pending beside the state file" "WD-KILL.json WD-KILL.lock" \
  "$(cd "$hpdir" && echo WD-KILL.*)"

# --- a new test repairs a dead one's file, writes its own state over it and
# is killed (-9) while the dead test's row waits for the database: the next
# test records both dead tests, each once ---
printf '{"v":1,"serial":"WD-PRB","mode":"full","status":"running","pid":999995,"started_ts":1700000400}\n' \
  >"$hpdir/WD-PRB.json"
probe_db_hold
probe_start prb1 probe --serial WD-PRB --json
for ((i = 0; i < 100; i++)); do
  [ "$(probe_state WD-PRB status)" = running ] && [ "$(probe_state WD-PRB pid)" != 999995 ] && break
  sleep 0.1
done
first=$(probe_state WD-PRB pid)
[ "$first" != 999995 ] || appliance_fail "probe: the new test never wrote its state"
sleep 0.3
appliance_run kill -KILL "$first"
probe_finish prb1
probe_db_release
check "probe: no row yet" 0 "$(rows WD-PRB)"
probe_start prb2 probe --serial WD-PRB --json
probe_finish prb2
check_match "probe: the next test ran" '"ok":false,"status":"failed"' "$PROBE_LINE"
check "probe: the first dead test's row, once" "failed|full" \
  "$(appliance_sql "SELECT status,mode FROM probes WHERE serial='WD-PRB' AND started_ts=1700000400")"
check "probe: the killed test's row too" 1 \
  "$(appliance_sql "SELECT COUNT(*) FROM probes WHERE serial='WD-PRB' AND status='failed' AND result_json LIKE '%\"pid\":$first,%'")"
check "probe: three rows in all" 3 "$(rows WD-PRB)"

# --- a running test: SIGTERM ---
pid=$(start_standin WD-LIVE)
wait_state_pid WD-LIVE "$pid"
other=$(start_standin WD-OTHER)
wait_state_pid WD-OTHER "$other"
stop WD-LIVE
check "running: stopped" "{\"ok\":true,\"pid\":$pid} 0" "$OUT $RC"
check "running: the test got SIGTERM" TERM "$(term_of WD-LIVE)"
alive "$other" || appliance_fail "running: the test of another disk was hit"
check "running: no row, no repair" "0 running" "$(rows WD-LIVE) $(probe_state WD-LIVE status)"

# --- a running test whose lock file was deleted: stopped all the same, and
# its state file is not "repaired" ---
pid=$(start_standin WD-NOLOCK)
wait_state_pid WD-NOLOCK "$pid"
rm "$hpdir/WD-NOLOCK.lock"
before=$(cat "$hpdir/WD-NOLOCK.json")
stop WD-NOLOCK
check "deleted lock: stopped" "{\"ok\":true,\"pid\":$pid} 0" "$OUT $RC"
check "deleted lock: the test got SIGTERM" TERM "$(term_of WD-NOLOCK)"
check "deleted lock: file untouched, no row" "$before 0" "$(cat "$hpdir/WD-NOLOCK.json") $(rows WD-NOLOCK)"

# --- the lock is held, but the file names no test of that serial ---
# A process that holds the lock but is no test at all.
holder_pid=$(appliance_sh "flock $pdir/WD-MIS.lock sleep 300 </dev/null >/dev/null 2>&1 & echo \$!")
for ((i = 0; i < 50; i++)); do
  flock -n "$hpdir/WD-MIS.lock" true || break
  sleep 0.1
done
stop WD-MIS
check "held, no state file" '{"ok":false,"error":"pid_mismatch","pid":0} 1' "$OUT $RC"
printf '{"status":"running","pid":%s}' "$holder_pid" >"$hpdir/WD-MIS.json"
stop WD-MIS
check "pid of another program" "{\"ok\":false,\"error\":\"pid_mismatch\",\"pid\":$holder_pid} 1" "$OUT $RC"
printf '{"status":"running","pid":%s}' "$other" >"$hpdir/WD-MIS.json"
stop WD-MIS
check "pid of a test of another serial" "{\"ok\":false,\"error\":\"pid_mismatch\",\"pid\":$other} 1" "$OUT $RC"
for p in 1 0 -1 4294967295 2147483648 99999999999; do
  printf '{"status":"running","pid":%s}' "$p" >"$hpdir/WD-MIS.json"
  stop WD-MIS
  check "pid $p is no test" "{\"ok\":false,\"error\":\"pid_mismatch\",\"pid\":$p} 1" "$OUT $RC"
done
alive "$holder_pid" || appliance_fail "the lock holder was signalled"
alive "$other" || appliance_fail "the test of another disk was signalled"
[ -e "$(appliance_path "$standin/WD-OTHER.term")" ] && appliance_fail "WD-OTHER got SIGTERM"
check "mismatch: state file untouched" "{\"status\":\"running\",\"pid\":99999999999}" "$(cat "$hpdir/WD-MIS.json")"

# --- a lock file planted as a symlink is never followed ---
victim=$(appliance_path /usr/app/vexa/victim)
ln -s /usr/app/vexa/victim "$hpdir/WD-SYM.lock"
stop WD-SYM
check "symlinked lock" '{"ok":false,"error":"lock"} 1' "$OUT $RC"
[ -e "$victim" ] && appliance_fail "the symlink's target was created"

echo "PASS"
