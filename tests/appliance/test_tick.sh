#!/bin/bash
# tick and dump end to end: the hourly poll once per clock hour, the adaptive
# poll only when a counter rose and the previous poll is old enough, the tick
# lock (a busy one skips in silence, one that cannot be opened is logged and
# fails), boot detection, the weekly prune, polls rows with their counts, the
# alert push through log_tool, and a busy database that ends a poll cleanly.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/poll_helpers.sh"
appliance_begin

appliance_disk sda --fixture scrutiny__smart-ata-full.json --slot 1
appliance_disk nvme0n1 --fixture scrutiny__smart-nvme.json
appliance_disk sdc --fixture scrutiny__smart-ata-full.json --serial SDCSER0001 --wwn 5000c500a1b2c3d5
DATA=/usr/app/vexa/var/platewick
sql() { poll_sql "$1"; }

# ---- the hourly poll
appliance_rz tick 2>"$RZ_APPL/tick1.err" || appliance_fail "first tick"
check "one hourly poll" "1" "$(sql "SELECT COUNT(*) FROM polls WHERE kind='hourly'")"
check "closed ok with its disks" "ok|3" "$(sql "SELECT status,disks_seen FROM polls")"
check "slot is the clock hour of its start" "1" "$(sql "SELECT sched_slot_ts = started_ts - started_ts % 3600 FROM polls")"
check "on time within the first 900 s" "1" \
  "$(sql "SELECT on_time = (started_ts % 3600 < 900) FROM polls")"
check "rows_written counts the poll's readings" "1" \
  "$(sql "SELECT rows_written = (SELECT COUNT(*) FROM readings WHERE poll_id=1) AND rows_written > 0 FROM polls")"
check "duration in whole seconds" "1" "$(sql "SELECT duration_ms = (finished_ts - started_ts) * 1000 FROM polls")"
check "last_tick_ts is the poll's end" "$(sql "SELECT finished_ts FROM polls")" \
  "$(sql "SELECT value FROM meta WHERE key='last_tick_ts'")"
check_match "poll log line" 'hourly poll #1: 3 disks, [0-9]+ delta rows, [0-9]+s' "$(cat "$RZ_APPL/tick1.err")"
check "first tick of a new store prunes" "1" \
  "$(sql "SELECT value >= (SELECT started_ts FROM polls) FROM meta WHERE key='last_prune_ts'")"
check "new boot noticed once" "1" "$(sql "SELECT COUNT(*) FROM events WHERE type='boot_detected'")"

# The hour may turn while this test runs: give the next slot its hourly row too.
sql "INSERT INTO polls(kind,sched_slot_ts,started_ts,finished_ts) SELECT 'hourly',sched_slot_ts+3600,started_ts,finished_ts FROM polls WHERE poll_id=1"
sql "DELETE FROM events WHERE type='smart_error'"

# ---- a second tick in the hour: nothing to do without a trigger
sql "UPDATE meta SET value=value-5000 WHERE key='last_tick_ts'"
appliance_rz tick 2>/dev/null || appliance_fail "second tick"
check "no second poll without a trigger" "2" "$(sql "SELECT COUNT(*) FROM polls")"

# ---- the adaptive poll: attribute 5 of sda rose within the last three hours.
now=$(poll_now)
check "attribute 5 present for sda" "1" "$(sql "SELECT COUNT(*) FROM readings_latest WHERE disk_id=1 AND ns='ata' AND attr_id=5")"
sql "INSERT INTO readings(disk_id,poll_id,ts,ns,attr_id,attr_name,value_raw)
     SELECT disk_id,1,$now-14400,'ata',5,attr_name,value_raw-1 FROM readings_latest WHERE disk_id=1 AND ns='ata' AND attr_id=5"

sql "UPDATE meta SET value=$(poll_now)-830 WHERE key='last_tick_ts'"
appliance_rz tick 2>/dev/null
check "trigger within 840 s of the last poll: no poll" "2" "$(sql "SELECT COUNT(*) FROM polls")"

# The lock: while another process holds it, tick gives up at once with its line.
appliance_run flock "$DATA/.tick.lock" sleep 3 &
holder=$!
poll_child_pid "$holder" flock >/dev/null || appliance_fail "no lock holder"
sleep 0.3
sql "UPDATE meta SET value=$(poll_now)-850 WHERE key='last_tick_ts'"
start=$(date +%s%N)
appliance_rz tick 2>"$RZ_APPL/tick.locked" || appliance_fail "locked tick exit status"
took=$(( ($(date +%s%N) - start) / 1000000 ))
check_match "busy lock logged" 'another tick running' "$(cat "$RZ_APPL/tick.locked")"
[ "$took" -lt 2000 ] || appliance_fail "locked tick waited ${took} ms"
appliance_rz dump 2>"$RZ_APPL/dump.locked" || appliance_fail "locked dump exit status"
check "busy lock: dump says nothing" "" "$(cat "$RZ_APPL/dump.locked")"
check "busy lock: no poll" "2" "$(sql "SELECT COUNT(*) FROM polls")"
wait "$holder"

