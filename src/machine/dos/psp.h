// The program segment prefix: the 256 bytes DOS puts in front of a program,
// with the way back to DOS, the handle table and the command tail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hv::machine {

struct PspLayout {
  uint8_t int20[2];  // CD 20: a jump to PSP:0 ends the program
  uint16_t memoryTop;  // first segment above the program's memory
  uint8_t reserved1;
  uint8_t dosCall[5];
  uint32_t terminateVector;  // INT 22h, 23h and 24h as they were at start
  uint32_t breakVector;
  uint32_t criticalErrorVector;
  uint16_t parentPsp;
  uint8_t handles[20];  // job file table: system file numbers, FFh unused
  uint16_t environment;
  uint32_t savedStack;
  uint16_t handleCount;
  uint32_t handleTable;
  uint32_t previousPsp;
  uint8_t reserved2[20];
  uint8_t int21Retf[3];  // CD 21 CB
  uint8_t reserved3[9];
  uint8_t fcb1[16];
  uint8_t fcb2[20];
  uint8_t tailLength;  // bytes of tail before its closing 0Dh
  uint8_t tail[127];   // also the default disk transfer area
} __attribute__((packed));
static_assert(offsetof(PspLayout, int20) == 0x00);
static_assert(offsetof(PspLayout, memoryTop) == 0x02);
static_assert(offsetof(PspLayout, reserved1) == 0x04);
static_assert(offsetof(PspLayout, dosCall) == 0x05);
static_assert(offsetof(PspLayout, terminateVector) == 0x0A);
static_assert(offsetof(PspLayout, breakVector) == 0x0E);
static_assert(offsetof(PspLayout, criticalErrorVector) == 0x12);
static_assert(offsetof(PspLayout, parentPsp) == 0x16);
static_assert(offsetof(PspLayout, handles) == 0x18);
static_assert(offsetof(PspLayout, environment) == 0x2C);
static_assert(offsetof(PspLayout, savedStack) == 0x2E);
static_assert(offsetof(PspLayout, handleCount) == 0x32);
static_assert(offsetof(PspLayout, handleTable) == 0x34);
static_assert(offsetof(PspLayout, previousPsp) == 0x38);
static_assert(offsetof(PspLayout, reserved2) == 0x3C);
static_assert(offsetof(PspLayout, int21Retf) == 0x50);
static_assert(offsetof(PspLayout, reserved3) == 0x53);
static_assert(offsetof(PspLayout, fcb1) == 0x5C);
static_assert(offsetof(PspLayout, fcb2) == 0x6C);
static_assert(offsetof(PspLayout, tailLength) == 0x80);
static_assert(offsetof(PspLayout, tail) == 0x81);
static_assert(sizeof(PspLayout) == 0x100);

constexpr uint16_t kPspParagraphs = sizeof(PspLayout) / 16;
constexpr uint8_t kTerminateVector = 0x22;
constexpr uint8_t kBreakVector = 0x23;
constexpr uint8_t kCriticalErrorVector = 0x24;
// The vectors a PSP keeps, in the order of its fields from terminateVector.
constexpr uint8_t kPspVectors[] = {kTerminateVector, kBreakVector, kCriticalErrorVector};
constexpr uint16_t kMaxTail = 126;  // the closing 0Dh takes the last byte

}  // namespace hv::machine
