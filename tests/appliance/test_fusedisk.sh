#!/bin/bash
# The FUSE disk the surface tests run on: reads of /dev/DEV inside the
# appliance (O_DIRECT, as the probe reads) see its errors, its intermittent
# errors and its delays, follow rule changes made while a reader runs, and
# nothing ever writes to it. Also the teardown: no mount, loop device or
# process of it is left behind.
source "$(dirname "$0")/lib.sh"
appliance_begin
appliance_disk sda --fuse 64 --slot 1
appliance_disk sdb --loop 16 --slot 2

M=1048576
img=$(appliance_disk_file sda)
# Bytes of our own in the backing file, to see that reads carry the disk's data.
head -c $((2 * M)) /dev/urandom | dd of="$img" bs=1M seek=20 conv=notrunc status=none
sha_before=$(sha256sum <"$img")
host_sha() { dd if="$img" bs=4096 skip=$(($1 / 4096)) count=$(($2 / 4096)) status=none | sha1sum | cut -d' ' -f1; }

# fields STATUS [BYTES MS SHA1] of one O_DIRECT read inside the appliance
read_at() { appliance_pread "$@" || appliance_fail "appliance_pread $*"; }
word() { echo "$2" | cut -d' ' -f"$1"; }

# --- both kinds of disk answer O_DIRECT reads through their /dev node
r=$(read_at sdb 4096 4096)
check "plain loop disk: aligned O_DIRECT read" "ok 4096" "$(word 1-2 "$r")"
r=$(read_at sda $((20 * M)) $M)
check "fuse disk: a 1 MiB read" "ok $M" "$(word 1-2 "$r")"
check "fuse disk: the backing file's bytes" "$(host_sha $((20 * M)) $M)" "$(word 4 "$r")"
check "sysfs size of the fuse disk" "$((64 * 2048))" "$(cat "$(appliance_path /sys/block/sda)/size")"

# --- EIO: exactly the reads touching the range fail, however large
appliance_fuse_rules sda 'eio 1M 4K'
check "read of the bad 4 KiB" "EIO" "$(word 1 "$(read_at sda $M 4096)")"
check "read of the 4 KiB after it" "ok" "$(word 1 "$(read_at sda $((M + 4096)) 4096)")"
check "read of the 4 KiB before it" "ok" "$(word 1 "$(read_at sda $((M - 4096)) 4096)")"
check "an 8 MiB read over it fails whole" "EIO" "$(word 1 "$(read_at sda 0 $((8 * M)))")"
check "it stays bad" "EIO" "$(word 1 "$(read_at sda $M 4096)")"
check_match "the log names the failed read" "^read 1048576 4096 eio 0$" "$(appliance_fuse_log sda)"

appliance_fuse_rules sda 'eio 0 1T'
check "a whole-disk rule: the last block fails too" "EIO" "$(word 1 "$(read_at sda $((64 * M - 4096)) 4096)")"
appliance_fuse_rules sda 'eio 1M' 'slow 0 1M fast'
check "bad rules are ignored" "ok" "$(word 1 "$(read_at sda $M 4096)")"
check "bad rules are logged" "rules-error eio 1M|rules-error slow 0 1M fast" "$(appliance_fuse_log sda | grep rules-error | paste -sd'|')"

# --- flaky: the first N reads fail, then it reads
appliance_fuse_rules sda 'flaky 8M 4K 2'
seq=""
for i in 1 2 3 4; do seq+="$(word 1 "$(read_at sda $((8 * M)) 4096)") "; done
check "flaky range: two failures, then good" "EIO EIO ok ok " "$seq"
check "the old eio rule is gone" "ok" "$(word 1 "$(read_at sda $M 4096)")"
appliance_fuse_rules sda 'flaky 8M 4K 2' 'eio 40M 4K'
check "an unchanged flaky rule keeps its count" "ok" "$(word 1 "$(read_at sda $((8 * M)) 4096)")"
appliance_fuse_rules sda 'flaky 8M 4K 1'
check "a changed flaky rule counts again" "EIO" "$(word 1 "$(read_at sda $((8 * M)) 4096)")"

