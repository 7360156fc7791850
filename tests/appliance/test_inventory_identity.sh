#!/bin/bash
# Enclosure sections that name a device but neither serial nor WWN: the disk
# keeps the bay the section gives it and is known by what /sys/block says of
# it. A disk with no serial anywhere is still listed (the flag commands find
# it by its WWN); one with no identity at all is listed but never gets a row.
source "$(dirname "$0")/lib.sh"
appliance_begin

appliance_disk sda --serial SYS-A --wwn 5000c500a1b2c3d4 --model "WDC WD40EFRX" --fw 82.00A82
appliance_disk sdb --no-serial --wwn 50014ee2b1c2d3e4 --model "NoSerial SSD"
appliance_disk sdc --no-serial --model "Anonymous"
# Sections with nothing but the device and its bay: sections DEV:BAY...
sections() {
  local s
  for s in "$@"; do printf '[PhysicalDisk_%s]\npd_sys_name = /dev/%s\nport_id = %s\n\n' "${s#*:}" "${s%:*}" "${s#*:}"; done
}
sections sda:2 sdb:5 sdc:6 | appliance_enclosure_raw 0

sql() { appliance_sql "$1"; }
rows() { sql "$1" | tr '\n' ' ' | sed 's/ $//'; }
bays="SELECT enclosure||'|'||slot||'|'||dev_name FROM slot_history ORDER BY id"
disks="SELECT serial||'|'||ifnull(wwn,'')||'|'||model||'|'||firmware FROM disks ORDER BY disk_id"

appliance_rz dump 2>"$RZ_APPL/dump1.log" || { cat "$RZ_APPL/dump1.log"; appliance_fail "first dump"; }
check "rows by sysfs serial and by WWN alone" \
  "SYS-A|5000c500a1b2c3d4|WDC WD40EFRX|82.00A82 |50014ee2b1c2d3e4|NoSerial SSD|RZ01" "$(rows "$disks")"
check "bays from the sections" "0|2|sda 0|5|sdb" "$(rows "$bays")"
check "each appeared once" '{"new":1}|2' "$(sql "SELECT detail, COUNT(*) FROM events WHERE type='appear' GROUP BY detail")"
check "smartctl asked for the disks with a row" "/dev/sda /dev/sdb" \
  "$(appliance_calls smartctl | awk '{print $NF}' | sort -u | tr '\n' ' ' | sed 's/ $//')"

appliance_rz dump 2>/dev/null || appliance_fail "second dump"
check "second poll: no new row, event or bay" "2|2|2" \
  "$(sql "SELECT (SELECT COUNT(*) FROM disks),(SELECT COUNT(*) FROM events WHERE type IN ('appear','slot_change')),(SELECT COUNT(*) FROM slot_history)")"

# The platform moves sda to bay 3; its section still says nothing of who it is.
sections sda:3 sdb:5 | appliance_write /etc/enclosure_0.conf
appliance_rz dump 2>/dev/null || appliance_fail "third dump"
check "the move is in sda's history" "0|2|sda 0|5|sdb 0|3|sda" "$(rows "$bays")"
check "one slot_change, for sda" "SYS-A" \
  "$(sql "SELECT d.serial FROM events e JOIN disks d USING(disk_id) WHERE e.type='slot_change'")"

# The flag commands list disks through the same inventory: the disk without a
# serial is found by the WWN the platform flags it with.
printf 'pd_err_wwn_50014EE2B1C2D3E4 = 1\npd_err_wwn_5000C500A1B2C3D4 = 1\n' | appliance_write /mnt/HDA_ROOT/.conf
out=$(appliance_rz flags) || appliance_fail "flags"
check_match "flagged disk without a serial is listed" \
  '"key":"pd_err_wwn_50014EE2B1C2D3E4",[^}]*"dev":"sdb"' "$out"
check_match "flagged disk with its sysfs serial" \
  '"key":"pd_err_wwn_5000C500A1B2C3D4",[^}]*"serial":"SYS-A","dev":"sda"' "$out"
echo PASS
