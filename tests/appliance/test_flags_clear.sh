#!/bin/bash
# rezuridovi flag-clear: refusals and errors with their exact answers and exit
# codes, the hal_event route, the file route under the platform's lock, the
# backup and the flag_cleared event.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/flags_lib.sh"
flags_begin
sum0=$(conf_sum)

# ---- refusals and errors: the conf file untouched, no backup, no hal_event

clear_run --wwn $WWN_A
check "no database yet" '{"ok":false,"refused":"no_probe"}/3' "$OUT/$RC"

appliance_rz init 2>/dev/null || appliance_fail "init failed"
for bad in "" "$(printf 'A%.0s' {1..65})" .5000C500A1B2C3D4 a/b 'a b' 'x;y'; do
  clear_run --wwn "$bad"
  check "bad wwn [$bad]" '{"ok":false,"error":"bad_wwn"}/1' "$OUT/$RC"
done
clear_run
check "no wwn" '{"ok":false,"error":"bad_wwn"}/1' "$OUT/$RC"
clear_run --wwn "$(printf 'A%.0s' {1..64})"
check "64 characters are a wwn" '{"ok":false,"refused":"not_flagged"}/3' "$OUT/$RC"

clear_run --wwn $WWN_A --conf /mnt/HDA_ROOT/none.conf
check "conf unreadable" '{"ok":false,"error":"conf_unreadable","detail":"/mnt/HDA_ROOT/none.conf"}/1' "$OUT/$RC"
clear_run --wwn 5000C500A1B2C3D5
check "not flagged" '{"ok":false,"refused":"not_flagged"}/3' "$OUT/$RC"
clear_run --wwn COMMENTED
check "a commented line is no flag" '{"ok":false,"refused":"not_flagged"}/3' "$OUT/$RC"
clear_run --wwn $WWN_A
check "no test of the disk" '{"ok":false,"refused":"no_probe"}/3' "$OUT/$RC"

# The newest row decides; the refusal names it.
id=$(probe_row ZA1AAA 5000c500a1b2c3d4 done good $((8 * 86400)))
clear_run --wwn $WWN_A
check "test older than 7 days" "{\"ok\":false,\"refused\":\"probe_old\",\"probe_id\":$id}/3" "$OUT/$RC"
id=$(probe_row ZA1AAA 5000c500a1b2c3d4 stopped bad 3000)
clear_run --wwn $WWN_A
check "verdict bad, whatever the status" "{\"ok\":false,\"refused\":\"verdict_bad\",\"probe_id\":$id}/3" "$OUT/$RC"
id=$(probe_row ZA1AAA 5000c500a1b2c3d4 stopped NULL 2000)
clear_run --wwn $WWN_A
check "stopped test" "{\"ok\":false,\"refused\":\"verdict_inconclusive\",\"probe_id\":$id}/3" "$OUT/$RC"
id=$(probe_row ZA1AAA 5000c500a1b2c3d4 done inconclusive 1000)
clear_run --wwn $WWN_A
check "inconclusive test" "{\"ok\":false,\"refused\":\"verdict_inconclusive\",\"probe_id\":$id}/3" "$OUT/$RC"

# A test stamped in the future (the clock was wrong) cannot hide a later one.
probe_row ZA1AAA 5000c500a1b2c3d4 done good -86400 >/dev/null
clear_run --wwn $WWN_A
check "a future-dated test does not count" "{\"ok\":false,\"refused\":\"verdict_inconclusive\",\"probe_id\":$id}/3" "$OUT/$RC"

check "refusals leave the conf file" "$sum0" "$(conf_sum)"
check "refusals make no backup" 0 "$(backup_count)"
check "refusals never ask hal_event" 0 "$(appliance_call_count hal_event)"

# A good test found only by the disk's serial (the row holds another WWN form).
id_a=$(probe_row ZA1AAA naa.5000c500a1b2c3d4 done good 500)
id_b=$(probe_row WD-WX11 50014ee2b1c2d3e4 done link 500)

