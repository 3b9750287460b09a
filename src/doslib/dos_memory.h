// DOS memory blocks by segment, one kind safe for BIOS disk transfers; the
// upper-casing of texts; the local-drive test.
#pragma once

#include <cstdint>

namespace hv {

constexpr uint16_t kNoBlock = 0xFFFF;

uint16_t AllocBlock(uint16_t paragraphs);
// A block that does not cross a 64 KiB physical boundary.
uint16_t AllocDmaSafeBlock(uint16_t paragraphs);
int16_t FreeBlock(uint16_t segment);
// Letter case as the program folds it everywhere: a to z only.
char UpperCaseLetter(char c);
void UpperCaseInPlace(char* text);
// 1 local, 3 remote or no direct access, otherwise the failure code.
uint16_t CheckDrive(uint8_t driveNumber);

}  // namespace hv
