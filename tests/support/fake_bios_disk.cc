/*
 * Stands in for BIOS INT 13h for one drive. The constructor points vector 13h at serve. Serve
 * records each function number and lets the test's before hook answer first. Otherwise it handles
 * CHS reads, the geometry query, the extensions check and packet reads. Sector contents are never
 * stored: readSectors computes each byte from Pattern.
 */
#include "support/fake_bios_disk.h"

namespace hv::test {
namespace {
// This is linear 0474h, the BIOS data byte at 0040:0074.
constexpr uint32_t kStatusByte = 0x474;
constexpr uint8_t kBadCommand = 0x01;
constexpr uint8_t kSectorNotFound = 0x04;
}  // namespace

FakeBiosDisk::FakeBiosDisk(machine::Machine& machine, uint8_t drive, uint16_t cylinders, uint8_t heads,
                           uint8_t sectors)
    : machine_(machine), drive_(drive), cylinders_(cylinders), heads_(heads), sectors_(sectors) {
  // The handler captures this, so the FakeBiosDisk must outlive any INT 13h the machine still
  // runs.
  machine_.setNative(0x13, [this](Regs& regs) { serve(regs); });
}

bool FakeBiosDisk::readSectors(uint32_t lba, uint32_t count, FarPtr buffer) {
  // A read that reaches past the last sector fails whole, before any byte is written. A count of 0
  // succeeds and writes nothing.
  if (lba + count > sectorCount()) return false;
  auto& memory = machine_.memory();
  for (uint32_t s = 0; s < count; ++s) {
    for (uint16_t i = 0; i < 512; ++i) {
      // Offsets are added to the linear address, so a read past 64 KiB goes on in linear memory.
      memory.wr8(machine::Memory::Linear(buffer) + s * 512 + i, Pattern(lba + s, i));
    }
  }
  return true;
}

bool FakeBiosDisk::chsToLba(const Regs& regs, uint32_t& lba) const {
  // The cylinder's top two bits sit in CL bits 6–7. CH=10h with CL=41h gives cylinder 110h (272)
  // and sector 1.
  const uint16_t cylinder = uint16_t(regs.ch() | ((regs.cl() & 0xC0) << 2));
  const uint8_t sector = regs.cl() & 0x3F;
  if (sector == 0 || sector > sectors_ || regs.dh() >= heads_ || cylinder >= cylinders_) return false;
  // Sectors count from 1. With 16 heads and 63 sectors, C=1, H=2, S=3 gives (16+2)*63+2 = 1136.
  lba = (uint32_t(cylinder) * heads_ + regs.dh()) * sectors_ + sector - 1;
  return true;
}

void FakeBiosDisk::serve(Regs& regs) {
  functionsSeen.push_back(regs.ah());
  // When the hook serves a request, AH, carry and the status byte are left as the hook set them.
  if (before && before(regs)) return;
  uint8_t status = kBadCommand;
  if (regs.dl() == drive_) {
    switch (regs.ah()) {
      case 0x02: {
        uint32_t lba = 0;
        status = chsToLba(regs, lba) && readSectors(lba, regs.al(), FarPtr{regs.bx, regs.es}) ? 0 : kSectorNotFound;
        break;
      }
      case 0x08:
        // Function 08h reports the highest cylinder and head, counted from 0. For 1024 cylinders,
        // 3FFh puts FFh in CH and C0h above the sector count in CL.
        regs.setCh(uint8_t(cylinders_ - 1));
        regs.setCl(uint8_t(sectors_ | (((cylinders_ - 1) >> 8) << 6)));
        regs.setDh(uint8_t(heads_ - 1));
        // DL reports one hard disk.
        regs.setDl(1);
        status = 0;
        break;
      case 0x41:
        // This answers only with the 55AAh signature in BX. CX=1 reports packet access. Otherwise,
        // or with extendedReads off, the status stays 01h.
        if (extendedReads && regs.bx == 0x55AA) {
          regs.bx = 0xAA55;
          regs.cx = 0x0001;
          status = 0;
        }
        break;
      case 0x42:
        if (extendedReads) {
          const auto& memory = machine_.memory();
          const uint32_t packet = machine::Memory::Linear(regs.ds, regs.si);
          // In the packet, the word at 2 is the count, the words at 4 and 6 hold the buffer offset
          // and segment, and the dword at 8 is the low LBA. The high dword at 12 must be 0.
          const FarPtr buffer{memory.rd16(packet + 4), memory.rd16(packet + 6)};
          const bool read = memory.rd32(packet + 12) == 0 &&
                            readSectors(memory.rd32(packet + 8), memory.rd16(packet + 2), buffer);
          status = read ? 0 : kSectorNotFound;
        }
        break;
      default:
        break;
    }
  }
  // Every path that reaches here sets AH, carry and 0040:0074 from the same status.
  regs.setAh(status);
  regs.setCarry(status != 0);
  machine_.memory().wr8(kStatusByte, status);
}

}  // namespace hv::test
