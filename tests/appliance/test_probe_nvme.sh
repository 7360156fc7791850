#!/bin/bash
# A surface test of an NVMe namespace (a loop device named like one): found
# through the inventory, smartctl asked on the controller's node without a
# -d type, the map by READ when the namespace takes no NVMe commands, the
# self-test followed through the NVMe self-test log (running, then failed
# with its LBA), no link analysis; under strace only reads and the NVMe
# pass-through requests reach the namespace.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/probe_lib.sh"
appliance_begin
command -v strace >/dev/null 2>&1 || appliance_skip "strace is not installed"
# The leak checker cannot run under ptrace; a sanitizer build keeps the rest.
no_leak_check="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

fixture=scrutiny__smart-nvme.json
appliance_disk nvme0n1 --fixture "$fixture" --loop 64 --slot 1
appliance_smartctl nvme0 --fixture "$fixture" --default
serial=$(cat "$RZ_APPL/sys/block/nvme0n1/device/serial")
D=$RZ_APPL/data
printf '%s' '{"smartctl":{"exit_status":0},"nvme_self_test_log":{"current_self_test_operation":{"value":1},"current_self_test_completion_percent":40}}' >"$D/running.json"
printf '%s' '{"smartctl":{"exit_status":0},"nvme_self_test_log":{"current_self_test_operation":{"value":0},"table":[{"self_test_code":{"value":1},"self_test_result":{"value":7},"lba":4242}]}}' >"$D/failed.json"
appliance_smartctl_seq nvme0 '-l selftest*' "$D/running.json" "$D/failed.json"
# The start answer carries bit 2: no refusal for NVMe.
appliance_smartctl nvme0 --args '-t short*' --text '{"smartctl":{"exit_status":4}}' --exit 4

appliance_run env "ASAN_OPTIONS=$no_leak_check" strace -f -y -o /tmp/nvme.trace "$RZ_BIN" probe --serial "$serial" --mode quick --json \
  >"$RZ_APPL/nvme.out" 2>"$RZ_APPL/nvme.err"
check "nvme: exit 0" 0 $?
check "nvme: result line" '{"ok":true,"status":"done","verdict":"bad","probe_id":1}' "$(cat "$RZ_APPL/nvme.out")"
check "nvme: kind, method" "nvme read" "$(probe_state "$serial" kind) $(probe_state "$serial" map.method)"
check "nvme: every cell" 64 "$(probe_state "$serial" map.done)"
check "nvme: self-test failed at its LBA" "failed 4242" \
  "$(probe_state "$serial" selftest.status) $(probe_state "$serial" selftest.lba_first_error)"
check "nvme: reasons" "selftest_failed:1,nvme_no_link_analysis:0" "$(probe_reasons "$serial")"
check "nvme: thermal class default limit" "70 default" \
  "$(probe_state "$serial" thermal.limit_c) $(probe_state "$serial" thermal.limit_src)"
# (Temperatures, "-A -j", are read every 2 s in between.)
check "nvme: smartctl on the controller without a type" \
  "-i -j|-x -j|-t short -j|-l selftest -j|-l selftest -j|-x -j" \
  "$(appliance_calls smartctl | grep -v '^-A -j /dev/nvme0$' | sed 's/ \/dev\/nvme0$//' | paste -sd'|')"
check_match "nvme: temperatures from smartctl" '^[1-9]' "$(appliance_calls smartctl | grep -c '^-A -j /dev/nvme0$')"
check "nvme: no smartctl call on the namespace" 0 "$(appliance_calls smartctl | grep -c 'nvme0n1')"
probe_check_row "$serial"

appliance_sh 'cat /tmp/nvme.trace' >"$RZ_APPL/nvme.trace"
offences=$(python3 - "$RZ_APPL/nvme.trace" <<'EOF'
import re, sys
ok = {"pread64", "close", "ioctl", "fstat", "newfstatat", "lseek", "fcntl"}
ok_ioctls = {"NVME_IOCTL_ID", "NVME_IOCTL_ADMIN_CMD", "NVME_IOCTL_IO_CMD", "BLKGETSIZE64", "BLKSSZGET"}
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"^\d+\s+(\w+)\((.*)$", line)
    if not m:
        continue
    call, rest = m.groups()
    if call in ("open", "openat") and '"/dev/nvme0n1"' in rest:
        if not re.search(r"\bO_RDONLY\b", rest) or re.search(r"O_WRONLY|O_RDWR|O_TRUNC|O_CREAT", rest):
            print("open: " + rest.strip())
    elif "</dev/nvme0n1>" in rest:
        if call not in ok:
            print(call)
        elif call == "ioctl" and rest.split(",")[1].strip() not in ok_ioctls:
            print("ioctl " + rest.split(",")[1].strip())
EOF
)
check "nvme: only reads and NVMe pass-through requests on the namespace" "" "$offences"
