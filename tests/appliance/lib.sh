# Simulated appliance for end-to-end tests of the real rezuridovi binary.
#
# Source this file from a tests/appliance/test_*.sh script. It builds, under a
# private temporary directory, what the binary expects of a NAS: /sys/block
# with disks, /sys/class/ata_*, the enclosure files and qpkg.conf under /etc,
# /mnt/HDA_ROOT/.conf, the boot id, /sbin/getcfg, /sbin/log_tool,
# /sbin/hal_event and a scriptable smartctl at /usr/app/vexa/bin. Everything
# runs inside one mount, network and pid namespace that lives from
# appliance_begin to the end of the script; the binary itself has no test
# switch and sees the appliance's fixed paths. See README.md for the API.

_RZ_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${RZ_FIXTURES:=$_RZ_LIB_DIR/../../../shared/fixtures}"
export RZ_FIXTURES

RZ_APPL=""        # staging directory on the host
RZ_HOLDER=""      # host pid of the namespace's init process
_rz_unshare_pid=""
_rz_loops=()
_rz_next_port=1
_rz_fuse_devs=()  # disks served by the FUSE stand-in (appliance_disk --fuse)

# Ends the test as skipped (CTest: exit code 77).
appliance_skip() {
  echo "SKIP: $*" >&2
  exit 77
}

appliance_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ---------------------------------------------------------------- life cycle

# Creates the appliance and enters nothing yet: later calls add disks and run
# commands inside it. Skips when not root or namespaces are unavailable.
appliance_begin() {
  [ "$(id -u)" = 0 ] || appliance_skip "the simulated appliance needs root"
  local t
  for t in unshare nsenter losetup mount flock; do
    command -v "$t" >/dev/null 2>&1 || appliance_skip "$t is not installed"
  done
  unshare -m -n -p -f --mount-proc --propagation private true 2>/dev/null ||
    appliance_skip "unshare of mount/net/pid namespaces is not permitted here"
  [ -n "${RZ_BIN:-}" ] && [ -x "$RZ_BIN" ] || appliance_fail "RZ_BIN must name the built rezuridovi binary"

  RZ_APPL=$(mktemp -d /tmp/rz-appliance.XXXXXX) || appliance_fail "mktemp"
  trap '_rz_rc=$?; appliance_end; exit $_rz_rc' EXIT
  trap 'exit 130' INT TERM HUP

  local A=$RZ_APPL
  mkdir -p "$A"/{ns,real,calls,tools,smartctl,encl,lock,dev,mnt/HDA_ROOT} \
    "$A"/sys/{block,class/ata_link,class/ata_device,devices} \
    "$A"/etc/config "$A"/usr/sbin "$A"/usr/app/vexa/bin "$A"/data

  printf '[vexa]\nName = vexa\nInstall_Path = /usr/app/vexa\nEnable = TRUE\n' >"$A/etc/config/qpkg.conf"
  : >"$A/mnt/HDA_ROOT/.conf"
  cat /proc/sys/kernel/random/uuid >"$A/boot_id"
  _rz_write_tools
  _rz_write_smartctl
  _rz_write_enclosures
  _rz_start_namespace
}

# Tears everything down: every process in the appliance, loop devices, files.
# Installed as the EXIT trap by appliance_begin; safe to call twice. Set
# RZ_KEEP_APPLIANCE=1 to keep the staging directory for a post-mortem.
appliance_end() {
  _rz_fuse_release
  if [ -n "$RZ_HOLDER" ]; then
    kill -KILL "$RZ_HOLDER" 2>/dev/null
    RZ_HOLDER=""
  fi
  if [ -n "$_rz_unshare_pid" ]; then
    wait "$_rz_unshare_pid" 2>/dev/null
    _rz_unshare_pid=""
  fi
  local l
  for l in "${_rz_loops[@]}"; do
    losetup -d "$l" 2>/dev/null
  done
  _rz_loops=()
  _rz_fuse_end
  if [ -n "$RZ_APPL" ] && [ -d "$RZ_APPL" ]; then
    if [ "${RZ_KEEP_APPLIANCE:-0}" = 1 ]; then
      echo "appliance kept in $RZ_APPL" >&2
    else
      case "$RZ_APPL" in
        /tmp/rz-appliance.*) rm -rf --one-file-system "$RZ_APPL" ;;
      esac
    fi
  fi
  RZ_APPL=""
}

# Runs a command inside the appliance (cwd /, PATH of the appliance); its exit
# status is returned. RZ_BIN, RZ_FIXTURES and RZ_APPL stay set in there.
appliance_run() {
  [ -n "$RZ_HOLDER" ] || appliance_fail "appliance_run before appliance_begin"
  nsenter -t "$RZ_HOLDER" -m -n -p --wd=/ -- env \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    RZ_BIN="$RZ_BIN" RZ_FIXTURES="$RZ_FIXTURES" RZ_APPL="$RZ_APPL" "$@"
}

# Runs a bash script text inside the appliance.
appliance_sh() {
  appliance_run bash -c "$1"
}

# Runs the binary under test inside the appliance with the given arguments.
appliance_rz() {
  appliance_run "$RZ_BIN" "$@"
}

# ---------------------------------------------------------------- disks

