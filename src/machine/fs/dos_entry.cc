/*
 * Converts between time_t and the DOS date and time words in the process's local time zone. Years
 * outside what the date word holds clamp to its first or last day, and seconds go in two-second
 * steps.
 */
#include "machine/fs/dos_entry.h"

namespace hv::machine {

DosStamp ToDosStamp(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  if (local.tm_year < 80) return DosStamp{0, (0 << 9) | (1 << 5) | 1};
  if (local.tm_year > 207) return DosStamp{(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  DosStamp stamp;
  // tm_sec / 2 drops odd seconds: 31 is stored as 15 and read back as 30.
  stamp.time = uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  stamp.date = uint16_t(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  return stamp;
}

time_t FromDosStamp(DosStamp stamp) {
  tm local{};
  local.tm_year = 80 + (stamp.date >> 9);
  local.tm_mon = ((stamp.date >> 5) & 0x0F) - 1;
  local.tm_mday = stamp.date & 0x1F;
  local.tm_hour = stamp.time >> 11;
  local.tm_min = (stamp.time >> 5) & 0x3F;
  local.tm_sec = (stamp.time & 0x1F) * 2;
  local.tm_isdst = -1;
  return mktime(&local);
}

}  // namespace hv::machine
