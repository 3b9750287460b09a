#include "doslib/dos_memory.h"

#include "dosapi/dos.h"
#include "doslib/critical_error.h"
#include "doslib/dos_call.h"

namespace hv {
namespace {

constexpr uint16_t kPageParagraphs = 0x1000;  // 64 KiB
constexpr int kHeldBlockCapacity = 7;
constexpr uint16_t kRemoteOrNoDirectIo = 0x1200;  // 4409h attribute bits 12 and 9

bool ResizeBlock(uint16_t segment, uint16_t paragraphs) {
  Regs regs;
  regs.ax = 0x4A00;
  regs.es = segment;
  regs.bx = paragraphs;
  return CallDos(regs, CriticalErrors::kClear);
}

// A block that ends in the next 64 KiB page would cross the boundary.
bool FitsInItsPage(uint16_t segment, uint16_t paragraphs) {
  const uint16_t intoPage = segment % kPageParagraphs;
  return intoPage == 0 || paragraphs <= kPageParagraphs - 1 - intoPage;
}

}  // namespace

uint16_t AllocBlock(uint16_t paragraphs) {
  Regs regs;
  regs.ax = 0x4800;
  regs.bx = paragraphs;
  return CallDos(regs, CriticalErrors::kClear) ? regs.ax : kNoBlock;
}

uint16_t AllocDmaSafeBlock(uint16_t paragraphs) {
  // Blocks that crossed a boundary, shrunk to end below it and held until the
  // end, so that DOS carves the next block from the page above.
  uint16_t heldBlocks[kHeldBlockCapacity];
  int heldCount = 0;
  uint16_t result = kNoBlock;
  while (heldCount < kHeldBlockCapacity) {
    const uint16_t segment = AllocBlock(paragraphs);
    if (segment == kNoBlock) break;
    if (FitsInItsPage(segment, paragraphs)) {
      result = segment;
      break;
    }
    const uint16_t belowBoundary = uint16_t(kPageParagraphs - 1 - segment % kPageParagraphs);
    if (!ResizeBlock(segment, belowBoundary)) break;  // kept; DOS frees it at exit
    heldBlocks[heldCount++] = segment;
  }
  for (int i = 0; i < heldCount; ++i) FreeBlock(heldBlocks[i]);
  return result;
}

int16_t FreeBlock(uint16_t segment) {
  Regs regs;
  regs.ax = 0x4900;
  regs.es = segment;
  return CallDos(regs, CriticalErrors::kClear) ? 0 : -1;
}

char UpperCaseLetter(char c) { return (c >= 'a' && c <= 'z') ? char(c & 0x5F) : c; }

void UpperCaseInPlace(char* text) {
  for (; *text != '\0'; ++text) *text = UpperCaseLetter(*text);
}

uint16_t CheckDrive(uint8_t driveNumber) {
  Regs regs;
  regs.ax = 0x4409;
  regs.bx = uint16_t(driveNumber & 0x1F);
  if (!CallDos(regs, CriticalErrors::kArm)) return NonzeroFailureCode(regs.ax);
  return (regs.dx & kRemoteOrNoDirectIo) != 0 ? 3 : 1;
}

}  // namespace hv