# appliance_disk DEV [options]: attaches a disk named DEV (sda, nvme0n1).
#   --fixture NAME   smartctl answers for DEV with $RZ_FIXTURES/smartctl/NAME
#                    (exit status as recorded in it); serial, model, firmware,
#                    WWN, size and rotation default to the fixture's
#   --serial S --model M --fw F   identity (device/serial, model, firmware_rev)
#   --no-serial      no device/serial file at all
#   --wwn HEX        16 hex digits; device/wwid becomes "naa.HEX" (nvme: wwid "eui.HEX")
#   --wwid TEXT      the kernel's WWID text verbatim instead
#   --sectors N      size in 512-byte sectors     --lbs N   logical block size
#   --rotational 0|1 queue/rotational             --state T device/state
#   --bus sata|sas|nvme (default from the name)   --pci ADDR  controller address
#   --port N         ATA port number (sata; default: next free)
#   --slot N [--enclosure E] [--vendor V]   a [PhysicalDisk_N] section in
#                    enclosure file E (0..2 = /etc/enclosure_E.conf,
#                    3 = /etc/config/enclosure_0.conf)
#   --loop MIB       backs the disk with a loop device of MIB MiB at /dev/DEV
#   --image PATH     with --loop: back the loop device by PATH (created sparse
#                    when missing) instead of a file in the staging directory
#   --fuse MIB       the same, the loop device reading (direct I/O, read-only)
#                    through our FUSE disk, whose faults appliance_fuse_rules sets
#   --holder NAME    adds holders/NAME (repeatable)   --partitions N  DEV1..DEVN
#   --spd TEXT       ATA link speed (default "6.0 Gbps")   --ering TEXT  ering file
appliance_disk() {
  local dev=$1; shift
  local fixture="" serial="" sectors_given=0 model="" fw="" wwn="" wwid="" sectors="" lbs=512
  local rot="" state=running bus="" pci="" port="" slot="" encl=0 vendor=""
  local loop_mib="" fuse_mib="" image="" parts=0 spd="6.0 Gbps" ering="" no_serial=0 holders=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --fixture) fixture=$2; shift ;;
      --serial) serial=$2; shift ;;
      --no-serial) no_serial=1 ;;
      --model) model=$2; shift ;;
      --fw) fw=$2; shift ;;
      --wwn) wwn=$2; shift ;;
      --wwid) wwid=$2; shift ;;
      --sectors) sectors=$2; sectors_given=1; shift ;;
      --lbs) lbs=$2; shift ;;
      --rotational) rot=$2; shift ;;
      --state) state=$2; shift ;;
      --bus) bus=$2; shift ;;
      --pci) pci=$2; shift ;;
      --port) port=$2; shift ;;
      --slot) slot=$2; shift ;;
      --enclosure) encl=$2; shift ;;
      --vendor) vendor=$2; shift ;;
      --loop) loop_mib=$2; shift ;;
      --fuse) fuse_mib=$2; loop_mib=$2; shift ;;
      --image) image=$2; shift ;;
      --holder) holders+=("$2"); shift ;;
      --partitions) parts=$2; shift ;;
      --spd) spd=$2; shift ;;
      --ering) ering=$2; shift ;;
      *) appliance_fail "appliance_disk: unknown option $1" ;;
    esac
    shift
  done
  local A=$RZ_APPL

  if [ -n "$fixture" ]; then
    local fpath=$RZ_FIXTURES/smartctl/$fixture
    [ -r "$fpath" ] || appliance_fail "no fixture $fpath"
    local f_serial f_model f_fw f_wwn f_sectors f_rpm
    IFS=$'\t' read -r f_serial f_model f_fw f_wwn f_sectors f_rpm < <(_rz_fixture_identity "$fpath")
    [ -n "$serial" ] || serial=$f_serial
    [ -n "$model" ] || model=$f_model
    [ -n "$fw" ] || fw=$f_fw
    [ -n "$wwn" ] || wwn=$f_wwn
    [ -n "$sectors" ] || sectors=$f_sectors
    if [ -z "$rot" ]; then
      if [ "${f_rpm:-0}" -gt 0 ] 2>/dev/null; then rot=1; else rot=0; fi
    fi
    appliance_smartctl "$dev" --fixture "$fixture" --default
  fi
  [ -n "$serial" ] || serial="RZ$(echo "$dev" | tr 'a-z' 'A-Z')0001"
  [ -n "$model" ] || model="RZ SIM DISK"
  [ -n "$fw" ] || fw="RZ01"
  [ -n "$rot" ] || rot=0
  [ -n "$sectors" ] || sectors=1953525168
  if [ -z "$bus" ]; then
    case "$dev" in nvme*) bus=nvme ;; *) bus=sata ;; esac
  fi

  local loopdev=""
  if [ -n "$loop_mib" ]; then
    [ -n "$image" ] || image=$A/data/$dev.img
    [ -e "$image" ] || truncate -s "${loop_mib}M" "$image" || appliance_fail "truncate"
    if [ -n "$fuse_mib" ]; then
      _rz_fuse_attach "$dev"
      loopdev=$_rz_fuse_loop
    else
      loopdev=$(losetup -f --show "$image") || appliance_fail "losetup"
    fi
    _rz_loops+=("$loopdev")
    [ "$sectors_given" = 1 ] || sectors=$((loop_mib * 2048))
    local majmin
    majmin=$(stat -c '%t %T' "$loopdev")
    mknod "$A/dev/$dev" b $((16#${majmin% *})) $((16#${majmin#* })) || appliance_fail "mknod"
    chmod 660 "$A/dev/$dev"
  fi

  # The device tree, shaped like the kernel's.
  local devpath blockdir
  case "$bus" in
    nvme)
      [ -n "$pci" ] || pci="0000:05:00.0"
      local ctrl=${dev%n*}
      devpath="pci0000:00/$pci/nvme/$ctrl"
      blockdir="$devpath/$dev"
      ;;
    sas)
      [ -n "$pci" ] || pci="0000:03:00.0"
      local h=$((_rz_next_port + 9)); _rz_next_port=$((_rz_next_port + 1))
      devpath="pci0000:00/$pci/host$h/port-$h:0/end_device-$h:0/target$h:0:0/$h:0:0:0"
      blockdir="$devpath/block/$dev"
      ;;
    *)
      [ -n "$pci" ] || pci="0000:00:17.0"
      if [ -z "$port" ]; then port=$_rz_next_port; _rz_next_port=$((_rz_next_port + 1)); fi
      local h=$((port - 1))
      local atadir="pci0000:00/$pci/ata$port"
      devpath="$atadir/host$h/target$h:0:0/$h:0:0:0"
      blockdir="$devpath/block/$dev"
      mkdir -p "$A/sys/devices/$atadir/link$port/ata_link/link$port" \
        "$A/sys/devices/$atadir/link$port/dev$port.0/ata_device/dev$port.0"
      echo "$spd" >"$A/sys/devices/$atadir/link$port/ata_link/link$port/sata_spd"
      printf '%s' "$ering" >"$A/sys/devices/$atadir/link$port/dev$port.0/ata_device/dev$port.0/ering"
      ln -sfn "../../devices/$atadir/link$port/ata_link/link$port" "$A/sys/class/ata_link/link$port"
      ln -sfn "../../devices/$atadir/link$port/dev$port.0/ata_device/dev$port.0" "$A/sys/class/ata_device/dev$port.0"
      ;;
  esac
  local D=$A/sys/devices/$devpath B=$A/sys/devices/$blockdir
  mkdir -p "$D" "$B/queue" "$B/holders"
  echo "$model" >"$D/model"
  echo "$fw" >"$D/firmware_rev"
  [ "$no_serial" = 1 ] || echo "$serial" >"$D/serial"
  echo "$state" >"$D/state"
  if [ "$bus" = nvme ]; then
    [ -n "$wwid" ] || { [ -z "$wwn" ] || wwid="eui.$wwn"; }
    [ -z "$wwid" ] || echo "$wwid" >"$B/wwid"
  else
    [ -n "$wwid" ] || { [ -z "$wwn" ] || wwid="naa.$wwn"; }
    [ -z "$wwid" ] || echo "$wwid" >"$D/wwid"
    printf '\x00\x80\x00\x14%-20s' "$serial" >"$D/vpd_pg80"
    [ -z "$wwid" ] || echo "$wwid" >"$B/wwid"
  fi
  echo "$sectors" >"$B/size"
  echo "$rot" >"$B/queue/rotational"
  echo "$lbs" >"$B/queue/logical_block_size"
  echo "$lbs" >"$B/queue/physical_block_size"
  local hname
  for hname in "${holders[@]}"; do mkdir -p "$B/holders/$hname"; done
  local i
  for ((i = 1; i <= parts; i++)); do
    mkdir -p "$B/$dev$i"
    echo "$i" >"$B/$dev$i/partition"
  done
  ln -sfn "$(_rz_relpath "$B" "$D")" "$B/device"
  ln -sfn "../devices/$blockdir" "$A/sys/block/$dev"
  [ -n "$loopdev" ] && echo "$loopdev" >"$A/data/$dev.loop"

  if [ -n "$slot" ]; then
    local rpm=0
    [ "$rot" = 1 ] && rpm=${f_rpm:-7200}
    [ "$rpm" -gt 0 ] 2>/dev/null || rpm=$([ "$rot" = 1 ] && echo 7200 || echo 0)
    {
      echo "[PhysicalDisk_$slot]"
      echo "pd_sys_name = /dev/$dev"
      echo "port_id = $slot"
      [ -z "$wwn" ] || echo "wwn = $(echo "$wwn" | tr 'a-f' 'A-F')"
      echo "serial_no = $serial"
      echo "model = $model"
      echo "vendor = $vendor"
      echo "revision = $fw"
      echo "rotation_speed = $rpm"
      echo "capacity = $sectors"
      echo "sector_size = $lbs"
    } >"$A/encl/$dev.section"
    echo "$encl" >"$A/encl/$dev.index"
    _rz_write_enclosures
  fi
}

