// The console dialogue: the one output routine, Y/N questions, key waits and
// the diskette prompts, all through DOS standard output and the BIOS keyboard.
#pragma once

#include <cstdint>

namespace hv {

constexpr uint16_t kKeyEsc = 0x011B;

void PrintMessage(const char* text);
void PrintPair(const char* first, const char* second);
// 1 Yes, 0 No, -1 Esc.
int AskYesNo(const char* first, const char* second);
uint16_t WaitKey();
// 1 go on, -1 Esc.
int PromptProductDiskette();
int PromptBootDiskette();
bool TargetIsFloppy();
bool TargetIsProgramDiskette();
// Empties the redirected-output buffer; done before every wait for a key, at
// the end and before the host reports a failure of its own.
void FlushConsole();
// Forgets how standard output was found (a new run asks DOS again).
void ResetConsole();

}  // namespace hv