# --- slow: the delay once per read, also when the kernel splits it
appliance_fuse_rules sda 'slow 16M 1M 300'
r=$(read_at sda $((16 * M)) $M)
check "slow range reads" "ok" "$(word 1 "$r")"
ms=$(word 3 "$r")
[ "$ms" -ge 300 ] && [ "$ms" -lt 900 ] || appliance_fail "slow 1 MiB read took $ms ms, wanted 300..900"
echo "ok: slow 1 MiB read took $ms ms"
r=$(read_at sda $((12 * M)) $((8 * M)))
ms=$(word 3 "$r")
[ "$ms" -ge 300 ] && [ "$ms" -lt 900 ] || appliance_fail "8 MiB read over the slow range took $ms ms, wanted 300..900"
echo "ok: 8 MiB read over the slow range took $ms ms"
ms=$(word 3 "$(read_at sda $((32 * M)) $M)")
[ "$ms" -lt 150 ] || appliance_fail "a read outside the slow range took $ms ms"
echo "ok: a read elsewhere took $ms ms"

# --- rules changed while one reader keeps its descriptor open
appliance_fuse_rules sda
appliance_run python3 - /dev/sda $((48 * M)) <<'PY' >"$RZ_APPL/data/live.out" &
import mmap, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECT)
buf = mmap.mmap(-1, 4096)
for _ in range(40):
    try:
        os.preadv(fd, [buf], int(sys.argv[2]))
        print("ok", flush=True)
    except OSError:
        print("EIO", flush=True)
    time.sleep(0.05)
PY
live=$!
sleep 0.6
appliance_fuse_rules sda 'eio 48M 4K'
sleep 0.6
appliance_fuse_rules sda
wait "$live"
check_match "one open descriptor sees good, bad, good" "^(ok )+(EIO )+(ok )+$" \
  "$(tr '\n' ' ' <"$RZ_APPL/data/live.out")"

# --- hang: a read waits until the rule goes
appliance_fuse_rules sda 'hang 4M 4K'
read_at sda $((4 * M)) 4096 >"$RZ_APPL/data/hang.out" &
hung=$!
sleep 0.5
check "a hanging read has not returned" "" "$(cat "$RZ_APPL/data/hang.out")"
appliance_fuse_rules sda
wait "$hung"
check "it returns when the rule goes" "ok" "$(word 1 "$(cat "$RZ_APPL/data/hang.out")")"

# --- read-only: nothing reached the disk, a write from inside is refused by
# the loop device before it gets there, and the backing file is unchanged
check "write attempts after all those reads" "0" "$(appliance_fuse_count sda write_attempts)"
appliance_sh 'dd if=/dev/zero of=/dev/sda bs=4096 count=1 oflag=direct status=none' 2>/dev/null &&
  appliance_fail "a write to /dev/sda succeeded"
check "write attempts after a refused write" "0" "$(appliance_fuse_count sda write_attempts)"
check "the backing file is unchanged" "$sha_before" "$(sha256sum <"$img")"
check_match "reads were counted" "^[1-9][0-9]*$" "$(appliance_fuse_count sda reads)"
# The counter itself works: an open for writing that reaches the file system.
( : >>"$RZ_APPL/fuse/sda/disk" ) 2>/dev/null && appliance_fail "the FUSE disk opened for writing"
check "an open for writing is counted" "1" "$(appliance_fuse_count sda write_attempts)"
check_match "and logged" "^open-write " "$(appliance_fuse_log sda | tail -1)"
appliance_fuse_log_clear sda
check "log cleared" "" "$(appliance_fuse_log sda)"

# --- teardown leaves nothing behind, even with a read hanging
mnt=$RZ_APPL/fuse/sda
loop=$(cat "$RZ_APPL/data/sda.loop")
pid=$(cat "$RZ_APPL/data/sda.fusepid")
appliance_fuse_rules sda 'hang 0 64M'
( appliance_sh 'dd if=/dev/sda of=/dev/null bs=4096 count=1 iflag=direct status=none' ) 2>/dev/null &
sleep 0.3
appliance_end
wait
mountpoint -q "$mnt" 2>/dev/null && appliance_fail "the FUSE disk is still mounted"
# Loop numbers are shared with the other tests running now: only a device
# still backed by this appliance's FUSE disk counts.
losetup "$loop" 2>/dev/null | grep -qF "$mnt/" && appliance_fail "$loop still attached"
kill -0 "$pid" 2>/dev/null && appliance_fail "the FUSE process $pid still runs"
echo "ok: teardown"
