#!/bin/bash
# The surface test is read-only by construction: under strace -f, complete
# quick and full tests open the disk read-only, never write to it in any
# way, use only read-only ioctls on it, and hand smartctl only the fixed
# argument lists; the disk's backing file stays byte for byte the same. The
# same traces show every phase word written to the state file.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin
command -v strace >/dev/null 2>&1 || appliance_skip "strace is not installed"
# The leak checker cannot run under ptrace; a sanitizer build keeps the rest.
no_leak_check="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

appliance_disk sda --fixture scrutiny__smart-ata-full.json --loop 96 --slot 1
serial=$(probe_serial_of sda)
img=$RZ_APPL/data/sda.img
# Random content, so that any write would show in the checksum.
dd if=/dev/urandom of="$img" bs=1M count=96 conv=notrunc status=none
sync
before=$(sha1sum <"$img")

# Judges one strace -f -y log: prints one line per offence, nothing when clean.
judge_trace() {
  python3 - "$1" <<'EOF'
import re, sys
dev = "/dev/sda"
# Read-only requests: SCSI generic version and pass-through (its commands are
# checked below), NVMe namespace id and pass-through, size queries.
ok_ioctls = {"SG_GET_VERSION_NUM", "SG_IO", "NVME_IOCTL_ID", "NVME_IOCTL_ADMIN_CMD", "NVME_IOCTL_IO_CMD",
             "BLKGETSIZE64", "BLKGETSIZE", "BLKSSZGET", "BLKPBSZGET"}
ok_calls = {"pread64", "preadv", "preadv2", "read", "readv", "ioctl", "close", "fstat", "newfstatat", "statx",
            "lseek", "fcntl", "fadvise64"}
bad = []
opens = reads = 0
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"^\d+\s+(\w+)\((.*)$", line)
    if not m:
        continue
    call, rest = m.groups()
    if call in ("open", "openat") and '"%s"' % dev in rest:
        opens += 1
        flags = rest.split(",")[2 if call == "openat" else 1]
        if not re.search(r"\bO_RDONLY\b", flags) or re.search(r"O_WRONLY|O_RDWR|O_TRUNC|O_CREAT", flags):
            bad.append("open with " + flags.strip())
        continue
    if "<%s>" % dev not in rest and "<%s>" % dev not in line.split("=")[-1]:
        continue
    if call not in ok_calls:
        bad.append(call)
        continue
    if call.startswith("pread") or call.startswith("read"):
        reads += 1
    if call == "ioctl":
        req = rest.split(",")[1].strip()
        if req not in ok_ioctls:
            bad.append("ioctl " + req)
        if req == "SG_IO" and not re.search(r'cmdp="\\x8f', rest):
            bad.append("SG_IO other than VERIFY(16): " + rest[:120])
for b in bad:
    print(b)
if opens == 0 or reads == 0:
    print("the trace shows no open or read of %s (%d opens, %d reads)" % (dev, opens, reads))
EOF
}

# Every smartctl call used one of the fixed lists, then -d TYPE and the device.
judge_smartctl() {
  appliance_calls smartctl | grep -vxE -- '(-i -j -n standby|-i -j|-x -j|-A -l sataphy -j -n standby|-A -j|-X -j|-t short -j|-l selftest -j|-c -l selftest -j)( -d (sat|scsi|nvme))? /dev/[a-z0-9]+'
}

for mode in quick full; do
  appliance_run env "ASAN_OPTIONS=$no_leak_check" strace -f -y -s 8192 -o "/tmp/probe-$mode.trace" "$RZ_BIN" probe --serial "$serial" --mode "$mode" --json \
    >"$RZ_APPL/$mode.out" 2>/dev/null
  check "$mode under strace: exit 0" 0 $?
  check "$mode under strace: done" '{"ok":true,"status":"done","verdict":"good"' "$(cut -d, -f1-3 "$RZ_APPL/$mode.out")"
  appliance_sh "cat /tmp/probe-$mode.trace" >"$RZ_APPL/$mode.trace"
  check "$mode: only reads and read-only ioctls on the disk" "" "$(judge_trace "$RZ_APPL/$mode.trace")"
  check "$mode: every cell read" 96 "$(probe_state "$serial" map.done)"
  # Every phase word reached the state file, in order.
  phases=$(grep -E '^[0-9]+ +write\([0-9]+</[^>]*/'"$serial"'\.json\.tmp>' "$RZ_APPL/$mode.trace" |
    grep -oE '\\"phase\\":\\"[a-z0-9]+' | grep -oE '[a-z0-9]+$' | uniq | paste -sd' ')
  check "$mode: every phase written" "identify snapshot0 verify read repeat selftest snapshot1 verdict" "$phases"
done
check "the disk's backing file is unchanged" "$before" "$(sha1sum <"$img")"
check "smartctl got only the fixed argument lists" "" "$(judge_smartctl)"
check "smartctl started a self-test each time" 2 "$(appliance_calls smartctl | grep -c '^-t short -j -d sat /dev/sda$')"