# Detaches a disk: its /sys/block entry, device node and enclosure section.
appliance_unplug() {
  local dev=$1 A=$RZ_APPL
  local target
  target=$(readlink "$A/sys/block/$dev") || return 0
  rm -f "$A/sys/block/$dev" "$A/dev/$dev" "$A/encl/$dev.section" "$A/encl/$dev.index"
  rm -rf "$A/sys/block/$target"
  _rz_write_enclosures
}

# Writes one sysfs attribute of a disk: appliance_sysfs sda device/firmware_rev SN04
# (the path is relative to /sys/block/DEV; directories are created).
appliance_sysfs() {
  local f=$RZ_APPL/sys/block/$1/$2
  mkdir -p "$(dirname "$f")"
  printf '%s\n' "$3" >"$f"
}

# Sets (or adds) a key of DEV's enclosure section: appliance_encl_key sda revision SN04
appliance_encl_key() {
  local dev=$1 key=$2 val=$3 f=$RZ_APPL/encl/$1.section
  [ -f "$f" ] || appliance_fail "appliance_encl_key: $dev has no enclosure section"
  if grep -q "^$key = " "$f"; then
    local tmp
    tmp=$(awk -v k="$key" -v v="$val" 'index($0, k " = ") == 1 { print k " = " v; next } { print }' "$f")
    printf '%s\n' "$tmp" >"$f"
  else
    echo "$key = $val" >>"$f"
  fi
  _rz_write_enclosures
}

# Moves DEV's section to bay SLOT (and enclosure file E when given).
appliance_slot() {
  local dev=$1 slot=$2
  [ -z "${3:-}" ] || echo "$3" >"$RZ_APPL/encl/$dev.index"
  local f=$RZ_APPL/encl/$dev.section tmp
  tmp=$(sed "1s/.*/[PhysicalDisk_$slot]/" "$f")
  printf '%s\n' "$tmp" >"$f"
  appliance_encl_key "$dev" port_id "$slot"
}

# Appends raw text (stdin) to enclosure file E, after the generated sections;
# for malformed or hand-written sections.
appliance_enclosure_raw() {
  cat >>"$RZ_APPL/encl/raw.$1"
  _rz_write_enclosures
}

