/*
 * Serves INT 21h 02h and 09h, copying the character in DL or the '$'-ended string at DS:DX to
 * standard output through Dos::writeStandard.
 */
#include "machine/dos/console_output.h"

#include <string>

#include "machine/dos/dos.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

constexpr uint16_t kStandardOutput = 1;
constexpr char kStringEnd = '$';

// The string at DS:DX up to its '$', within the segment as the CPU sees it.
std::string DollarString(const Memory& memory, FarPtr at) {
  std::string text;
  // The 16-bit offset wraps to 0 within the segment; with no '$' in all 64 KiB the whole segment
  // is returned.
  for (uint32_t i = 0; i < 0x10000; ++i) {
    const char c = char(memory.rd8(FarPtr{uint16_t(at.off + i), at.seg}));
    if (c == kStringEnd) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace

void InstallConsoleOutput(Dos& dos) {
  dos.setService(0x02, [&dos](Regs& regs) {
    const uint8_t c = regs.dl();
    dos.writeStandard(kStandardOutput, &c, 1);
    // 02h returns the written character in AL, 09h returns '$'.
    regs.setAl(c);
    return DosError::kNone;
  });
  dos.setService(0x09, [&dos](Regs& regs) {
    const std::string text = DollarString(dos.machine().memory(), FarPtr{regs.dx, regs.ds});
    dos.writeStandard(kStandardOutput, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    regs.setAl(uint8_t(kStringEnd));
    return DosError::kNone;
  });
}

}  // namespace hv::machine
