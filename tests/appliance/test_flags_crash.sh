#!/bin/bash
# Crash safety of the conf-file rewrite, for real: flag-clear is killed with
# SIGKILL at every system-call entry and return of its file route (gdb
# catchpoints), and after each kill the conf file must be whole, the old text
# or the new, and the backup must hold the old text.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/flags_lib.sh"
command -v gdb >/dev/null || appliance_skip "gdb is not installed"
flags_begin
appliance_rz init 2>/dev/null || appliance_fail "init failed"
probe_row WD-WX11 50014ee2b1c2d3e4 done good 60 >/dev/null

old=$(printf '%s' "$CONF_TEXT" | md5sum)
new=$(printf '%s' "${CONF_TEXT/pd_err_wwn_$WWN_B = 1$'\r\n'/}" | md5sum)
[ "$old" != "$new" ] || appliance_fail "the expected new text is wrong"

# The leak checker of a sanitizer build cannot work under ptrace.
asan="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# gdb_clear N: runs flag-clear --wwn WWN_B (no dev_id: straight to the file
# route) under gdb, stops at the start of the rewrite, lets N system-call
# stops pass and kills the program at the next. Prints gdb's output.
gdb_clear() {
  appliance_run gdb -batch -nx -q -ex 'set debuginfod enabled off' -ex "set environment ASAN_OPTIONS $asan" \
    -ex 'break flag_conf_rewrite' -ex run -ex 'catch syscall' -ex "ignore 2 $1" -ex continue -ex kill \
    --args "$RZ_BIN" flag-clear --wwn $WWN_B 2>&1
}

hb=$(appliance_path "$BACKUP_DIR")
olds=0
news=0
n=0
while :; do
  conf_reset
  rm -f "$(appliance_path /mnt/HDA_ROOT)"/.conf.platewick.*
  log=$(gdb_clear $n)
  printf '%s' "$log" | grep -q 'Breakpoint 1, flag_conf_rewrite' || { printf '%s\n' "$log" >&2; appliance_fail "gdb did not reach the rewrite"; }
  sum=$(conf_sum)
  if [ "$sum" = "$old" ]; then
    olds=$((olds + 1))
  elif [ "$sum" = "$new" ]; then
    news=$((news + 1))
  else
    printf '%s\n' "$log" | tail -n 5 >&2
    appliance_fail "killed at stop $n: the conf file is torn"
  fi
  backups=("$hb"/*)
  [ "${#backups[@]}" = 1 ] && [ -f "${backups[0]}" ] || appliance_fail "killed at stop $n: no backup"
  [ "$(md5sum <"${backups[0]}")" = "$old" ] || appliance_fail "killed at stop $n: the backup is not the old text"
  # Past the last stop the program ends by itself. Once the new text is in
  # place nothing touches the file again (what follows is the check and the
  # database), so a few dozen points past the rename are enough.
  printf '%s' "$log" | grep -q 'exited' && break
  [ $news -lt 40 ] || break
  n=$((n + 1))
  [ $n -lt 3000 ] || appliance_fail "flag-clear never finished under gdb"
done
echo "killed at $n points: $olds left the old text, $news the new"
check "kills before the rename keep the old text" yes "$([ $olds -gt 0 ] && echo yes)"
check "kills after the rename keep the new text" yes "$([ $news -gt 0 ] && echo yes)"
conf_reset
appliance_rz flag-clear --wwn $WWN_B >/dev/null
check "a run to the end installs the new text" "$new" "$(conf_sum)"
events=$(appliance_sql "SELECT COUNT(*) FROM events WHERE type='flag_cleared'")

# The file goes away right after the rename: that is no proof of a clear.
conf_reset
log=$(appliance_run gdb -batch -nx -q -ex 'set debuginfod enabled off' -ex "set environment ASAN_OPTIONS $asan" \
  -ex 'catch syscall rename' -ex run -ex continue -ex 'shell rm -f /mnt/HDA_ROOT/.conf' -ex continue \
  --args "$RZ_BIN" flag-clear --wwn $WWN_B 2>/dev/null)
check_match "unreadable after the rewrite is still flagged" \
  '^\{"ok":false,"error":"still_flagged","detail":"verify: cannot read the conf file: No such file or directory",.*"conf_retries":0,' \
  "$(printf '%s\n' "$log" | grep '^{"ok"')"
check "and records no event" "$events" "$(appliance_sql "SELECT COUNT(*) FROM events WHERE type='flag_cleared'")"
