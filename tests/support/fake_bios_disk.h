// A BIOS INT 13h for tests: one hard disk in memory with a CHS geometry,
// functions 02h, 08h, 41h and 42h (the last two can be switched off); every
// other function, and every other drive, is refused with status 01h. Each
// call leaves its status at 0040:0074, as the BIOS does.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "machine/machine.h"

namespace hv::test {

class FakeBiosDisk {
 public:
  FakeBiosDisk(machine::Machine& machine, uint8_t drive, uint16_t cylinders, uint8_t heads, uint8_t sectors);

  // The byte of sector lba at offset i, as the disk holds it.
  static uint8_t Pattern(uint32_t lba, uint16_t i) { return uint8_t(lba * 7 + i + (lba >> 8)); }
  uint32_t sectorCount() const { return uint32_t(cylinders_) * heads_ * sectors_; }

  bool extendedReads = true;
  // Called first for every request; returns true when it served it. How a
  // test puts a disk service in front of the BIOS.
  std::function<bool(Regs&)> before;
  std::vector<uint8_t> functionsSeen;

 private:
  void serve(Regs& regs);
  bool readSectors(uint32_t lba, uint32_t count, FarPtr buffer);
  bool chsToLba(const Regs& regs, uint32_t& lba) const;

  machine::Machine& machine_;
  uint8_t drive_;
  uint16_t cylinders_;
  uint8_t heads_, sectors_;
};

}  // namespace hv::test
