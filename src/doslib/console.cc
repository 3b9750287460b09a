#include "doslib/console.h"

#include "dosapi/dos.h"
#include "doslib/dos_call.h"

namespace hv {
namespace {

constexpr uint16_t kStandardOutput = 1;
constexpr uint16_t kOutputBufferSize = 512;
constexpr uint16_t kDeviceBit = 0x0080;         // 4400h: a character device
constexpr uint16_t kConsoleOutputBit = 0x0002;  // 4400h: the console's output

constexpr uint16_t kKeyUpperY = 0x1559;
constexpr uint16_t kKeyLowerY = 0x1579;
constexpr uint16_t kKeyUpperN = 0x314E;
constexpr uint16_t kKeyLowerN = 0x316E;

const char kQuestionEnd[] = "? (Y/N)";
const char kYesEcho[] = " Y";
const char kNoEcho[] = " N";

enum class OutputKind { kUnknown, kConsole, kRedirected };

// Both switches off until a run gives its own.
const bool kOff = false;
ConsoleSwitches switches{&kOff, &kOff};

// How standard output was found, and the bytes not yet handed to DOS. The
// buffer lives in the data segment, where DOS can read it.
OutputKind outputKind = OutputKind::kUnknown;
FarPtr outputBuffer;
uint16_t pendingBytes = 0;

OutputKind AskDosAboutStandardOutput() {
  Regs regs;
  regs.ax = 0x4400;
  regs.bx = kStandardOutput;
  const bool console = CallDos(regs, CriticalErrors::kClear) && (regs.dx & kDeviceBit) != 0 &&
                       (regs.dx & kConsoleOutputBit) != 0;
  return console ? OutputKind::kConsole : OutputKind::kRedirected;
}

void PrepareOutput() {
  if (outputKind != OutputKind::kUnknown) return;
  outputKind = AskDosAboutStandardOutput();
  outputBuffer = StaticFar(kOutputBufferSize);
}

void AppendToBuffer(const char* text) {
  for (; *text != '\0'; ++text) {
    if (pendingBytes == kOutputBufferSize) FlushConsole();
    pokeb(FarAdd(outputBuffer, pendingBytes++), uint8_t(*text));
  }
}

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

bool Quiet() { return *switches.quiet; }

}  // namespace

void PrintMessage(const char* text) {
  if (Quiet()) return;
  PrepareOutput();
  AppendToBuffer(text);
  // On the console every text is on the screen before the next key is read.
  if (outputKind == OutputKind::kConsole) FlushConsole();
}

void FlushConsole() {
  if (pendingBytes == 0) return;
  Regs regs;
  regs.ax = 0x4000;
  regs.bx = kStandardOutput;
  regs.cx = pendingBytes;
  regs.ds = outputBuffer.seg;
  regs.dx = outputBuffer.off;
  CallDos(regs, CriticalErrors::kClear);
  pendingBytes = 0;  // output errors are not reported
}

void ResetConsole(ConsoleSwitches runSwitches) {
  switches = runSwitches;
  outputKind = OutputKind::kUnknown;
  outputBuffer = FarPtr{};
  pendingBytes = 0;
}

void PrintPair(const char* first, const char* second) {
  if (!IsEmpty(first)) PrintMessage(first);
  if (!IsEmpty(second)) PrintMessage(second);
}

int AskYesNo(const char* first, const char* second) {
  PrintPair(first, second);
  PrintMessage(kQuestionEnd);
  if (*switches.answerYes || Quiet()) {
    PrintMessage(kYesEcho);
    return 1;
  }
  for (;;) {
    const uint16_t key = WaitKey();
    if (key == kKeyEsc) return -1;
    if (key == kKeyUpperY || key == kKeyLowerY) {
      PrintMessage(kYesEcho);
      return 1;
    }
    if (key == kKeyUpperN || key == kKeyLowerN) {
      PrintMessage(kNoEcho);
      return 0;
    }
  }
}

uint16_t WaitKey() {
  FlushConsole();  // redirected output too is out before the program waits, or a wait looks like a hang
  Regs regs;
  do {
    regs = Regs{};
    regs.ax = 0x0100;
    int86x(0x16, regs);
  } while ((regs.flags & kZeroFlag) != 0);
  regs = Regs{};
  regs.ax = 0x0000;
  int86x(0x16, regs);
  return regs.ax;
}

}  // namespace hv
