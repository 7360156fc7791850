#!/bin/bash
# rezuridovi flags: the appliance's disk error flags and device ids, matched to
# the disks present, as one JSON line; exit 0 whatever the conf file holds.
source "$(dirname "$0")/lib.sh"
appliance_begin

appliance_disk sda --serial ZA1AAA --wwn 5000c500a1b2c3d4 --slot 1
appliance_disk sdb --serial WD-WX11 --wwn 50014ee2b1c2d3e4 --slot 2
appliance_disk nvme0n1 --serial S4EWNX0 --wwn 0025385b71b04c1e

# The platform's own lines, CRLF and LF mixed, with WWNs in the forms it
# writes: bare upper-case hex, a 0x prefix, a serial, a disk that is gone,
# and a key that needs escaping.
printf '%s' $'[Global]\r\nVersion = 5.1\r\n\r\n[Storage]\r\n'\
$'pd_dev_wwn_5000C500A1B2C3D4 = 3\r\n'\
$'  pd_err_wwn_5000C500A1B2C3D4 = 1 \r\n'\
$'pd_err_wwn_0x50014EE2B1C2D3E4 = 2\n'\
$'; pd_err_wwn_COMMENTED = 1\n'\
$'pd_err_wwn_s4ewnx0 = 1\n'\
$'pd_dev_wwn_eui.0025385B71B04C1E = 12\n'\
$'pd_err_wwn_5000CCA0DEADBEEF = 4\n'\
$'pd_err_wwn_odd"one\\ = x"y\n'\
$'pd_dev_wwn_5000CCA0DEADBEEF = 7' | appliance_write /mnt/HDA_ROOT/.conf

out=$(appliance_rz flags); rc=$?
check "flags exit" 0 "$rc"
check "flags answer on the default conf file" \
'{"conf":"/mnt/HDA_ROOT/.conf","readable":true,"flags":['\
'{"wwn":"5000C500A1B2C3D4","key":"pd_err_wwn_5000C500A1B2C3D4","value":"1","dev_id":"3","serial":"ZA1AAA","dev":"sda"},'\
'{"wwn":"0x50014EE2B1C2D3E4","key":"pd_err_wwn_0x50014EE2B1C2D3E4","value":"2","dev_id":null,"serial":"WD-WX11","dev":"sdb"},'\
'{"wwn":"s4ewnx0","key":"pd_err_wwn_s4ewnx0","value":"1","dev_id":null,"serial":"S4EWNX0","dev":"nvme0n1"},'\
'{"wwn":"5000CCA0DEADBEEF","key":"pd_err_wwn_5000CCA0DEADBEEF","value":"4","dev_id":"7","serial":null,"dev":null},'\
'{"wwn":"odd\"one\\","key":"pd_err_wwn_odd\"one\\","value":"x\"y","dev_id":null,"serial":null,"dev":null}'\
'],"devmap":['\
'{"wwn":"5000C500A1B2C3D4","dev_id":"3","serial":"ZA1AAA","dev":"sda"},'\
'{"wwn":"eui.0025385B71B04C1E","dev_id":"12","serial":"S4EWNX0","dev":"nvme0n1"},'\
'{"wwn":"5000CCA0DEADBEEF","dev_id":"7","serial":null,"dev":null}'\
']}' "$out"
check "the answer is one line" 1 "$(appliance_rz flags | wc -l)"

# Another file by --conf; no flags at all.
printf 'pd_dev_wwn_5000C500A1B2C3D4 = 3\n' | appliance_write /mnt/HDA_ROOT/other.conf
check "a file without flags" \
  '{"conf":"/mnt/HDA_ROOT/other.conf","readable":true,"flags":[],"devmap":[{"wwn":"5000C500A1B2C3D4","dev_id":"3","serial":"ZA1AAA","dev":"sda"}]}' \
  "$(appliance_rz flags --conf /mnt/HDA_ROOT/other.conf)"

# Files that cannot be read: missing, a directory, over 1 MiB.
mkdir -p "$(appliance_path /mnt/HDA_ROOT/dir.conf)"
head -c 1048577 /dev/zero | tr '\0' '#' | appliance_write /mnt/HDA_ROOT/big.conf
for conf in /mnt/HDA_ROOT/missing.conf /mnt/HDA_ROOT/dir.conf /mnt/HDA_ROOT/big.conf; do
  out=$(appliance_rz flags --conf "$conf"); rc=$?
  check "unreadable $conf" "{\"conf\":\"$conf\",\"readable\":false,\"flags\":[],\"devmap\":[]}/0" "$out/$rc"
done

# Exactly 1 MiB is still read.
{ printf 'pd_err_wwn_LIMIT = 1\n'; head -c $((1048576 - 21)) /dev/zero | tr '\0' '#'; } |
  appliance_write /mnt/HDA_ROOT/limit.conf
check_match "a file of exactly 1 MiB" '"readable":true,"flags":\[\{"wwn":"LIMIT"' \
  "$(appliance_rz flags --conf /mnt/HDA_ROOT/limit.conf)"

# flags reads only: the file, its backups and the database stay as they were.
before=$(md5sum <"$(appliance_path /mnt/HDA_ROOT/.conf)")
appliance_rz flags >/dev/null
check "conf file untouched" "$before" "$(md5sum <"$(appliance_path /mnt/HDA_ROOT/.conf)")"
check "no database made" "no" "$([ -e "$(appliance_db)" ] && echo yes || echo no)"