# Host path of a file inside the appliance (/etc/..., /mnt/..., /usr/app/vexa/...,
# /sbin/..., /var/lock/...).
appliance_path() {
  local p=$1 A=$RZ_APPL
  case "$p" in
    /etc/*) echo "$A/etc/${p#/etc/}" ;;
    /mnt/*) echo "$A/mnt/${p#/mnt/}" ;;
    /usr/app/*) echo "$A/usr/app/${p#/usr/app/}" ;;
    /sbin/*) echo "$A/usr/sbin/${p#/sbin/}" ;;
    /usr/sbin/*) echo "$A/usr/sbin/${p#/usr/sbin/}" ;;
    /var/lock/*) echo "$A/lock/${p#/var/lock/}" ;;
    /run/lock/*) echo "$A/lock/${p#/run/lock/}" ;;
    /dev/*) echo "$A/dev/${p#/dev/}" ;;
    /sys/*) echo "$A/sys/${p#/sys/}" ;;
    *) appliance_fail "appliance_path: $p is not part of the simulated appliance" ;;
  esac
}

# Replaces a file of the appliance with stdin: appliance_write /mnt/HDA_ROOT/.conf <<EOF
appliance_write() {
  local f
  f=$(appliance_path "$1") || exit 1
  rm -f "$f"   # may be a link to the host's own file: never write through it
  mkdir -p "$(dirname "$f")"
  cat >"$f"
}

# The database file as seen from the host, and a query against it.
appliance_db() {
  echo "$RZ_APPL/usr/app/vexa/var/platewick/platewick.db"
}
appliance_sql() {
  sqlite3 -batch -noheader "$(appliance_db)" "$1"
}

# A new boot id, as after a reboot.
appliance_reboot() {
  cat /proc/sys/kernel/random/uuid >"$RZ_APPL/boot_id"   # same inode: the bind follows
}

# ---------------------------------------------------------------- smartctl

# appliance_smartctl DEV|'*' [--args GLOB] ANSWER [--exit N] [--sleep S] [--hang] [--once|--default]
# Adds an answer rule for DEV ('*' = any device). ANSWER is one of
#   --fixture NAME  $RZ_FIXTURES/smartctl/NAME      --json FILE  a file
#   --text TEXT     literal output                  --silent     no output
# GLOB is matched against the arguments before the device, joined by single
# spaces (for example '-x -j*' or '-l farm -j*'; default any). Rules are tried
# in the order added, then DEV's default (--default replaces it; appliance_disk
# --fixture sets it), then the same for '*'. A --once rule is used up by its
# first match, so sequences are written as --once rules before a default.
# --exit defaults to the fixture's recorded exit status, else 0. --sleep waits
# S seconds before answering; --hang stays silent until killed.
appliance_smartctl() {
  local dev=$1; shift
  local args='*' out="" text="" has_text=0 rc="" delay=0 hang=0 once=0 is_default=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --args) args=$2; shift ;;
      --fixture) out=$RZ_FIXTURES/smartctl/$2; shift ;;
      --json) out=$2; shift ;;
      --text) text=$2; has_text=1; shift ;;
      --silent) has_text=1 ;;
      --exit) rc=$2; shift ;;
      --sleep) delay=$2; shift ;;
      --hang) hang=1 ;;
      --once) once=1 ;;
      --default) is_default=1 ;;
      *) appliance_fail "appliance_smartctl: unknown option $1" ;;
    esac
    shift
  done
  [ -z "$out" ] || [ -r "$out" ] || appliance_fail "no smartctl answer file $out"
  if [ -z "$rc" ]; then
    rc=0
    if [ -n "$out" ]; then
      local r
      r=$(grep -m1 -o '"exit_status": *[0-9]*' "$out" | grep -o '[0-9]*$')
      [ -z "$r" ] || rc=$r
    fi
  fi
  local dir=$RZ_APPL/smartctl/${dev//\*/_any_}
  mkdir -p "$dir"
  local n
  n=$(printf '%04d' "$(find "$dir" -maxdepth 1 -name 'text.*' -o -maxdepth 1 -name 'rule.*' -o -maxdepth 1 -name 'used.*' | wc -l)")
  if [ "$has_text" = 1 ]; then
    printf '%s' "$text" >"$dir/text.$n"
    out=$dir/text.$n
  fi
  local rule=$dir/rule.$n
  [ "$is_default" = 0 ] || rule=$dir/zdefault
  {
    printf 'pat=%q\n' "$args"
    printf 'out=%q\n' "$out"
    printf 'rc=%q\ndelay=%q\nhang=%q\nonce=%q\n' "$rc" "$delay" "$hang" "$once"
  } >"$rule"
}

# Forgets every smartctl rule of DEV.
appliance_smartctl_clear() {
  rm -rf "$RZ_APPL/smartctl/${1//\*/_any_}"
}

