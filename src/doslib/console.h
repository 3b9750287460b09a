// The console dialogue: the one output routine, Y/N questions and key waits,
// through DOS standard output and the BIOS keyboard.
#pragma once

#include <cstdint>

namespace hv {

constexpr uint16_t kKeyEsc = 0x011B;

// The run's switches the dialogue obeys, read where the run keeps them:
// quiet prints nothing and answers every question Yes, answerYes answers
// questions Yes without a key.
struct ConsoleSwitches {
  const bool* quiet;
  const bool* answerYes;
};

void PrintMessage(const char* text);
void PrintPair(const char* first, const char* second);
// 1 Yes, 0 No, -1 Esc.
int AskYesNo(const char* first, const char* second);
uint16_t WaitKey();
// Empties the redirected-output buffer; done before every wait for a key, at
// the end and before the host reports a failure of its own.
void FlushConsole();
// Forgets how standard output was found (a new run asks DOS again) and
// follows the switches of the new run.
void ResetConsole(ConsoleSwitches switches);

}  // namespace hv
