// One disk as the front end's picker lists it, built once at start-up from
// the inventory and sysfs. The detail panel falls back on it for what a
// disk's state file does not say.
#pragma once

#include <cstdint>

struct picker_row {
  char serial[80] = {};     // the inventory's serial
  char model[96] = {};      // sysfs model line, trimmed; "" when unreadable
  char device[16] = {};     // kernel block device name
  char size_text[24] = {};  // formatted capacity; "" when unknown
  int32_t in_inventory = 0; // 0 for a row made from a serial the inventory lacks
};