# appliance_smartctl_seq DEV|'*' GLOB FILE... : from now on, calls of DEV whose
# arguments match GLOB get the answer files in turn, one per call, and the
# last one again for every later call (a SMART snapshot before and after,
# temperatures poll by poll, a self-test's progress). Earlier rules of DEV
# with exactly this GLOB are dropped; the exit status of each answer is its
# file's "exit_status". Other arguments still reach DEV's default.
appliance_smartctl_seq() {
  local dev=$1 glob=$2; shift 2
  [ $# -gt 0 ] || appliance_fail "appliance_smartctl_seq: no answer files"
  local dir=$RZ_APPL/smartctl/${dev//\*/_any_} r want
  want="pat=$(printf '%q' "$glob")"
  for r in "$dir"/rule.*; do
    [ -f "$r" ] && grep -qxF -- "$want" "$r" && mv "$r" "${r/rule./used.}"
  done
  while [ $# -gt 1 ]; do
    appliance_smartctl "$dev" --args "$glob" --json "$1" --once
    shift
  done
  appliance_smartctl "$dev" --args "$glob" --json "$1"
}

# appliance_json_edit SRC DEST [PATH VALUE]...: writes DEST, a copy of the
# JSON file SRC ('-': an empty object) with each PATH set to VALUE. PATH is
# keys joined by '/'; a number indexes a list, KEY=V picks the first list
# element whose KEY is V (missing objects are created). VALUE is read as JSON
# when it parses (55, true, null, {"a":1}), else taken as a string. Example:
#   appliance_json_edit "$RZ_FIXTURES/smartctl/X.json" "$d/hot.json" \
#     temperature/current 61 ata_smart_attributes/table/id=5/raw/value 8
appliance_json_edit() {
  python3 - "$@" <<'PY' || appliance_fail "appliance_json_edit $*"
import json, sys
src, dest, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
if len(pairs) % 2:
    sys.exit("PATH without VALUE")
doc = {} if src == "-" else json.load(open(src))
for path, text in zip(pairs[::2], pairs[1::2]):
    try:
        value = json.loads(text)
    except ValueError:
        value = text
    keys = path.split("/")
    node = doc
    for i, k in enumerate(keys):
        last = i == len(keys) - 1
        if isinstance(node, list):
            if "=" in k:
                ek, ev = k.split("=", 1)
                hits = [j for j, e in enumerate(node)
                        if isinstance(e, dict) and str(e.get(ek)) == ev]
                if not hits:
                    sys.exit("no element %s in %s" % (k, path))
                k = hits[0]
            else:
                k = int(k)
        elif not isinstance(node, dict):
            sys.exit("%s: %s is not an object" % (path, k))
        if last:
            node[k] = value
        else:
            if isinstance(node, dict) and k not in node:
                node[k] = {}
            node = node[k]
with open(dest, "w") as f:
    json.dump(doc, f, indent=1)
PY
}

# ---------------------------------------------------------------- tools

# appliance_tool NAME [--exit N] [--output TEXT] [--script FILE]
# Sets how /sbin/NAME (log_tool, hal_event, getcfg) answers: its exit status,
# its standard output, or a bash script run with the tool's arguments (inside
# the appliance) whose exit status becomes the tool's.
appliance_tool() {
  local name=$1; shift
  local T=$RZ_APPL/tools
  while [ $# -gt 0 ]; do
    case "$1" in
      --exit) echo "$2" >"$T/$name.exit"; shift ;;
      --output) printf '%s' "$2" >"$T/$name.out"; shift ;;
      --script) cp "$2" "$T/$name.script"; shift ;;
      *) appliance_fail "appliance_tool: unknown option $1" ;;
    esac
    shift
  done
}

# Every recorded call of a tool (smartctl, log_tool, hal_event, getcfg), one
# line per call, arguments joined by single spaces.
appliance_calls() {
  cat "$RZ_APPL/calls/$1.log" 2>/dev/null
}

# The number of recorded calls of a tool.
appliance_call_count() {
  local n
  n=$(wc -l <"$RZ_APPL/calls/$1.log" 2>/dev/null) || n=0
  echo "${n:-0}"
}

# The arguments of a tool's N-th call (1-based), one per line.
appliance_call_args() {
  cat "$RZ_APPL/calls/$1/$(printf '%04d' "$2")" 2>/dev/null
}

# ---------------------------------------------------------------- FUSE disk

# appliance_fuse_rules DEV [--add] [RULE...]: replaces (--add: extends) the
# faults of a --fuse disk, one rule per argument; the next read follows them:
#   'eio START LEN'       every read touching the bytes fails with EIO
#   'flaky START LEN N'   the first N reads touching them fail, later ones pass
#   'slow START LEN MS'   reads touching them take MS milliseconds longer
#   'hang START LEN'      reads touching them wait until the rule is gone
# START and LEN are byte counts (decimal, 0x hex, K/M/G/T suffixes). A flaky
# rule's count starts when the rule appears and lasts while the same line
# stays. No RULE: a healthy disk again.
appliance_fuse_rules() {
  local dev=$1; shift
  local f=$RZ_APPL/data/$dev.rules
  [ -f "$f" ] || appliance_fail "appliance_fuse_rules: $dev is not a --fuse disk"
  if [ "${1:-}" = --add ]; then
    shift
    cp "$f" "$f.tmp"
  else
    : >"$f.tmp"
  fi
  [ $# -eq 0 ] || printf '%s\n' "$@" >>"$f.tmp"
  mv "$f.tmp" "$f"   # a read never sees half a file
}

# The --fuse disk's event log: one line per read request it served,
# "read OFFSET LENGTH ok|eio|flaky|hang DELAY_MS" (byte offsets of the disk;
# the kernel may split one large read into requests of about 512 KiB), and one
# per refused change: "write OFF LEN", "open-write FLAGS", "truncate SIZE",
# "create NAME", "fallocate OFF LEN"; "rules-error LINE" for a bad rule.
appliance_fuse_log() {
  cat "$RZ_APPL/data/$1.fuselog" 2>/dev/null
}

# Empties DEV's event log (its counters go on).
appliance_fuse_log_clear() {
  : >"$RZ_APPL/data/$1.fuselog"
}

# appliance_fuse_count DEV reads|read_errors|write_attempts: the --fuse
# disk's counter since it was attached. write_attempts counts every attempt
# to change the disk that reached the file system (all are refused).
appliance_fuse_count() {
  awk -v k="$2" '$1 == k { print $2; found = 1 } END { if (!found) print "?" }' \
    "$RZ_APPL/data/$1.fusestats" 2>/dev/null
}

# Host path of a --loop or --fuse disk's backing file: its bytes are the disk's.
appliance_disk_file() {
  echo "$RZ_APPL/data/$1.img"
}

# appliance_pread DEV OFFSET LENGTH: one O_DIRECT pread of /dev/DEV inside the
# appliance (OFFSET and LENGTH multiples of 4096). Prints "ok BYTES MS SHA1"
# (SHA1 of the bytes read) or "ERRNO-NAME MS", e.g. "EIO 3".
appliance_pread() {
  appliance_run python3 - "/dev/$1" "$2" "$3" <<'PY'
import errno, hashlib, mmap, os, sys, time
dev, off, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fd = os.open(dev, os.O_RDONLY | os.O_DIRECT)
buf = mmap.mmap(-1, max(n, 4096))   # page aligned, as O_DIRECT wants
t = time.monotonic()
try:
    got = os.preadv(fd, [memoryview(buf)[:n]], off)
    ms = int((time.monotonic() - t) * 1000)
    print("ok %d %d %s" % (got, ms, hashlib.sha1(buf[:got]).hexdigest()))
except OSError as e:
    ms = int((time.monotonic() - t) * 1000)
    print("%s %d" % (errno.errorcode.get(e.errno, str(e.errno)), ms))
PY
}

# ---------------------------------------------------------------- checks

# check DESCRIPTION EXPECTED ACTUAL: fails the test when they differ.
check() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected [$2], got [$3]" >&2
    exit 1
  fi
  echo "ok: $1"
}

