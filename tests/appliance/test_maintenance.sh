#!/bin/bash
# forget, prune and status through the real binary: answers, exit codes and
# what each leaves in the store.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/poll_helpers.sh"
appliance_begin
sql() { poll_sql "$1"; }
DB=/usr/app/vexa/var/platewick/platewick.db

check "status of a new store" \
  "{\"collector\":\"ok\",\"db\":\"$DB\",\"version\":\"1.0\",\"counts\":{\"disks\":0,\"polls\":0,\"readings\":0,\"events\":0,\"alerts\":0,\"unpushed\":0},\"last_poll\":0}" \
  "$(appliance_rz status 2>/dev/null)"
appliance_rz status >/dev/null 2>&1
check "status exit" "0" "$?"

appliance_disk sda --fixture scrutiny__smart-ata-full.json --slot 1
appliance_disk sdb --fixture scrutiny__smart-ata-full.json --serial KEEPME01 --wwn 5000c500a1b2c3d4
appliance_rz tick 2>/dev/null || appliance_fail "tick"
out=$(appliance_rz status 2>/dev/null)
check_match "status counts after a poll" \
  "^\{\"collector\":\"ok\",\"db\":\"$DB\",\"version\":\"1.0\",\"counts\":\{\"disks\":2,\"polls\":1,\"readings\":[1-9][0-9]*,\"events\":[0-9]+,\"alerts\":[0-9]+,\"unpushed\":0\},\"last_poll\":$(sql 'SELECT started_ts FROM polls')\}$" \
  "$out"

# ---- forget
appliance_rz forget 2>"$RZ_APPL/f.err" >"$RZ_APPL/f.out"
check "forget without a serial: exit 2" "2" "$?"
check "its log line" "forget needs --serial" "$(sed 's/^\[[^]]*\] //' "$RZ_APPL/f.err")"
check "nothing on stdout" "" "$(cat "$RZ_APPL/f.out")"
appliance_rz forget --serial nosuch 2>"$RZ_APPL/f.err"
check "unknown serial: exit 1" "1" "$?"
check "its log line" "no disk with serial NOSUCH" "$(sed 's/^\[[^]]*\] //' "$RZ_APPL/f.err")"

sda_id=$(sql "SELECT disk_id FROM disks WHERE serial='S3YZNB0KB00864E'")
sql "INSERT INTO probes(disk_id,serial,mode,status,started_ts) VALUES($sda_id,'S3YZNB0KB00864E','quick','done',1)"
sql "INSERT INTO alerts(created_ts,disk_id,rule_id,severity,message) VALUES(1,$sda_id,'R-A1',1,'x')"
sql "INSERT OR IGNORE INTO rule_state(rule_id,disk_id,state) VALUES('R-A1',$sda_id,'raised')"
keep=$(sql "SELECT (SELECT COUNT(*) FROM readings WHERE disk_id<>$sda_id)+(SELECT COUNT(*) FROM events WHERE disk_id<>$sda_id)")
appliance_rz forget --serial s3yznb0kb00864e 2>"$RZ_APPL/f.err"
check "forget by lower-case serial: exit 0" "0" "$?"
check "its log line" "forgot disk S3YZNB0KB00864E (id $sda_id)" "$(sed 's/^\[[^]]*\] //' "$RZ_APPL/f.err")"
left=0
for t in disks readings readings_latest events slot_history alerts rule_state; do
  left=$((left + $(sql "SELECT COUNT(*) FROM $t WHERE disk_id=$sda_id")))
done
check "every trace gone" "0" "$left"
check "probe rows kept" "1" "$(sql "SELECT COUNT(*) FROM probes WHERE disk_id=$sda_id")"
check "the other disk untouched" "$keep" \
  "$(sql "SELECT (SELECT COUNT(*) FROM readings WHERE disk_id<>$sda_id)+(SELECT COUNT(*) FROM events WHERE disk_id<>$sda_id)")"

appliance_rz dump 2>/dev/null
check "seen again: a new disk" '{"new":1}' \
  "$(sql "SELECT e.detail FROM events e JOIN disks d ON d.disk_id=e.disk_id WHERE d.serial='S3YZNB0KB00864E' AND e.type='appear'")"

# forget while another writer holds the store past the busy time-out: exit 1, nothing gone.
before=$(sql "SELECT COUNT(*) FROM readings")
(printf 'BEGIN IMMEDIATE;\n'; sleep 13; printf 'ROLLBACK;\n') | sqlite3 "$(appliance_db)" &
writer=$!
sleep 0.5
appliance_rz forget --serial KEEPME01 2>"$RZ_APPL/f.err"
rc=$?
wait "$writer"
check "forget on a locked store: exit 1" "1" "$rc"
check_match "with the SQL error" 'database is locked' "$(cat "$RZ_APPL/f.err")"
check "nothing deleted" "$before|1" "$(sql "SELECT COUNT(*),(SELECT COUNT(*) FROM disks WHERE serial='KEEPME01') FROM readings")"

# ---- prune
now=$(date +%s)
sql "DELETE FROM dmesg_lines"
sql "INSERT INTO dmesg_lines(boot_id,wall_ts,line) VALUES('b',$now-2592100,'old'),('b',$now-2591900,'young'),('b',$now,'new')"
appliance_rz prune >"$RZ_APPL/p.out" 2>&1
check "prune exit" "0" "$?"
check "prune prints nothing" "" "$(cat "$RZ_APPL/p.out")"
check "only lines over 30 days old go" "young,new" "$(sql "SELECT group_concat(line) FROM dmesg_lines")"
check "prune stamped" "1" "$(sql "SELECT value BETWEEN $now AND $now+5 FROM meta WHERE key='last_prune_ts'")"

# ---- status: unpushed alerts
sql "DELETE FROM alerts"
sql "INSERT INTO alerts(created_ts,severity,message,pushed_ts) VALUES(1,1,'a',5),(1,1,'b',5),(1,1,'c',5),(1,2,'d',NULL),(1,2,'e',NULL)"
check_match "two unpushed of five" '"alerts":5,"unpushed":2\}' "$(appliance_rz status 2>/dev/null)"
check "integrity" "ok" "$(sql "PRAGMA integrity_check")"
