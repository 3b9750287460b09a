/*
 * Runs ReadCommandLine on a ProgramMachine whose PSP tail and environment block the tests write
 * directly. One test checks how the tail is split into words; the other checks where argv[0] comes
 * from.
 */
#include "doslib/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/dos/psp.h"
#include "support/program_machine.h"

namespace hv {
namespace {

using machine::Memory;
using machine::PspLayout;
using test::ProgramMachine;

// argv[0] is skipped because it holds the program's own path. The check confirms that argv is null
// after its last word.
std::vector<std::string> Arguments(const CommandLine& line) {
  std::vector<std::string> args;
  for (int i = 1; i < line.argc; ++i) args.push_back(line.argv[i]);
  EXPECT_EQ(line.argv[line.argc], nullptr);
  return args;
}

// Writes the tail's length byte and its bytes into the running program's PSP.
void PutTail(ProgramMachine& pc, uint8_t length, const std::string& bytes) {
  const uint16_t psp = pc.dos().currentPsp();
  Memory& memory = pc.machine().memory();
  memory.wr8(Memory::Linear(psp, offsetof(PspLayout, tailLength)), length);
  memory.write(Memory::Linear(psp, offsetof(PspLayout, tail)), bytes.data(), uint32_t(bytes.size()));
}

TEST(CommandLineTest, TailIsSplitAtBlanksAndTabsAsDosKeepsIt) {
  std::vector<std::string> sixtyThree;
  std::string everyOther;
  // 63 one-character words, each followed by a blank, make exactly 126 bytes, the longest tail
  // ReadTail keeps.
  for (int i = 0; i < 63; ++i) {
    sixtyThree.push_back(std::string(1, char('0' + i)));
    everyOther += sixtyThree.back() + " ";
  }
  // A length byte larger than the text stops at the first 0Dh or NUL. A length of 200 is read only
  // to 126 bytes, so the trailing ZZ is never reached. The NUL case is built with an explicit size
  // so its embedded NUL is kept.
  struct Case {
    const char* what;
    uint8_t length;
    std::string bytes;  // as they lie in the PSP
    std::vector<std::string> words;
  } cases[] = {
      {"empty", 0, "\r", {}},
      {"as typed", 6, " C: /U\r", {"C:", "/U"}},
      {"case kept, items joined", 7, " c:/u/x\r", {"c:/u/x"}},
      {"blanks and tabs", 10, "\tC:\t\t/U  \t\r", {"C:", "/U"}},
      {"only blanks", 3, "   \r", {}},
      {"a 0Dh before the length", 9, " A\rB /X  \r", {"A"}},
      {"a NUL before the length", 9, std::string(" A\0B /X  \r", 10), {"A"}},
      {"the longest tail", 126, everyOther + "\r", sixtyThree},
      {"a length past what DOS holds", 200, everyOther + "ZZ\r", sixtyThree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramMachine pc;
    PutTail(pc, c.length, c.bytes);
    CommandLine line;
    ReadCommandLine(line);
    EXPECT_EQ(Arguments(line), c.words);
  }
}

TEST(CommandLineTest, OwnPathComesFromBehindTheEnvironmentStrings) {
  using namespace std::string_literals;
  // The environment's strings end with an empty string, then a word counts further strings, then
  // the path follows. "\0\1\0" is that empty string and a count of 1. A count of 0 yields an empty
  // path. A 200-byte path is cut to 131, kPathBufferSize less one.
  struct Case {
    const char* what;
    std::string environment;  // "" : the PSP names no environment
    std::string path;
  } cases[] = {
      {"no variables", "\0\1\0A:\\HV\\HVPREP.EXE\0"s, "A:\\HV\\HVPREP.EXE"},
      {"after variables", "PATH=C:\\DOS\0COMSPEC=C:\\COMMAND.COM\0\0\1\0B:HVPREP.EXE\0"s, "B:HVPREP.EXE"},
      {"no strings after them", "PATH=C:\\DOS\0\0\0\0"s, ""},
      {"no environment", "", ""},
      {"a path longer than the buffer", "\0\1\0"s + std::string(200, 'P') + '\0', std::string(131, 'P')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramMachine pc;
    uint16_t environment = 0;
    if (!c.environment.empty()) {
      // The environment gets its own arena block owned by the current PSP, so its bytes lie where
      // the PSP's environment word points.
      ASSERT_EQ(pc.dos().arena().allocate(32, pc.dos().currentPsp(), environment), machine::DosError::kNone);
      pc.machine().memory().write(Memory::Linear(environment, 0), c.environment.data(),
                                  uint32_t(c.environment.size()));
    }
    // The word is written even when it is 0, which makes the PSP name no environment.
    pc.machine().memory().wr16(Memory::Linear(pc.dos().currentPsp(), offsetof(PspLayout, environment)), environment);
    CommandLine line;
    ReadCommandLine(line);
    // argc is at least 1, since ReadCommandLine always stores argv[0], even when it is empty.
    ASSERT_GE(line.argc, 1);
    EXPECT_EQ(std::string(line.argv[0]), c.path);
  }
}

}  // namespace
}  // namespace hv