# check_match DESCRIPTION EXTENDED-REGEX ACTUAL
check_match() {
  if ! printf '%s' "$3" | grep -Eq -- "$2"; then
    echo "FAIL: $1: [$3] does not match /$2/" >&2
    exit 1
  fi
  echo "ok: $1"
}

# ---------------------------------------------------------------- internals

_rz_relpath() {  # relative path from directory $1 to $2
  python3 -c 'import os,sys; print(os.path.relpath(sys.argv[2], sys.argv[1]))' "$1" "$2" 2>/dev/null ||
    realpath -m --relative-to="$1" "$2"
}

# serial, model, firmware, wwn (16 hex), sectors, rpm of a smartctl JSON file.
_rz_fixture_identity() {
  python3 - "$1" <<'EOF' 2>/dev/null || printf '\t\t\t\t\t\n'
import json, sys
d = json.load(open(sys.argv[1]))
def g(*keys):
    for k in keys:
        v = d.get(k)
        if v not in (None, ""):
            return v
    return ""
w = d.get("wwn") or {}
wwn = ""
if isinstance(w, dict) and "naa" in w:
    wwn = "%x%06x%09x" % (w.get("naa", 0), w.get("oui", 0), w.get("id", 0))
cap = d.get("user_capacity") or {}
sectors = cap.get("bytes", 0) // 512 if isinstance(cap, dict) else 0
if not sectors and d.get("nvme_total_capacity"):
    sectors = d["nvme_total_capacity"] // 512
fw = g("firmware_version", "revision", "scsi_revision")
model = g("model_name", "scsi_model_name", "product", "scsi_product")
print("\t".join(str(x) for x in (g("serial_number"), model, fw, wwn, sectors or "", g("rotation_rate") or 0)))
EOF
}

