#!/bin/bash
# The collector's main job, shown on a simulated appliance: five disks whose
# smartctl answers are real drives' outputs (a healthy SATA SSD, a failing
# HDD, a Barracuda with reallocated sectors, a SAS HDD and an NVMe SSD), one
# hourly tick (inventory, SMART readings, alert rules, kernel-log scan, alert
# push), then the status answer and a summary of what was recorded; last, a
# quick surface test of a loop-device disk followed as plain progress lines.
# As root: bash tests/appliance/demo.sh [path/to/rezuridovi]
top=$(cd "$(dirname "$0")/../.." && pwd)
export RZ_BIN=${1:-${RZ_BIN:-$top/build/rezuridovi}}
export RZ_FIXTURES=${RZ_FIXTURES:-$top/../shared/fixtures}
source "$top/tests/appliance/lib.sh"
appliance_begin

appliance_disk sda --fixture scrutiny__smart-ata-full.json --slot 1
appliance_disk sdb --fixture scrutiny__smart-fail2.json --slot 2 --rotational 1
appliance_disk sdc --fixture smartctl_exporter__ST3500418AS_12.json --slot 3 --rotational 1
appliance_disk sdd --fixture smartctl_exporter__HITACHI_H109060SESUN600G_9.json --bus sas --vendor HITACHI --slot 4
appliance_disk nvme0n1 --fixture scrutiny__smart-nvme.json

echo "== rezuridovi tick"
appliance_rz tick || appliance_fail "tick failed"
echo "== rezuridovi status"
appliance_rz status || appliance_fail "status failed"

echo "== disks"
appliance_sql "SELECT disk_id, serial, model, bus, present FROM disks ORDER BY disk_id"
echo "== the poll"
appliance_sql "SELECT poll_id, kind, status, disks_seen, rows_written FROM polls"
echo "== readings per disk and namespace"
appliance_sql "SELECT disk_id, ns, COUNT(*) FROM readings GROUP BY disk_id, ns ORDER BY disk_id, ns"
echo "== alerts (pushed to the event log through log_tool)"
appliance_sql "SELECT rule_id, severity, message FROM alerts ORDER BY alert_id"
echo "== log_tool calls: $(appliance_call_count log_tool)"

echo "== a quick surface test of a 64 MiB loop disk at 16 MiB/s, followed as plain progress lines"
appliance_disk sde --fixture smart-prom-next__sat_xall.json --loop 64 --slot 5
sde_serial=$(cat "$RZ_APPL/sys/block/sde/device/serial")
appliance_rz probe-ui --serial "$sde_serial" --mode quick --max-rate 16 --plain
echo "== exit status: $?"