# An existing backup of the same second and disk is never overwritten.
hb=$(appliance_path $BACKUP_DIR)
mkdir -p "$hb"
now=$(date +%s)
for k in 0 1 2 3 4 5; do echo old >"$hb/conf-$((now + k))-$WWN_A.bak"; done
clear_run --wwn 5000c500a1b2c3d4
check_match "backup exists already" \
  "^\\{\"ok\":false,\"error\":\"backup_failed\",\"detail\":\"$BACKUP_DIR/conf-[0-9]+-$WWN_A\\.bak\"\\}\$" "$OUT"
check "backup_failed exit" 1 "$RC"
check "backup_failed leaves the conf file" "$sum0" "$(conf_sum)"
check "backup_failed never asks hal_event" 0 "$(appliance_call_count hal_event)"
check "the earlier backups are untouched" "old old old old old old" "$(cat "$hb"/*.bak | tr '\n' ' ' | sed 's/ $//')"
rm -f "$hb"/*

# ---- hal_event clears the line at once

cat >"$RZ_APPL/hal-now.sh" <<'EOF'
# The platform's tool: drop the flag of the disk with this dev_id.
conf=/mnt/HDA_ROOT/.conf
dev=${2#dev_id=}
wwn=$(sed -n "s/^[[:space:]]*pd_dev_wwn_\([^[:space:]=]*\)[[:space:]]*=[[:space:]]*$dev[[:space:]]*\$/\1/p" $conf | head -n1)
grep -v "^[[:space:]]*pd_err_wwn_$wwn[[:space:]]*=" $conf >$conf.hal
cat $conf.hal >$conf
rm -f $conf.hal
echo "cleared $dev"
EOF
appliance_tool hal_event --script "$RZ_APPL/hal-now.sh"
clear_run --wwn 5000c500a1b2c3d4
backup=$(answer_backup)
check_match "backup name" "^$BACKUP_DIR/conf-[0-9]+-$WWN_A\\.bak\$" "$backup"
check "hal_event clears" \
  "{\"ok\":true,\"method\":\"hal_event\",\"backup\":\"$backup\",\"key\":\"pd_err_wwn_$WWN_A\",\"dev_id\":\"3\",\"hal_event\":{\"path\":\"/sbin/hal_event\",\"rc\":0,\"output\":\"cleared 3\\n\"},\"probe_id\":$id_a}/0" \
  "$OUT/$RC"
check "hal_event arguments" "--pd_clear_error dev_id=3" "$(appliance_calls hal_event)"
check "the backup holds the old file" "$sum0" "$(md5sum <"$(appliance_path "$backup")")"
check "backup mode" 600 "$(stat -c %a "$(appliance_path "$backup")")"
check "flag_cleared event" \
  "flag_cleared|{\"wwn\":\"$WWN_A\",\"key\":\"pd_err_wwn_$WWN_A\",\"dev_id\":\"3\",\"method\":\"hal_event\",\"backup\":\"$backup\",\"hal_rc\":0,\"conf_retries\":0,\"probe_id\":$id_a}" \
  "$(appliance_sql "SELECT type,detail FROM events WHERE type='flag_cleared'")"
check_match "flag gone" '^ok$' "$(grep -q "pd_err_wwn_$WWN_A" "$HCONF" || echo ok)"

# ---- hal_event clears the line a while after it returned

conf_reset
cat >"$RZ_APPL/hal-later.sh" <<'EOF'
( sleep 3
  conf=/mnt/HDA_ROOT/.conf
  grep -v '^[[:space:]]*pd_err_wwn_5000C500A1B2C3D4[[:space:]]*=' $conf >$conf.hal
  mv $conf.hal $conf ) </dev/null >/dev/null 2>&1 &
echo queued
EOF
appliance_tool hal_event --script "$RZ_APPL/hal-later.sh"
t0=$(date +%s)
clear_run --wwn $WWN_A
t1=$(date +%s)
check_match "hal_event clears later" \
  "^\\{\"ok\":true,\"method\":\"hal_event\",\"backup\":\"[^\"]+\",\"key\":\"pd_err_wwn_$WWN_A\",\"dev_id\":\"3\",\"hal_event\":\\{\"path\":\"/sbin/hal_event\",\"rc\":0,\"output\":\"queued\\\\n\"\\},\"probe_id\":$id_a\\}\$" \
  "$OUT"
check "hal_event later exit" 0 "$RC"
check_match "waited for the line to go" '^(3|4|5|6)$' "$((t1 - t0))"

# ---- hal_event leaves the line: the file route

conf_reset
rm -f "$RZ_APPL/tools/hal_event.script"
appliance_tool hal_event --exit 1 --output "busy"
clear_run --wwn $WWN_A
backup=$(answer_backup)
check "file route after hal_event" \
  "{\"ok\":true,\"method\":\"file\",\"backup\":\"$backup\",\"key\":\"pd_err_wwn_$WWN_A\",\"dev_id\":\"3\",\"conf_lock\":\"$DEFAULT_LOCK\",\"conf_retries\":0,\"hal_event\":{\"path\":\"/sbin/hal_event\",\"rc\":1,\"output\":\"busy\"},\"probe_id\":$id_a}/0" \
  "$OUT/$RC"
check "the line alone is gone" \
  "$(printf '%s' $'[Storage]\r\npd_dev_wwn_5000C500A1B2C3D4 = 3\r\npd_err_wwn_50014EE2B1C2D3E4 = 1\r\nother = x\r\nlast = line' | md5sum)" \
  "$(conf_sum)"
check "mode, owner and group kept" "640 1234 5678" "$(stat -c '%a %u %g' "$HCONF")"
check "no temporary file left" ".conf " "$(hda_names)"
check "the lock file stays" yes "$([ -f "$(appliance_path $DEFAULT_LOCK)" ] && echo yes)"
check_match "event of the file route" "\"method\":\"file\",\"backup\":\"$backup\",\"hal_rc\":1,\"conf_retries\":0,\"probe_id\":$id_a\\}\$" \
  "$(appliance_sql "SELECT detail FROM events WHERE type='flag_cleared' ORDER BY event_id DESC LIMIT 1")"

# hal_event's output is cut to 400 bytes, never inside a UTF-8 sequence.
a399=$(printf 'a%.0s' {1..399})
for case in "$a399"$'\xc3\xa9 more/'"$a399" "${a399}bcd/${a399}b"; do
  conf_reset
  appliance_tool hal_event --output "${case%%/*}"
  clear_run --wwn $WWN_A
  check "hal_event output cut (${#case} bytes)" "\"output\":\"${case#*/}\"}" \
    "$(printf '%s' "$OUT" | grep -o '"output":"[^"]*"}')"
