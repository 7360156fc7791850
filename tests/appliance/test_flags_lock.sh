#!/bin/bash
# flag-clear against other writers of the conf file: the platform holding its
# INI lock, a writer that changes the file during every rewrite attempt, and
# a file that cannot be read once hal_event has run.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/flags_lib.sh"
flags_begin
appliance_rz init 2>/dev/null || appliance_fail "init failed"
id_a=$(probe_row ZA1AAA 5000c500a1b2c3d4 done good 60)
id_b=$(probe_row WD-WX11 50014ee2b1c2d3e4 done good 60)
events() { appliance_sql "SELECT COUNT(*) FROM events WHERE type='flag_cleared'"; }

# ---- the platform holds the lock (an fcntl write lock, as its writers take it)

conf_reset
sum0=$(conf_sum)
appliance_sh "perl -e '
  use Fcntl;
  open(my \$f, \">>\", \$ARGV[0]) or die \"open: \$!\";
  fcntl(\$f, F_SETLK, pack(\"s!s!x![q]qqi!x![q]\", F_WRLCK, SEEK_SET, 0, 0, 0)) or die \"lock: \$!\";
  open(my \$r, \">\", \$ARGV[1]); print \$r \$\$; close(\$r);
  sleep 30;' $DEFAULT_LOCK /tmp/rz-flags-locked.$$ </dev/null >/dev/null 2>&1 &"
for _ in $(seq 100); do appliance_sh "[ -e /tmp/rz-flags-locked.$$ ]" && break; sleep 0.1; done
appliance_sh "[ -e /tmp/rz-flags-locked.$$ ]" || appliance_fail "the lock holder did not start"

t0=$(date +%s%N)
clear_run --wwn $WWN_B
t1=$(date +%s%N)
backup=$(answer_backup)
check "lock held by the platform" \
  "{\"ok\":false,\"error\":\"still_flagged\",\"detail\":\"conf_locked: $DEFAULT_LOCK stayed locked for 10 s\",\"backup\":\"$backup\",\"key\":\"pd_err_wwn_$WWN_B\",\"dev_id\":null,\"conf_lock\":\"$DEFAULT_LOCK\",\"conf_retries\":0,\"hal_event\":{\"path\":\"/sbin/hal_event\",\"rc\":-2,\"output\":\"\"},\"probe_id\":$id_b}/1" \
  "$OUT/$RC"
check_match "tried for about 10 s" '^(9[5-9]|1[0-3][0-9])$' "$(( (t1 - t0) / 100000000 ))"
check "a locked file is left alone" "$sum0" "$(conf_sum)"
check "the backup was made first" "$sum0" "$(md5sum <"$(appliance_path "$backup")")"
holder=$(appliance_sh "cat /tmp/rz-flags-locked.$$")
appliance_sh "kill $holder; rm -f /tmp/rz-flags-locked.$$"
for _ in $(seq 50); do appliance_sh "kill -0 $holder 2>/dev/null" || break; sleep 0.1; done

# Once the lock is free the same call clears the flag.
conf_reset
clear_run --wwn $WWN_B
check_match "lock released" '^\{"ok":true,"method":"file",' "$OUT"

# ---- a writer that does not lock changes the file during every attempt

conf_reset
(
  i=0
  while :; do
    printf 'stamp = %d\n' $i >>"$HCONF"
    i=$((i + 1))
  done
) &
writer=$!
sleep 0.2
clear_run --wwn $WWN_B
kill "$writer"
wait "$writer" 2>/dev/null
backup=$(answer_backup)
check "conf changing" \
  "{\"ok\":false,\"error\":\"still_flagged\",\"detail\":\"conf_changing: the file changed during 4 rewrite attempts\",\"backup\":\"$backup\",\"key\":\"pd_err_wwn_$WWN_B\",\"dev_id\":null,\"conf_lock\":\"$DEFAULT_LOCK\",\"conf_retries\":3,\"hal_event\":{\"path\":\"/sbin/hal_event\",\"rc\":-2,\"output\":\"\"},\"probe_id\":$id_b}/1" \
  "$OUT/$RC"
check "the flag is still there" 1 "$(grep -c "pd_err_wwn_$WWN_B" "$HCONF")"
check "every stamp the writer made is kept" "$(grep -c 'stamp = ' "$HCONF")" \
  "$(( $(tail -n1 "$HCONF" | sed 's/stamp = //') + 1 ))"
check "no temporary file left" ".conf " "$(hda_names)"

# ---- hal_event runs, then the file cannot be read: neither cleared nor not

conf_reset
cat >"$RZ_APPL/hal-vanish.sh" <<'EOF'
conf=/mnt/HDA_ROOT/.conf
grep -v '^[[:space:]]*pd_err_wwn_5000C500A1B2C3D4[[:space:]]*=' $conf >/mnt/HDA_ROOT/moved.conf
rm -f $conf
echo "moved"
EOF
appliance_tool hal_event --script "$RZ_APPL/hal-vanish.sh"
before=$(events)
clear_run --wwn $WWN_A
backup=$(answer_backup)
check "unreadable after hal_event is not cleared" \
  "{\"ok\":false,\"error\":\"still_flagged\",\"detail\":\"stat: No such file or directory\",\"backup\":\"$backup\",\"key\":\"pd_err_wwn_$WWN_A\",\"dev_id\":\"3\",\"conf_lock\":\"$DEFAULT_LOCK\",\"conf_retries\":0,\"hal_event\":{\"path\":\"/sbin/hal_event\",\"rc\":0,\"output\":\"moved\\n\"},\"probe_id\":$id_a}/1" \
  "$OUT/$RC"
check "no flag_cleared event for it" "$before" "$(events)"