# A lock that cannot be opened (a directory in its place, a link into a
# missing directory) is no busy lock: tick and dump say why and fail.
hlock=$(appliance_path "$DATA/.tick.lock")
for place in "dir|Is a directory" "link|No such file or directory"; do
  rm -f "$hlock"
  case ${place%%|*} in
    dir) mkdir "$hlock" ;;
    link) ln -s /nonexistent/dir/.tick.lock "$hlock" ;;
  esac
  for cmd in tick dump; do
    appliance_rz $cmd 2>"$RZ_APPL/$cmd.nolock"
    check "$cmd, lock as ${place%%|*}: exit 1" 1 $?
    check_match "$cmd, lock as ${place%%|*}: one line with path and error" \
      "^\[[-0-9: ]+\] cannot open tick lock $DATA/\.tick\.lock: ${place#*|}\$" "$(cat "$RZ_APPL/$cmd.nolock")"
  done
  check "lock as ${place%%|*}: no poll" "2" "$(sql "SELECT COUNT(*) FROM polls")"
  rm -rf "$hlock"
done

appliance_rz tick 2>"$RZ_APPL/tick.adaptive"
check "trigger 850 s after the last poll: one adaptive poll" "adaptive|1|ok" \
  "$(sql "SELECT kind,on_time,status FROM polls WHERE poll_id=3")"
check_match "adaptive log line" 'adaptive poll #3: 3 disks' "$(cat "$RZ_APPL/tick.adaptive")"
appliance_rz tick 2>/dev/null
check "right after it: no further poll" "3" "$(sql "SELECT COUNT(*) FROM polls")"

# A failed SMART read in the last three hours triggers too.
sql "DELETE FROM readings WHERE ts < $(poll_now)-10800"
sql "UPDATE meta SET value=$(poll_now)-900 WHERE key='last_tick_ts'"
appliance_rz tick 2>/dev/null
check "no rise and no failed read: no poll" "3" "$(sql "SELECT COUNT(*) FROM polls")"
sql "INSERT INTO events(ts,disk_id,type,detail) VALUES($(poll_now)-3600,1,'smart_error','')"
appliance_rz tick 2>/dev/null
check "recent failed read: adaptive poll" "adaptive" "$(sql "SELECT kind FROM polls WHERE poll_id=4")"

# ---- dump: a manual poll, also of one disk
appliance_rz dump --serial sdcser0001 2>/dev/null || appliance_fail "dump --serial"
check "dump --serial polls that disk" "manual|1|ok" "$(sql "SELECT kind,disks_seen,status FROM polls WHERE poll_id=5")"
appliance_unplug nvme0n1
appliance_rz dump --serial NOSUCHDISK 2>/dev/null
check "dump of an unknown serial" "manual|0" "$(sql "SELECT kind,disks_seen FROM polls WHERE poll_id=6")"
check "a filtered poll marks nobody gone" "0" "$(sql "SELECT COUNT(*) FROM disks WHERE present=0")"
appliance_rz dump 2>/dev/null
check "dump of all disks" "2" "$(sql "SELECT disks_seen FROM polls WHERE poll_id=7")"
nv=$(sql "SELECT disk_id FROM disks WHERE bus='nvme' OR serial='BTNH93710FS91P0B'")
check "unplugged disk marked gone" "0" "$(sql "SELECT present FROM disks WHERE disk_id=$nv")"
check "disappear event of that poll" "1" "$(sql "SELECT COUNT(*) FROM events WHERE type='disappear' AND disk_id=$nv AND poll_id=7")"
check "R-DISAPPEAR alert" "1" "$(sql "SELECT COUNT(*) FROM alerts WHERE rule_id='R-DISAPPEAR' AND disk_id=$nv")"
check_match "its message" '^\[Platewick\] .*: disk no longer present$' \
  "$(sql "SELECT message FROM alerts WHERE rule_id='R-DISAPPEAR'")"
check "nobody else gone" "1" "$(sql "SELECT COUNT(*) FROM disks WHERE present=0")"

# ---- boot detection
appliance_reboot
appliance_rz dump 2>/dev/null
check "reboot noticed by the next poll" "1" "$(sql "SELECT COUNT(*) FROM events WHERE type='boot_detected' AND poll_id=8")"
check "boot id stored" "$(cat "$RZ_APPL/boot_id")" "$(sql "SELECT value FROM meta WHERE key='boot_id'")"
appliance_rz dump 2>/dev/null
check "same boot: no event" "2" "$(sql "SELECT COUNT(*) FROM events WHERE type='boot_detected'")"