done
appliance_tool hal_event --output "busy"

# ---- no dev_id: hal_event is found but not asked

calls=$(appliance_call_count hal_event)
conf_reset
clear_run --wwn $WWN_B
backup=$(answer_backup)
check "no dev_id" \
  "{\"ok\":true,\"method\":\"file\",\"backup\":\"$backup\",\"key\":\"pd_err_wwn_$WWN_B\",\"dev_id\":null,\"conf_lock\":\"$DEFAULT_LOCK\",\"conf_retries\":0,\"hal_event\":{\"path\":\"/sbin/hal_event\",\"rc\":-2,\"output\":\"\"},\"probe_id\":$id_b}/0" \
  "$OUT/$RC"
check "hal_event not run" "$calls" "$(appliance_call_count hal_event)"

# The rename is made durable: the directory is synced after it.
if command -v strace >/dev/null; then
  conf_reset
  appliance_run strace -f -o /tmp/rz-flags-trace.$$ -e trace=openat,fsync,rename "$RZ_BIN" flag-clear --wwn $WWN_B >/dev/null 2>&1
  trace=$(appliance_sh "cat /tmp/rz-flags-trace.$$; rm -f /tmp/rz-flags-trace.$$")
  check_match "temporary file synced, renamed, directory synced" \
    'openat\(AT_FDCWD, "/mnt/HDA_ROOT/\.conf\.platewick\.[^"]+", [^)]*\) = ([0-9]+) fsync\(\1\) = 0 .*rename\("/mnt/HDA_ROOT/\.conf\.platewick\.[^"]+", "/mnt/HDA_ROOT/\.conf"\) = 0 openat\(AT_FDCWD, "/mnt/HDA_ROOT", O_RDONLY\|O_CLOEXEC\|O_DIRECTORY\) = ([0-9]+) fsync\(\2\) = 0' \
    "$(printf '%s' "$trace" | grep -E 'HDA_ROOT|fsync|rename' | sed -E 's/^[0-9]+ +//' | tr -s ' ' | tr '\n' ' ')"
