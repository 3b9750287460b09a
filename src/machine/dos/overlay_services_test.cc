/*
 * Tests LoadOverlayImage on a bare Memory with MZ files built by hand, then the INT 21h wiring
 * through Machine::int86x. There, a Dos arena holds a block of 10h paragraphs at kLoadSeg, and the
 * reader looks the path up in a map.
 */
#include "machine/dos/overlay_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "machine/dos/dos.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

constexpr uint16_t kLoadSeg = 0x2000;

// An MZ file: 4-paragraph header, relocation table at 1Ch, then the module.
std::vector<uint8_t> MzFile(const std::vector<uint8_t>& module,
                            const std::vector<std::pair<uint16_t, uint16_t>>& relocs) {
  constexpr uint16_t headerParagraphs = 4;
  // The relocation table starts at 1Ch inside this 64-byte header, leaving room for nine entries
  // before the module.
  std::vector<uint8_t> file(headerParagraphs * 16u, 0);
  auto put = [&](size_t at, uint16_t v) {
    file[at] = uint8_t(v);
    file[at + 1] = uint8_t(v >> 8);
  };
  const uint32_t size = uint32_t(file.size() + module.size());
  file[0] = 'M';
  file[1] = 'Z';
  // For a 10-byte module the file is 74 bytes: lastPageBytes 74 and one page, so fileBytes gives
  // 74 back.
  put(0x02, uint16_t(size % 512));
  put(0x04, uint16_t((size + 511) / 512));
  put(0x06, uint16_t(relocs.size()));
  put(0x08, headerParagraphs);
  put(0x18, 0x1C);
  for (size_t i = 0; i < relocs.size(); ++i) {
    put(0x1C + 4 * i, relocs[i].first);
    put(0x1E + 4 * i, relocs[i].second);
  }
  file.insert(file.end(), module.begin(), module.end());
  return file;
}

class LoadOverlayImageTest : public ::testing::Test {
 protected:
  uint16_t word(uint16_t off) const { return memory.rd16(Memory::Linear(kLoadSeg, off)); }
  Memory memory;
};

TEST_F(LoadOverlayImageTest, MzModuleIsCopiedAndEveryListedWordRelocated) {
  // Two far pointers: segment words 0 and 5, then a word left alone.
  const std::vector<uint8_t> module = {0x11, 0x22, 0x00, 0x00, 0x33, 0x44, 0x05, 0x00, 0xAA, 0xBB};
  // Each pair is offset then segment; with segment 0 the targets are the words at offsets 2 and 6.
  const auto plain = MzFile(module, {{2, 0}, {6, 0}});
  ASSERT_EQ(LoadOverlayImage(plain, memory, kLoadSeg, 0x1234, 0x1000), DosError::kNone);
  EXPECT_EQ(word(0), 0x2211);
  EXPECT_EQ(word(2), 0x1234);
  EXPECT_EQ(word(4), 0x4433);
  // The word at offset 6 held 5, and relocation adds the factor to it.
  EXPECT_EQ(word(6), 0x1234 + 5);
  EXPECT_EQ(word(8), 0xBBAA);
}

TEST_F(LoadOverlayImageTest, RelocationEntryCountsItsSegmentInParagraphs) {
  std::vector<uint8_t> module(0x24, 0);
  module[0x22] = 1;
  // Offset 2 in segment 2 lands at 22h, whose word 1 becomes 1 + 100h.
  ASSERT_EQ(LoadOverlayImage(MzFile(module, {{0x02, 0x0002}}), memory, kLoadSeg, 0x0100, 0x1000), DosError::kNone);
  EXPECT_EQ(word(0x22), 0x0101);
}

TEST_F(LoadOverlayImageTest, OtherFilesAreCopiedAsTheyAre) {
  const std::vector<uint8_t> file = {'Z', 'Q', 1, 2, 3};
  // 'Z','Q' is neither signature, so the bytes land as they are, read back as the little-endian
  // word 515Ah.
  ASSERT_EQ(LoadOverlayImage(file, memory, kLoadSeg, 0x1234, 0x10), DosError::kNone);
  EXPECT_EQ(word(0), 0x515A);
  EXPECT_EQ(memory.rd8(Memory::Linear(kLoadSeg, 4)), 3);
}

TEST_F(LoadOverlayImageTest, RefusesWhatWouldReachBeyondTheBlockAndWritesNothing) {
  // Had any case copied anything, word 0 would read 5A5Ah instead of 0.
  const std::vector<uint8_t> module(0x20, 0x5A);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    uint32_t blockBytes;
    DosError expected;
  } cases[] = {
      {"MZ module larger than the block", MzFile(module, {}), 0x1F, DosError::kInsufficientMemory},
      {"plain file larger than the block", module, 0x1F, DosError::kInsufficientMemory},
      {"relocation beyond the block", MzFile(module, {{0x1F, 0}}), 0x20, DosError::kInvalidFormat},
      {"header longer than the file", [&] {
         auto f = MzFile(module, {});
         f[8] = 0x40;  // 64 header paragraphs in a file of 6
         return f;
       }(), 0x1000, DosError::kInvalidFormat},
      {"relocation table beyond the file", [&] {
         auto f = MzFile(module, {});
         f[6] = 0x40;  // 64 entries that the file does not hold
         return f;
       }(), 0x1000, DosError::kInvalidFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadOverlayImage(c.file, memory, kLoadSeg, 0x1234, c.blockBytes), c.expected);
    EXPECT_EQ(word(0), 0);
  }
}

