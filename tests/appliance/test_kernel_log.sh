#!/bin/bash
# The kernel-log scan of a real poll: lines written to this machine's kernel
# log about an appliance disk become read_error and link_error events of that
# disk, are stored once, and count again after a new boot. The log is shared
# with the whole machine, so the disk gets a name and port nobody else uses.
source "$(dirname "$0")/lib.sh"
appliance_begin

ring=$(dmesg 2>/dev/null || true)
while :; do
  dev=sdq$(tr -dc 'a-z' </dev/urandom | head -c 4)
  port=$((100 + RANDOM % 800))
  case "$ring" in *"[$dev]"* | *"ata$port:"* | *"ata$port."*) continue ;; esac
  break
done
appliance_disk "$dev" --fixture scrutiny__smart-ata-full.json --port "$port" --slot 1
sql() { appliance_sql "$1"; }

appliance_rz dump 2>/dev/null || appliance_fail "first dump"
disk=$(sql "SELECT disk_id FROM disks")
check "nothing about the new disk yet" "0" \
  "$(sql "SELECT COUNT(*) FROM events WHERE type IN ('read_error','link_error')")"

medium="sd 9:0:0:0: [$dev] tag#7 Sense Key : Medium Error [current]"
link="ata$port: SError: { UnrecovData 10B8B BadCRC }"
printf '<3>%s\n' "$medium" >/dev/kmsg
printf '<3>%s\n' "$link" >/dev/kmsg

appliance_rz dump 2>/dev/null || appliance_fail "second dump"
check "one read_error event of the disk" "1" \
  "$(sql "SELECT COUNT(*) FROM events WHERE type='read_error' AND disk_id=$disk")"
check_match "read_error detail names the line" "\"dev\":\"$dev\".*Medium Error" \
  "$(sql "SELECT detail FROM events WHERE type='read_error'")"
check "one link_error event of the disk" "1" \
  "$(sql "SELECT COUNT(*) FROM events WHERE type='link_error' AND disk_id=$disk")"
check "both lines stored" "2" \
  "$(sql "SELECT COUNT(*) FROM dmesg_lines WHERE instr(line,'[$dev]')>0 OR instr(line,'ata$port:')>0")"

appliance_rz dump 2>/dev/null || appliance_fail "third dump"
check "nothing new, nothing counted again" "2" \
  "$(sql "SELECT COUNT(*) FROM events WHERE type IN ('read_error','link_error')")"

appliance_reboot
appliance_rz dump 2>/dev/null || appliance_fail "dump after a new boot"
check "a new boot noticed" "2" "$(sql "SELECT COUNT(*) FROM events WHERE type='boot_detected'")"
check "the ring is read anew after a boot" "2" \
  "$(sql "SELECT COUNT(*) FROM events WHERE type='read_error' AND disk_id=$disk")"