fi

# ---- no hal_event anywhere

mv "$(appliance_path /sbin/hal_event)" "$RZ_APPL/hal_event.away"
conf_reset
clear_run --wwn $WWN_A
check_match "no hal_event program" \
  "\"conf_lock\":\"$DEFAULT_LOCK\",\"conf_retries\":0,\"hal_event\":\\{\"path\":null,\"rc\":-2,\"output\":\"\"\\},\"probe_id\":$id_a\\}\$" "$OUT"
check_match "no hal_event, cleared by file" '^\{"ok":true,"method":"file"' "$OUT"
mv "$RZ_APPL/hal_event.away" "$(appliance_path /sbin/hal_event)"

# ---- a conf path that is a symbolic link: the file it names is rewritten

conf_reset /mnt/HDA_ROOT/real.conf
ln -s real.conf "$(appliance_path /mnt/HDA_ROOT/link.conf)"
clear_run --wwn $WWN_B --conf /mnt/HDA_ROOT/link.conf
link_lock=/var/lock/INI_$(printf '%s' /mnt/HDA_ROOT/link.conf | base64 -w0).lck
check_match "symlink conf cleared" "^\\{\"ok\":true,\"method\":\"file\",.*\"conf_lock\":\"$link_lock\"" "$OUT"
check "the link stays a link" "real.conf" "$(readlink "$(appliance_path /mnt/HDA_ROOT/link.conf)")"
check "its target lost the line" no "$(grep -q "pd_err_wwn_$WWN_B" "$(appliance_path /mnt/HDA_ROOT/real.conf)" && echo yes || echo no)"
check "the target keeps mode and owner" "640 1234 5678" "$(stat -c '%a %u %g' "$(appliance_path /mnt/HDA_ROOT/real.conf)")"
check "lock named after the path as given" yes "$([ -f "$(appliance_path "$link_lock")" ] && echo yes)"

# ---- no lock, no rewrite

odd='/mnt/HDA_ROOT/odd?.conf'   # Base64 L21udC9IREFfUk9PVC9vZGQ/LmNvbmY= holds a '/'
conf_reset "$odd"
odd_sum=$(conf_sum "$odd")
clear_run --wwn $WWN_B --conf "$odd"
backup=$(answer_backup)
check "no lock name" \
  "{\"ok\":false,\"error\":\"still_flagged\",\"detail\":\"conf_lock: no lock name can be formed for $odd\",\"backup\":\"$backup\",\"key\":\"pd_err_wwn_$WWN_B\",\"dev_id\":null,\"conf_lock\":null,\"conf_retries\":0,\"hal_event\":{\"path\":\"/sbin/hal_event\",\"rc\":-2,\"output\":\"\"},\"probe_id\":$id_b}/1" \
  "$OUT/$RC"
check "no lock name leaves the file" "$odd_sum" "$(conf_sum "$odd")"
check "the backup is there all the same" yes "$([ -f "$(appliance_path "$backup")" ] && echo yes)"

conf_reset /mnt/HDA_ROOT/b.conf
b_lock=/var/lock/INI_$(printf '%s' /mnt/HDA_ROOT/b.conf | base64 -w0).lck
mkdir "$(appliance_path "$b_lock")"
b_sum=$(conf_sum /mnt/HDA_ROOT/b.conf)
clear_run --wwn $WWN_B --conf /mnt/HDA_ROOT/b.conf
check_match "lock file cannot be opened" \
  "^\\{\"ok\":false,\"error\":\"still_flagged\",\"detail\":\"conf_lock: cannot open $b_lock: Is a directory\",\"backup\":\"[^\"]+\",\"key\":\"pd_err_wwn_$WWN_B\",\"dev_id\":null,\"conf_lock\":null,\"conf_retries\":0," \
  "$OUT"
check "lock file cannot be opened, exit" 1 "$RC"
check "no unlocked rewrite" "$b_sum" "$(conf_sum /mnt/HDA_ROOT/b.conf)"

check "one event per clearing, none for the others" 9 "$(appliance_sql "SELECT COUNT(*) FROM events WHERE type='flag_cleared'")"
