# Helpers for the probe-ui scripts (test_ui_*.sh). Source after
# appliance_begin (it makes the probe directory).

UI_PDIR=/usr/app/vexa/var/platewick/probe  # the probe directory inside
UI_HPDIR=$(appliance_path "$UI_PDIR")       # the same, from the host
mkdir -p "$UI_HPDIR"

# ui_hold_lock NAME: takes the lock file NAME of the probe directory inside
# (".all.lock", or "<serial>.lock" of one disk); the holder (its pid inside
# in UI_HOLDER) is the process behind $! itself, so killing it frees the lock.
ui_hold_lock() {
  UI_HOLDER=$(appliance_sh "(exec 9>>$UI_PDIR/$1; flock 9; exec sleep 300) </dev/null >/dev/null 2>&1 & echo \$!")
  local i
  for ((i = 0; i < 50; i++)); do
    flock -n "$UI_HPDIR/$1" true || return 0
    sleep 0.1
  done
  appliance_fail "the lock $1 was never taken"
}

# ui_hold_queue: takes the all-disks lock, so every test started now waits
# "queued"; ui_release_queue frees it.
ui_hold_queue() { ui_hold_lock .all.lock; }
ui_release_queue() { appliance_run kill "$UI_HOLDER"; }

# ui_wait_output FILE: waits up to 5 s for FILE to hold something.
ui_wait_output() {
  local i
  for ((i = 0; i < 50; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
}