# ---- the weekly prune
now=$(poll_now)
sql "INSERT INTO dmesg_lines(boot_id,wall_ts,line) VALUES('old',$now-2592100,'old line'),('old',$now-100,'new line')"
sql "UPDATE meta SET value=$now-604000 WHERE key='last_prune_ts'"
appliance_rz tick 2>/dev/null
check "no prune within the week" "2" "$(sql "SELECT COUNT(*) FROM dmesg_lines WHERE boot_id='old'")"
sql "UPDATE meta SET value=$now-604900 WHERE key='last_prune_ts'"
appliance_rz tick 2>/dev/null
check "weekly prune keeps the young line" "new line" "$(sql "SELECT line FROM dmesg_lines WHERE boot_id='old'")"
check "prune stamped" "1" "$(sql "SELECT value >= $now FROM meta WHERE key='last_prune_ts'")"

# ---- alert push: 20 oldest per run, a refusing logger leaves them waiting
sql "UPDATE alerts SET pushed_ts=1,push_rc=0"
for i in $(seq 1 25); do
  sql "INSERT INTO alerts(created_ts,severity,message) VALUES($now,2,'[Platewick] test $i')"
done
calls0=$(appliance_call_count log_tool)
appliance_tool log_tool --exit 1
appliance_rz dump 2>/dev/null
check "refused: all still waiting" "25" "$(sql "SELECT COUNT(*) FROM alerts WHERE pushed_ts IS NULL AND message LIKE '%test%'")"
check "refused: 20 tried" "$((calls0 + 20))" "$(appliance_call_count log_tool)"
appliance_tool log_tool --exit 0
appliance_rz dump 2>/dev/null
check "20 oldest pushed" "21 25" \
  "$(sql "SELECT MIN(CAST(substr(message,18) AS INT)),MAX(CAST(substr(message,18) AS INT)) FROM alerts WHERE pushed_ts IS NULL AND message LIKE '%test%'" | tr '|' ' ')"
check "pushed rows stamped" "20" "$(sql "SELECT COUNT(*) FROM alerts WHERE message LIKE '%test%' AND push_rc=0 AND pushed_ts>=$now")"
first_pushed=$((calls0 + 21))
check "logger arguments" "$(printf '%s\n' -t2 -uvexa -p127.0.0.1 -mlocalhost -a '[Platewick] test 1')" \
  "$(appliance_call_args log_tool "$first_pushed")"
appliance_rz tick 2>/dev/null
check "the rest on the next run" "0" "$(sql "SELECT COUNT(*) FROM alerts WHERE pushed_ts IS NULL")"

# ---- a database held by another writer past the busy time-out
polls_before=$(sql "SELECT COUNT(*) FROM polls")
sql "INSERT INTO alerts(created_ts,severity,message) VALUES($now,1,'[Platewick] waiting')"
calls_before=$(appliance_call_count log_tool)
(printf 'BEGIN IMMEDIATE;\n'; sleep 14; printf 'ROLLBACK;\n') | sqlite3 "$(appliance_db)" &
writer=$!
sleep 0.5
appliance_sql "UPDATE meta SET value=0 WHERE key='nothing'" 2>/dev/null && appliance_fail "the writer does not hold the store"
appliance_rz dump 2>"$RZ_APPL/dump.busy"
rc=$?
wait "$writer"
check "dump on a locked store fails" "1" "$rc"
check_match "with the SQL error" 'SQL error: database is locked' "$(cat "$RZ_APPL/dump.busy")"
check "and keeps nothing" "$polls_before" "$(sql "SELECT COUNT(*) FROM polls")"
check "and pushes nothing" "$calls_before" "$(appliance_call_count log_tool)"
check "store intact" "ok" "$(sql "PRAGMA integrity_check")"

# ---- a full store: the hourly poll that cannot record itself is a failure
sql "DELETE FROM polls WHERE kind='hourly' AND sched_slot_ts >= $(poll_now) - $(poll_now) % 3600"
polls_before=$(sql "SELECT COUNT(*) FROM polls")
appliance_sh "mkdir $RZ_APPL/store && cp -a $DATA/. $RZ_APPL/store/ && mount -t tmpfs -o size=4M tmpfs $DATA &&
  cp -a $RZ_APPL/store/. $DATA/ && dd if=/dev/zero of=$DATA/filler bs=4k 2>/dev/null; true"
for cmd in tick dump; do
  appliance_rz $cmd 2>"$RZ_APPL/$cmd.full"
  check "$cmd on a full store fails" 1 $?
  check_match "$cmd on a full store says why" "poll: cannot record it: " "$(cat "$RZ_APPL/$cmd.full")"
  check "$cmd on a full store: no poll" "$polls_before" "$(appliance_sh "sqlite3 $DATA/platewick.db 'SELECT COUNT(*) FROM polls'")"
done
