# Shared setup of the flag-clear tests: two disks, the platform's conf file
# with their flags, surface-test rows, and a way to run flag-clear and split
# its answer. Source after lib.sh.

CONF=/mnt/HDA_ROOT/.conf
HCONF=""          # the conf file as seen from the host
DEFAULT_LOCK=/var/lock/INI_L21udC9IREFfUk9PVC8uY29uZg==.lck
BACKUP_DIR=/usr/app/vexa/var/platewick/flag-backups
# sda's flag has a device id (hal_event can be asked); sdb's has none.
WWN_A=5000C500A1B2C3D4
WWN_B=50014EE2B1C2D3E4
CONF_TEXT=$'[Storage]\r\npd_dev_wwn_5000C500A1B2C3D4 = 3\r\n  pd_err_wwn_5000C500A1B2C3D4 = 1 \r\npd_err_wwn_50014EE2B1C2D3E4 = 1\r\nother = x\r\nlast = line'
OUT=""
RC=""

# The appliance with the two disks and the platform's conf file.
flags_begin() {
  appliance_begin
  HCONF=$(appliance_path "$CONF")
  appliance_disk sda --serial ZA1AAA --wwn 5000c500a1b2c3d4 --slot 1
  appliance_disk sdb --serial WD-WX11 --wwn 50014ee2b1c2d3e4 --slot 2
  conf_reset
}

# Writes a conf file (default: the platform's) with owner 1234:5678, mode 0640,
# and removes earlier backups: a second run within the same second would find
# its backup name taken.
conf_reset() {
  local path=${1:-$CONF} text=${2:-$CONF_TEXT}
  rm -f "$(appliance_path "$BACKUP_DIR")"/*
  printf '%s' "$text" | appliance_write "$path"
  chown 1234:5678 "$(appliance_path "$path")"
  chmod 0640 "$(appliance_path "$path")"
}

conf_sum() {
  md5sum <"$(appliance_path "${1:-$CONF}")"
}

# probe_row SERIAL WWN STATUS VERDICT|NULL AGE_SECONDS: a finished test's row;
# prints its probe_id.
probe_row() {
  local verdict=$4
  [ "$verdict" = NULL ] || verdict="'$verdict'"
  appliance_sql "INSERT INTO probes(serial,wwn,mode,status,verdict,started_ts,finished_ts,result_json)
    VALUES('$1','$2','quick','$3',$verdict,strftime('%s','now')-($5)-60,strftime('%s','now')-($5),'{}');
    SELECT last_insert_rowid();"
}

# Runs flag-clear with the arguments; sets OUT (its answer) and RC.
clear_run() {
  OUT=$(appliance_rz flag-clear "$@" 2>/dev/null)
  RC=$?
}

# The backup path named in OUT.
answer_backup() {
  printf '%s' "$OUT" | sed -n 's/.*"backup":"\([^"]*\)".*/\1/p'
}

backup_count() {
  find "$(appliance_path "$BACKUP_DIR")" -type f 2>/dev/null | wc -l
}

# The names in /mnt/HDA_ROOT, one line.
hda_names() {
  ls -A "$(appliance_path /mnt/HDA_ROOT)" | sort | tr '\n' ' '
}