TEST_F(LoadOverlayImageTest, ModuleEndsWhereTheHeaderSaysEvenWhenTheFileGoesOn) {
  auto file = MzFile({1, 2, 3, 4}, {});
  file.insert(file.end(), {9, 9, 9, 9});  // appended data, not part of the module
  // Only a 4-byte block is given, which fits because the module ends at the header's 68 bytes and
  // not at the file's 72.
  ASSERT_EQ(LoadOverlayImage(file, memory, kLoadSeg, 0, 4), DosError::kNone);
  EXPECT_EQ(memory.rd8(Memory::Linear(kLoadSeg, 3)), 4);
}

class OverlayServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reader takes the NUL-terminated string at the path pointer as the map key.
    InstallLoadOverlay(dos, [this](FarPtr path, std::vector<uint8_t>& bytes) {
      std::string name;
      for (uint32_t at = Memory::Linear(path); machine.memory().rd8(at) != 0; ++at) {
        name.push_back(char(machine.memory().rd8(at)));
      }
      const auto it = files.find(name);
      if (it == files.end()) return DosError::kFileNotFound;
      bytes = it->second;
      return DosError::kNone;
    });
    // A block of 10h paragraphs at the load segment.
    ASSERT_TRUE(dos.arena().placeNextBlockAt(kLoadSeg));
    uint16_t segment = 0;
    // Owner 100h; the arena is told to place the block at kLoadSeg, which the next assertion
    // confirms.
    ASSERT_EQ(dos.arena().allocate(0x10, 0x0100, segment), DosError::kNone);
    ASSERT_EQ(segment, kLoadSeg);
  }
  // The path goes to 3000:0 and the parameter block to 3000:100, with relocation factor 0777h.
  Regs loadOverlay(const char* path, uint16_t loadSeg) {
    machine.memory().write(Memory::Linear(0x3000, 0), path, uint32_t(std::strlen(path) + 1));
    machine.memory().wr16(Memory::Linear(0x3000, 0x100), loadSeg);
    machine.memory().wr16(Memory::Linear(0x3000, 0x102), 0x0777);
    Regs regs;
    regs.ax = 0x4B03;
    regs.ds = 0x3000;
    regs.dx = 0;
    regs.es = 0x3000;
    regs.bx = 0x100;
    machine.int86x(0x21, regs);
    return regs;
  }
  Machine machine;
  Dos dos{machine, HostStreams{}};
  std::map<std::string, std::vector<uint8_t>> files;
};

TEST_F(OverlayServicesTest, SetAndGetVector) {
  Regs regs;
  regs.ax = 0x2513;
  regs.ds = 0x1234;
  regs.dx = 0x5678;
  machine.int86x(0x21, regs);
  EXPECT_EQ(machine.vector(0x13), (FarPtr{0x5678, 0x1234}));
  regs = Regs{};
  regs.ax = 0x3513;
  machine.int86x(0x21, regs);
  EXPECT_EQ(regs.es, 0x1234);
  EXPECT_EQ(regs.bx, 0x5678);
}

TEST_F(OverlayServicesTest, LoadOverlayReadsTheFileIntoTheBlockWithTheGivenFactor) {
  // 100h module bytes equal the block's 10h paragraphs, so an exact fit is accepted.
  files["A:\\X.OVL"] = MzFile(std::vector<uint8_t>(0x100, 0), {{2, 0}});  // fills the block
  Regs regs = loadOverlay("A:\\X.OVL", kLoadSeg);
  EXPECT_FALSE(regs.carry());
  // The word at offset 2 was 0, so it now holds the factor alone.
  EXPECT_EQ(machine.memory().rd16(Memory::Linear(kLoadSeg, 2)), 0x0777);
}

TEST_F(OverlayServicesTest, LoadOverlayReportsTheFileErrorAndTheBlockThatIsTooSmall) {
  Regs regs = loadOverlay("A:\\MISSING.OVL", kLoadSeg);
  EXPECT_TRUE(regs.carry());
  // A failed service sets carry and leaves the DOS error code in AX.
  EXPECT_EQ(regs.ax, uint16_t(DosError::kFileNotFound));

  files["A:\\X.OVL"] = MzFile({0, 0, 0, 0}, {});
  // The file reads fine here, so the refusal comes from the room measured at this segment.
  regs = loadOverlay("A:\\X.OVL", kLoadSeg + 0x10);  // free memory, no block
  EXPECT_TRUE(regs.carry());
  EXPECT_EQ(regs.ax, uint16_t(DosError::kInsufficientMemory));
}

TEST_F(OverlayServicesTest, OtherExecSubfunctionsAreRefused) {
  Regs regs;
  // Subfunction 00h in AL is refused before anything is read.
  regs.ax = 0x4B00;
  machine.int86x(0x21, regs);
  EXPECT_TRUE(regs.carry());
  EXPECT_EQ(regs.ax, uint16_t(DosError::kInvalidFunction));
}

}  // namespace
}  // namespace hv::machine
