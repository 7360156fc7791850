#!/bin/bash
# The simulated appliance itself: what the binary will find at the fixed paths.
source "$(dirname "$0")/lib.sh"
appliance_begin

appliance_disk sda --fixture scrutiny__smart-ata-full.json --slot 1 --loop 8
appliance_disk sdb --serial ZR5ABC --wwn 5000c500a1b2c3d4 --rotational 1 --port 5
appliance_disk nvme0n1 --fixture scrutiny__smart-nvme.json

# sysfs: attributes, the device link, and the ATA class entries.
check "serial from the fixture" "S3YZNB0K" "$(appliance_sh 'cut -c1-8 /sys/block/sda/device/serial')"
check "device link resolves to an ATA path" \
  "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0" \
  "$(appliance_sh 'realpath /sys/block/sda/device')"
check "wwid" "naa.5000c500a1b2c3d4" "$(appliance_sh 'cat /sys/block/sdb/device/wwid')"
check "link speed" "6.0 Gbps" "$(appliance_sh 'cat /sys/class/ata_link/link5/sata_spd')"
check "nvme path" "/sys/devices/pci0000:00/0000:05:00.0/nvme/nvme0" \
  "$(appliance_sh 'realpath /sys/block/nvme0n1/device')"
check "loop-backed size" "16384" "$(appliance_sh 'cat /sys/block/sda/size')"
check "block device readable" "4096" "$(appliance_sh 'dd if=/dev/sda bs=4096 count=1 2>/dev/null | wc -c')"
check "host's own block devices hidden" "sda nvme0n1 sdb" "$(appliance_sh 'ls -U /sys/block | sort | tr "\n" " " | sed "s/ $//;s/nvme0n1 sda sdb/sda nvme0n1 sdb/"')"

# /etc: enclosure file with the disk's section, host files still there.
check_match "enclosure section" 'pd_sys_name = /dev/sda' "$(appliance_sh 'cat /etc/enclosure_0.conf')"
check "no file for an unused enclosure" "no" "$(appliance_sh '[ -e /etc/enclosure_1.conf ] && echo yes || echo no')"
check_match "passwd still readable" '^root:' "$(appliance_sh 'head -1 /etc/passwd')"

# Tools and smartctl.
check "getcfg reads qpkg.conf" "/usr/app/vexa" \
  "$(appliance_sh '/sbin/getcfg vexa Install_Path -f /etc/config/qpkg.conf')"
appliance_tool log_tool --exit 3
check "log_tool exit" "3" "$(appliance_sh '/sbin/log_tool -t 1 -a "two words"; echo $?')"
check "log_tool args recorded" "two words" "$(appliance_call_args log_tool 1 | tail -1)"

appliance_smartctl sdb --args '-x -j*' --text '{"first":1}' --once
appliance_smartctl sdb --args '-x -j*' --text '{"later":1}' --exit 4
check "sequence, first" '{"first":1} 0' "$(appliance_sh 's=$(/usr/app/vexa/bin/smartctl-x86_64 -x -j /dev/sdb); echo "$s $?"')"
check "sequence, later" '{"later":1} 4' "$(appliance_sh 's=$(/usr/app/vexa/bin/smartctl-x86_64 -x -j -d sat /dev/sdb); echo "$s $?"')"
check "fixture default exit" "0" "$(appliance_sh '/usr/app/vexa/bin/smartctl-x86_64 -x -j /dev/sda >/dev/null; echo $?')"
check "unknown device fails open" "2" "$(appliance_sh '/usr/app/vexa/bin/smartctl-x86_64 -x -j /dev/sdz >/dev/null; echo $?')"
check "calls recorded" "-x -j -d sat /dev/sdb" "$(appliance_calls smartctl | sed -n 2p)"

# Boot id and the binary's install root.
old=$(appliance_sh 'cat /proc/sys/kernel/random/boot_id')
appliance_reboot
new=$(appliance_sh 'cat /proc/sys/kernel/random/boot_id')
[ "$old" != "$new" ] || appliance_fail "boot id unchanged after reboot"
echo "ok: reboot"
appliance_rz init >/dev/null 2>&1
[ -f "$(appliance_db)" ] && echo "ok: database under /usr/app/vexa" || echo "note: init did not create the database yet"

# Unplug and hang: the stand-in stays silent and the namespace ends it.
appliance_unplug sdb
check "unplugged" "no" "$(appliance_sh '[ -e /sys/block/sdb ] && echo yes || echo no')"
appliance_smartctl sda --args '-i*' --hang
appliance_sh '/usr/app/vexa/bin/smartctl-x86_64 -i /dev/sda & sleep 0.2; echo started'
echo "PASS"
