#include "runctl/entry.h"

#include <cstring>

#include "dosapi/dos.h"

namespace hv {
namespace {

void Print(const char* text) {
  const FarPtr buffer = StaticFar(uint16_t(std::strlen(text) + 1));
  PutFarString(buffer, text);
  Regs regs;
  regs.ax = 0x4000;
  regs.bx = 1;
  regs.cx = uint16_t(std::strlen(text));
  regs.ds = buffer.seg;
  regs.dx = buffer.off;
  int86x(0x21, regs);
}

}  // namespace

int HvprepMain(int, char**) {
  Print("\nHVPREP  Halvik Device Driver configuration utility  Version 1.00\nPress any key");
  Regs regs;
  regs.ax = 0x0000;
  int86x(0x16, regs);
  Print("\n");
  return 0;
}

}  // namespace hv