# Rebuilds the four enclosure files from the disks' sections.
_rz_write_enclosures() {
  local A=$RZ_APPL e f s
  for e in 0 1 2 3; do
    if [ "$e" = 3 ]; then f=$A/etc/config/enclosure_0.conf; else f=$A/etc/enclosure_$e.conf; fi
    local body=""
    for s in "$A"/encl/*.section; do
      [ -f "$s" ] || continue
      [ "$(cat "${s%.section}.index")" = "$e" ] || continue
      body+=$(cat "$s")$'\n\n'
    done
    [ -f "$A/encl/raw.$e" ] && body+=$(cat "$A/encl/raw.$e")$'\n'
    if [ -z "$body" ]; then
      rm -f "$f"
    else
      printf '[Enclosure]\nenc_id = %s\nenc_sys_id = root\nmax_disk_num = 8\n\n%s' "$e" "$body" >"$f.tmp"
      mv "$f.tmp" "$f"
    fi
  done
}

_rz_write_tools() {
  local A=$RZ_APPL name
  # Each stand-in records its argument list, then answers as configured.
  for name in log_tool hal_event getcfg; do
    cat >"$A/usr/sbin/$name" <<EOF
#!/bin/bash
A='$A'
name='$name'
EOF
    cat >>"$A/usr/sbin/$name" <<'EOF'
exec 9>>"$A/calls/.lock"; flock 9
mkdir -p "$A/calls/$name"
n=$(printf '%04d' $(( $(ls "$A/calls/$name" | wc -l) + 1 )))
printf '%s\n' "$@" >"$A/calls/$name/$n"
echo "$*" >>"$A/calls/$name.log"
exec 9>&-
[ -f "$A/tools/$name.script" ] && exec bash "$A/tools/$name.script" "$@"
[ -f "$A/tools/$name.out" ] && cat "$A/tools/$name.out"
if [ "$name" = getcfg ] && [ ! -f "$A/tools/$name.out" ]; then
  # getcfg SECTION KEY [-f FILE] [-d DEFAULT]
  sec=$1 key=$2 file=/etc/config/uLinux.conf def=""
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in -f) file=$2; shift ;; -d) def=$2; shift ;; esac
    shift
  done
  val=$(awk -v s="[$sec]" -v k="$key" '
    /^\[/ { insec = ($0 == s); next }
    insec { i = index($0, "="); if (i) { kk = substr($0, 1, i - 1); gsub(/^[ \t]+|[ \t]+$/, "", kk)
            if (kk == k) { v = substr($0, i + 1); gsub(/^[ \t]+|[ \t]+$/, "", v); print v; exit } } }' "$file" 2>/dev/null)
  [ -n "$val" ] || val=$def
  [ -n "$val" ] && echo "$val"
fi
exit "$(cat "$A/tools/$name.exit" 2>/dev/null || echo 0)"
EOF
    chmod 755 "$A/usr/sbin/$name"
  done
}

_rz_arch_word() {
  case "$(uname -m)" in
    x86_64 | amd64) echo x86_64 ;;
    aarch64 | arm64) echo aarch64 ;;
    armv5* | armv6* | armel) echo armel ;;
    arm*) echo armhf ;;
    "") echo x86_64 ;;
    *) uname -m ;;
  esac
}

_rz_write_smartctl() {
  local A=$RZ_APPL
  local f=$A/usr/app/vexa/bin/smartctl-$(_rz_arch_word)
  cat >"$f" <<EOF
#!/bin/bash
A='$A'
EOF
  cat >>"$f" <<'EOF'
# Stand-in smartctl: answers from the rules appliance_smartctl wrote.
dev=""
last=""
[ $# -gt 0 ] && last=${!#}
case "$last" in /dev/*) dev=${last#/dev/} ;; esac
head=("$@")
[ -n "$dev" ] && unset 'head[$(($# - 1))]'
joined="${head[*]}"

exec 9>>"$A/calls/.lock"; flock 9
mkdir -p "$A/calls/smartctl"
n=$(printf '%04d' $(( $(ls "$A/calls/smartctl" | wc -l) + 1 )))
printf '%s\n' "$@" >"$A/calls/smartctl/$n"
echo "$*" >>"$A/calls/smartctl.log"

chosen=""
for dir in "$A/smartctl/$dev" "$A/smartctl/_any_"; do
  [ -n "$dev" ] || [ "$dir" = "$A/smartctl/_any_" ] || continue
  for r in "$dir"/rule.* "$dir"/zdefault; do
    [ -f "$r" ] || continue
    pat='*'; . "$r"
    # shellcheck disable=SC2053
    if [[ "$joined" == $pat ]]; then
      chosen=$r
      [ "$once" = 1 ] && mv "$r" "${r/rule./used.}"
      break 2
    fi
  done
done
exec 9>&-

if [ -z "$chosen" ]; then
  cat <<JSON
{"json_format_version":[1,0],"smartctl":{"version":[7,3],"argv":["smartctl"],"messages":[{"string":"Smartctl open device: /dev/$dev failed: No such device","severity":"error"}],"exit_status":2},"local_time":{"time_t":0,"asctime":"Thu Jan  1 00:00:00 1970 UTC"}}
JSON
  exit 2
fi
[ "$hang" = 1 ] && exec sleep 100000
[ "$delay" = 0 ] || sleep "$delay"
[ -z "$out" ] || cat "$out"
exit "$rc"
EOF
  chmod 755 "$f"
}

# The namespace's init: mounts the appliance over the real tree, then reaps
# orphans until it is killed (which ends every process in the namespace).
_rz_start_namespace() {
  local A=$RZ_APPL
  cat >"$A/ns/init.sh" <<'EOF'
A=$1
shopt -s dotglob nullglob
fail() { echo "appliance init: $*" >&2; exit 1; }

# shadow REAL STAGED NAME [EXCLUDE-GLOB]: the real directory stays reachable
# at $A/real/NAME; STAGED gets a link for every real entry it does not
# define itself, then replaces REAL.
shadow() {
  local real=$1 staged=$2 name=$3 skip=${4:-}
  mkdir -p "$A/real/$name"
  mount --rbind "$real" "$A/real/$name" || fail "bind $real"
  local e n
  for e in "$A/real/$name"/*; do
    n=${e##*/}
    [ -e "$staged/$n" ] || [ -L "$staged/$n" ] && continue
    if [ -n "$skip" ] && [[ "$n" == $skip ]]; then continue; fi
    if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$staged/$n"; else ln -s "$e" "$staged/$n"; fi
  done
  mount --bind "$staged" "$real" || fail "mount over $real"
}

mkdir -p "$A/real/usr_sbin"
mount --bind /usr/sbin "$A/real/usr_sbin" || fail "bind /usr/sbin"
for e in "$A/real/usr_sbin"/*; do
  n=${e##*/}
  [ -e "$A/usr/sbin/$n" ] && continue
  if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$A/usr/sbin/$n"; else ln -s "$e" "$A/usr/sbin/$n"; fi
done
shadow /usr "$A/usr" usr
shadow /etc "$A/etc" etc 'enclosure_*'
# Terminals keep their usual names (/dev/pts/N) inside.
mkdir -p "$A/dev/pts" "$A/dev/shm"
ln -sfn pts/ptmx "$A/dev/ptmx"
shadow /dev "$A/dev" dev '@(sd*|nvme*|hd*|vd*|sg*|bsg|disk)'
mount --bind "$A/real/dev/pts" /dev/pts || fail "mount /dev/pts"
mount --bind "$A/real/dev/shm" /dev/shm || fail "mount /dev/shm"
shadow /mnt "$A/mnt" mnt
mkdir -p "$A/sys/devices" "$A/sys/class"
mkdir -p "$A/real/sys_devices" "$A/real/sys_class"
mount --bind /sys/devices "$A/real/sys_devices" || fail "bind /sys/devices"
mount --bind /sys/class "$A/real/sys_class" || fail "bind /sys/class"
for e in "$A/real/sys_devices"/*; do
  n=${e##*/}; [[ "$n" == pci* ]] && continue
  [ -e "$A/sys/devices/$n" ] || ln -s "$e" "$A/sys/devices/$n"
done
for e in "$A/real/sys_class"/*; do
  n=${e##*/}; [ "$n" = block ] && continue
  [ -e "$A/sys/class/$n" ] || ln -s "$e" "$A/sys/class/$n"
