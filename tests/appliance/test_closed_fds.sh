#!/bin/bash
# Started with standard input, output and error closed, the program writes its
# result and log lines nowhere: not into the lock files, the state file or the
# database that its first opens would otherwise get as descriptors 0 to 2.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin

appliance_disk sda --fixture scrutiny__smart-ata-full.json --loop 16 --slot 1
serial=$(probe_serial_of sda)
pdir=$(appliance_path /usr/app/vexa/var/platewick/probe)
vdir=$(appliance_path /usr/app/vexa/var/platewick)

# closed CLOSE ARGS...: runs the binary inside with the descriptors that CLOSE
# (a shell redirection such as '<&- >&- 2>&-') closes; its exit status.
closed() {
  local close=$1; shift
  appliance_sh "exec $close; exec \"\$RZ_BIN\" $*"
}

for close in '<&- >&- 2>&-' '>&- 2>&-' '2>&-'; do
  rm -f "$pdir"/*.lock "$vdir/.tick.lock"

  closed "$close" tick
  check "tick [$close]: exit 0" 0 $?
  check "tick [$close]: tick lock empty" 0 "$(stat -c %s "$vdir/.tick.lock")"

  closed "$close" probe --serial "$serial" --mode quick --json
  check "probe [$close]: exit 0" 0 $?
  check "probe [$close]: lock files empty" "0 0" \
    "$(stat -c %s "$pdir/$serial.lock") $(stat -c %s "$pdir/.all.lock")"
  check "probe [$close]: state file final" done "$(probe_state "$serial" status)"
  probe_check_row "$serial"

  closed "$close" probe-stop --serial "$serial"
  check "probe-stop [$close]: exit 1 (no test)" 1 $?
  check "probe-stop [$close]: lock file empty" 0 "$(stat -c %s "$pdir/$serial.lock")"
done
check "database intact" ok "$(appliance_sql 'PRAGMA integrity_check')"
check "every test recorded" 3 "$(appliance_sql "SELECT COUNT(*) FROM probes WHERE status='done'")"

echo "PASS"
