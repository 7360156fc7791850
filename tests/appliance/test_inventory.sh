#!/bin/bash
# The disk inventory on a simulated appliance: enclosure files and /sys/block
# read by the real binary, disks and slot_history rows written by its polls.
source "$(dirname "$0")/lib.sh"
appliance_begin

appliance_disk sda --fixture scrutiny__smart-ata-full.json --slot 1 --fw SN03
appliance_disk sdb --fixture smartctl_exporter__ST3500418AS_12.json
appliance_disk sdc --serial SYSFS-C --wwn 5000cca2b1c2d3e4
# The platform lists sdc without serial or WWN: it must not become a row of its
# own, but the disk keeps the bay the section gives it.
appliance_enclosure_raw 0 <<'CONF'
[PhysicalDisk_3]
pd_sys_name = /dev/sdc
port_id = 3
model = anonymous
CONF

# The persistent copy of the main enclosure describes sda too, in another bay:
# the first file's record counts, or every poll would move the disk back and forth.
appliance_enclosure_raw 3 <<'CONF'
[PhysicalDisk_9]
pd_sys_name = /dev/sda
port_id = 9
serial_no = S3YZNB0KB00864E
CONF

appliance_rz dump 2>"$RZ_APPL/dump1.log" || { cat "$RZ_APPL/dump1.log"; appliance_fail "dump failed"; }
check "three disks" 3 "$(appliance_sql 'SELECT COUNT(*) FROM disks')"
check "each appeared once as new" '{"new":1}|3' "$(appliance_sql "SELECT detail, COUNT(*) FROM events WHERE type='appear' GROUP BY detail")"
check "sda from the enclosure file" "S3YZNB0KB00864E|SN03|sata|1" \
  "$(appliance_sql "SELECT serial, firmware, bus, present FROM disks WHERE serial LIKE 'S3YZ%'")"
check "bays" "0|1|sda 0|3|sdc" \
  "$(appliance_sql "SELECT enclosure||'|'||slot||'|'||dev_name FROM slot_history ORDER BY dev_name" | tr '\n' ' ' | sed 's/ $//')"
check "sdc known by its sysfs serial" "SYSFS-C|5000cca2b1c2d3e4" \
  "$(appliance_sql "SELECT serial, wwn FROM disks WHERE serial='SYSFS-C'")"
check "sdb is a Seagate" "1|7200" "$(appliance_sql "SELECT is_seagate, rpm FROM disks WHERE model LIKE 'ST3500%'")"
check_match "smartctl asked for every disk" '/dev/sda' "$(appliance_calls smartctl)"

# Same appliance again: no new rows, no events.
appliance_rz dump 2>/dev/null
inventory_events="SELECT COUNT(*) FROM events WHERE type IN ('appear','fw_change','slot_change')"
check "second poll adds nothing" "3|3|2" \
  "$(appliance_sql "SELECT (SELECT COUNT(*) FROM disks),($inventory_events),(SELECT COUNT(*) FROM slot_history)")"

# Firmware update (with a quote the detail must escape) and a move to bay 4.
appliance_encl_key sda revision 'SN"04'
appliance_slot sda 4
appliance_rz dump 2>/dev/null
check "fw_change detail is JSON" '{"from":"SN03","to":"SN\"04"}' \
  "$(appliance_sql "SELECT detail FROM events WHERE type='fw_change'")"
check "farm support unknown again" "-1" "$(appliance_sql "SELECT farm_support FROM disks WHERE serial LIKE 'S3YZ%'")"
check "slot history" "0|1|sda 0|4|sda" \
  "$(appliance_sql "SELECT enclosure||'|'||slot||'|'||dev_name FROM slot_history WHERE dev_name='sda' ORDER BY id" | tr '\n' ' ' | sed 's/ $//')"
check "one slot_change" 1 "$(appliance_sql "SELECT COUNT(*) FROM events WHERE type='slot_change'")"

# A size that would wrap when turned into bytes is unknown, not negative.
appliance_sysfs sdb size 36028797018963968
appliance_rz dump 2>/dev/null
check "overflowing size" 0 "$(appliance_sql "SELECT capacity_bytes FROM disks WHERE model LIKE 'ST3500%'")"

# A disk marked gone and then seen again appears without detail.
appliance_sql "UPDATE disks SET present=0 WHERE serial='SYSFS-C'"
appliance_rz dump 2>/dev/null
check "reappear without detail" "|1" "$(appliance_sql "SELECT e.detail, d.present FROM events e JOIN disks d USING(disk_id) WHERE d.serial='SYSFS-C' AND e.type='appear' ORDER BY e.event_id DESC LIMIT 1")"
check "still three disks" 3 "$(appliance_sql 'SELECT COUNT(*) FROM disks')"
echo PASS