done
mount --bind "$A/sys/devices" /sys/devices || fail "mount /sys/devices"
mount --bind "$A/sys/class" /sys/class || fail "mount /sys/class"
mount --bind "$A/sys/block" /sys/block || fail "mount /sys/block"
mount --bind "$A/boot_id" /proc/sys/kernel/random/boot_id || fail "mount boot_id"
mount --bind "$A/lock" "$(readlink -f /var/lock)" || fail "mount /var/lock"
command -v ip >/dev/null && ip link set lo up 2>/dev/null

touch "$A/ns/ready"
trap '' TERM INT HUP
while :; do
  sleep 3600 &
  wait $!
done
EOF
  shopt -s extglob
  unshare -m -n -p -f --mount-proc --propagation private bash -O extglob "$A/ns/init.sh" "$A" </dev/null 2>"$A/ns/init.log" &
  _rz_unshare_pid=$!
  local i
  for ((i = 0; i < 200; i++)); do
    [ -f "$A/ns/ready" ] && break
    kill -0 "$_rz_unshare_pid" 2>/dev/null || {
      wait "$_rz_unshare_pid"
      local rc=$?
      _rz_unshare_pid=""
      [ -f "$A/ns/init.log" ] && cat "$A/ns/init.log" >&2
      [ -d "$A" ] || echo "the staging directory $A vanished" >&2
      appliance_fail "the appliance namespace did not start (status $rc)"
    }
    sleep 0.05
  done
  [ -f "$A/ns/ready" ] || appliance_fail "the appliance namespace did not become ready"
  RZ_HOLDER=$(cat "/proc/$_rz_unshare_pid/task/$_rz_unshare_pid/children" 2>/dev/null | awk '{print $1}')
  [ -n "$RZ_HOLDER" ] || RZ_HOLDER=$(ps -o pid= --ppid "$_rz_unshare_pid" | awk 'NR == 1 {print $1}')
  [ -n "$RZ_HOLDER" ] || appliance_fail "cannot find the appliance's init process"
}

# Starts our FUSE disk over $RZ_APPL/data/DEV.img and attaches a read-only
# loop device with direct I/O to its file, so every read of /dev/DEV reaches
# the file system and its delays and errors are what the caller sees. Sets
# _rz_fuse_loop to the loop device. Skips the test where that cannot work.
_rz_fuse_attach() {
  local dev=$1 A=$RZ_APPL
  [ -n "${RZ_FUSEDISK:-}" ] && [ -x "$RZ_FUSEDISK" ] ||
    appliance_skip "the FUSE disk is not built (RZ_FUSEDISK; needs libfuse3-dev)"
  [ -c /dev/fuse ] || modprobe fuse 2>/dev/null
  [ -c /dev/fuse ] || appliance_skip "no /dev/fuse"
  local m=$A/fuse/$dev img=$A/data/$dev.img
  mkdir -p "$m"
  : >"$A/data/$dev.rules"
  : >"$A/data/$dev.fuselog"
  "$RZ_FUSEDISK" "$m" --backing "$img" --rules "$A/data/$dev.rules" \
    --log "$A/data/$dev.fuselog" --stats "$A/data/$dev.fusestats" \
    </dev/null >"$A/data/$dev.fuseerr" 2>&1 &
  echo $! >"$A/data/$dev.fusepid"
  _rz_fuse_devs+=("$dev")
  local i size
  size=$(stat -c %s "$img")
  for ((i = 0; i < 200; i++)); do
    [ "$(stat -c %s "$m/disk" 2>/dev/null)" = "$size" ] && break
    kill -0 "$(cat "$A/data/$dev.fusepid")" 2>/dev/null || {
      cat "$A/data/$dev.fuseerr" >&2
      appliance_fail "the FUSE disk of $dev did not start"
    }
    sleep 0.05
  done
  [ "$(stat -c %s "$m/disk" 2>/dev/null)" = "$size" ] || appliance_fail "the FUSE disk of $dev did not mount"
  _rz_fuse_loop=$(losetup --direct-io=on -r -f --show "$m/disk") || appliance_fail "losetup over the FUSE disk"
  if [ "$(cat "/sys/block/${_rz_fuse_loop#/dev/}/loop/dio" 2>/dev/null)" != 1 ]; then
    losetup -d "$_rz_fuse_loop"
    appliance_skip "this kernel gives no direct I/O to a loop device over FUSE"
  fi
  # Where udev runs, its probe of the new device reads it: let that pass
  # before the test sets faults, and keep it out of the log.
  if [ -d /run/udev ] && command -v udevadm >/dev/null 2>&1; then
    udevadm settle --timeout=5 2>/dev/null
    : >"$A/data/$dev.fuselog"
  fi
}

# First step of the teardown: no rule may hold a read any longer.
_rz_fuse_release() {
  local dev
  for dev in "${_rz_fuse_devs[@]}"; do
    : >"$RZ_APPL/data/$dev.rules.tmp" && mv "$RZ_APPL/data/$dev.rules.tmp" "$RZ_APPL/data/$dev.rules"
  done
}

# Last step, after the loop devices are detached: unmounts each FUSE disk
# (waiting for the loop device to let go of it) and reaps its process. One
# that stays busy is cut off: killing the process fails its open requests.
_rz_fuse_end() {
  local dev A=$RZ_APPL m pid i
  for dev in "${_rz_fuse_devs[@]}"; do
    m=$A/fuse/$dev
    pid=$(cat "$A/data/$dev.fusepid" 2>/dev/null)
    for ((i = 0; i < 100; i++)); do
      mountpoint -q "$m" || break
      umount "$m" 2>/dev/null && break
      sleep 0.05
    done
    if mountpoint -q "$m"; then
      echo "appliance: the FUSE disk of $dev stayed busy; cutting it off" >&2
      [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null
      umount -l "$m" 2>/dev/null
    fi
    if [ -n "$pid" ]; then
      for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  _rz_fuse_devs=()
}
