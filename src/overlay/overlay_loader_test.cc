/*
 * Tests LoadOverlay, UnloadOverlay and the disk-service state calls on an emulated machine whose
 * drive A: is a fresh host directory. Each case starts from startCase, which makes the largest
 * free block begin at kArenaBase and forgets every earlier load. The DOS Load Overlay hook records
 * each path the loader asks for, so tests can count loads. Cases use either the built product
 * overlay or an assembled probe overlay. The probe's level byte is patched per case, and the probe
 * logs its entry calls as text inside its own block.
 */
#include "overlay/overlay_loader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "dosapi/dos.h"
#include "config/detection.h"
#include "machine/bios/disk.h"
#include "machine/dos/dos.h"
#include "machine/dos/file_services.h"
#include "machine/dos/mcb.h"
#include "machine/dos/overlay_services.h"
#include "machine/machine.h"
#include "overlay/overlay_header.h"
#include "support/fake_bios_disk.h"
#include "support/guest_code.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using machine::DosError;
using machine::Memory;

// Segment of the block the loader takes. Its MCB sits one paragraph below it, and the probe's call
// log is at offset 40h of it.
constexpr uint16_t kArenaBase = 0x2000;
// Marks a failure case that takes no memory away before the load.
constexpr uint16_t kAllFree = 0xFFFF;
constexpr uint16_t kProbeLevelAt = 0x40 + 0x27;  // file offset of the probe's level byte
// The BIOS data area's last hard-disk status byte, 0040:0074.
constexpr FarPtr kDiskStatus{0x0074, 0x0040};

// An unreadable or missing build file gives an empty vector, not an error.
std::vector<uint8_t> ProductOverlay() {
  std::ifstream in(std::string(HVPREP_BUILD_PRODUCT_DIR) + "/TROVA.OVL", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One assembled probe serves every level: only the level byte differs between cases.
std::vector<uint8_t> ProbeOverlay(uint8_t level) {
  auto bytes = test::AssembledGuest("probe_overlay");
  bytes[kProbeLevelAt] = level;
  return bytes;
}

class OverlayLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.setDataSegment(0x1000);
    machine.setGuestStack(FarPtr{0xF000, 0x1000});  // the program's stack, in its data segment
    // The process id in the name keeps concurrent test processes out of each other's drive A:.
    root = fs::path(::testing::TempDir()) / ("hv_overlay_loader_" + std::to_string(::getpid()));
    fs::create_directories(root);
    dos.addDrive('A', machine::Drive::Kind::kLocal, {root.string()});
    dos.setCurrentDrive('A');
    // DOS's own Load Overlay, watched: which paths the loader asks for.
    machine::InstallLoadOverlay(dos, [this](FarPtr path, std::vector<uint8_t>& bytes) {
      // The path is recorded before the read, so a load that fails still counts in pathsLoaded.
      pathsLoaded.push_back(TextAt(path, 128));
      return fileServices.readWholeFile(path, bytes);
    });
    BindPc(&machine);
    startCase();
  }
  // Each case of a table starts from a program that has just started.
  void startCase() {
    // The largest free block, the one the loader takes, starts at kArenaBase.
    dos.arena().reset();
    ASSERT_TRUE(dos.arena().placeNextBlockAt(kArenaBase));
    // Taken after the block is placed; nothingAllocated compares against this figure.
    freeParagraphs = dos.arena().largestFree().value();
    // Both resets are needed per case, because the loader keeps its state and far data from one
    // load to the next.
    ResetStaticFar();
    ResetOverlayLoader();
    // Empties drive A: so a file put in one table case is absent from the next.
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    pathsLoaded.clear();
    // A non-null default in the data segment; a case clears it to test 'no parameter block'.
    parameterBlock = FarPtr{0x0200, 0x1000};
    std::memset(message, 0, sizeof message);
  }
  void TearDown() override {
    ResetOverlayLoader();
    fs::remove_all(root);
  }
  // Puts a file on drive A:, at a path from its root.
  void putFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    fs::path at = root;
    // Splits a DOS path at each backslash into host path parts: "HV\\TROVA.OVL" becomes
    // root/HV/TROVA.OVL.
    for (size_t start = 0, end; start < path.size(); start = end + 1) {
      end = std::min(path.find('\\', start), path.size());
      at /= path.substr(start, end - start);
    }
    fs::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  // As the run sequence does it.
  int16_t load(const char* directory, OverlayLoadInfo* info = nullptr) {
    SetOverlayDirectory(directory);
    SetOverlayParameters(parameterBlock);
    SkipResidentCheck();
    // loadSegment 0 makes the loader allocate its own block, which is what nothingAllocated and
    // blockParagraphs check.
    return LoadOverlay(message, 0, info);
  }
  // Whether DOS has all its free memory back.
  bool nothingAllocated() { return dos.arena().largestFree() == freeParagraphs; }
  // Reads the size of the loader's block from its MCB at kArenaBase-1, so it shows how far the
  // block was shrunk.
  uint16_t blockParagraphs() { return machine::Mcb(machine.memory(), kArenaBase - 1).size(); }
  // Leaves a free block of the given size and nothing else.
  void takeMemoryAllBut(uint16_t paragraphs) {
    uint16_t segment = 0;
    // The extra 1 is the MCB of the block left over. With 1000 free and 4 asked, 995 are taken,
    // leaving 5 paragraphs: 1 MCB and 4 free. 0 takes everything.
    const uint16_t taken = paragraphs == 0 ? freeParagraphs : uint16_t(freeParagraphs - paragraphs - 1);
    ASSERT_EQ(dos.arena().allocate(taken, 0x0100, segment), DosError::kNone);
  }
  std::string probeCalls() const {
    // Each entry of the probe appends a letter. In the cases below S follows every load, P appears
    // only for level 3 with a parameter block, and T is added at unload.
    return TextAt(FarPtr{0x40, kArenaBase});
  }
  std::string TextAt(FarPtr at, uint16_t max = 16) const {
    std::string text;
    for (uint16_t i = 0; i < max && machine.memory().rd8(Memory::Linear(at) + i) != 0; ++i) {
      text.push_back(char(machine.memory().rd8(Memory::Linear(at) + i)));
    }
    return text;
  }

  machine::Machine machine;
  machine::Dos dos{machine, machine::HostStreams{}};
  test::FakeBiosDisk disk{machine, 0x80, 40, 4, 17};
  uint16_t freeParagraphs = 0;
  machine::FileServices fileServices{dos};
  fs::path root;
  std::vector<std::string> pathsLoaded;
  FarPtr parameterBlock;
  // Larger than the 80 bytes the loader writes, so byte 80 can be checked for staying untouched.
  char message[132];
};

TEST_F(OverlayLoaderTest, ProductOverlayServesTheDiskWhileLoadedAndLeavesNothingBehind) {
  putFile("HV\\TROVA.OVL", ProductOverlay());
  // The BIOS vector before the load, which the unload must put back.
  const FarPtr bios = machine.vector(0x13);
  OverlayLoadInfo info;
  ASSERT_EQ(load("a:\\hv", &info), kOverlayLoaded);
  EXPECT_STREQ(message, "TROVA disk services loaded.");
  // The product overlay's level needs a second load for the integrity check, so the hook sees two
  // paths.
  EXPECT_EQ(pathsLoaded.size(), 2u) << "its level asks for the integrity check and a second load";
  EXPECT_EQ(blockParagraphs() * 16u, info.residentBytes) << "the block is shrunk to what the overlay keeps";
  // INT 13h now points into the overlay's block.
  EXPECT_EQ(machine.vector(0x13).seg, kArenaBase);

  // A request through the overlay, as detection makes them.
  const FarPtr record{0x0300, 0x1000};
  // The request record is filled in field by field at offsets 0, 2, 4, 8, 12 and 13. The far
  // pointer 5000:0000 at offsets 2 and 4 is where the sector data arrives.
  const uint32_t at = Memory::Linear(record);
  machine.memory().wr8(at, 0x0D);
  machine.memory().wr16(at + 2, 0x0000);
  machine.memory().wr16(at + 4, 0x5000);
  machine.memory().wr32(at + 8, 0);
  machine.memory().wr8(at + 12, 1);
  machine.memory().wr8(at + 13, 0x02);
  Regs regs;
  regs.ax = 0xE000;
  regs.setDl(0x80);
  regs.es = record.seg;
  regs.bx = record.off;
  int86x(0x13, regs);
  EXPECT_FALSE(regs.carry());
  // Byte 1FFh at 5000:0000 is the last byte of a 512-byte sector, compared with the fake disk's
  // pattern for sector 0.
  EXPECT_EQ(machine.memory().rd8(Memory::Linear(0x5000, 0x1FF)), test::FakeBiosDisk::Pattern(0, 0x1FF));

  UnloadOverlay();
  EXPECT_EQ(machine.vector(0x13), bios);
  EXPECT_TRUE(nothingAllocated());
  // A second unload must neither free nor restore anything again.
  UnloadOverlay();  // a second time: nothing
  EXPECT_TRUE(nothingAllocated());
}

TEST_F(OverlayLoaderTest, LevelDecidesTheIntegrityCheckAndTheParameterEntry) {
  struct Case {
    uint8_t level;
    bool withParameters;
    size_t loads;
    const char* calls;
  } cases[] = {
      {1, true, 1, "S"},
      {2, true, 2, "S"},
      {3, true, 2, "PS"},
      {3, false, 2, "S"},
  };
  // Level 1 loads once. Levels 2 and 3 load a second time for the integrity check. Only level 3
  // with a non-null block calls the parameter entry (P) before the start entry (S).
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << int(c.level) << " parameters " << c.withParameters);
    startCase();
    putFile("TROVA.OVL", ProbeOverlay(c.level));
    if (!c.withParameters) parameterBlock = FarPtr{};
    ASSERT_EQ(load(""), kOverlayLoaded);
    EXPECT_EQ(pathsLoaded.size(), c.loads);
    EXPECT_EQ(probeCalls(), c.calls);
    if (c.withParameters && c.level >= 3) {
      // The block's far pointer is found in the overlay's image at 46h, offset first, then segment
      // at 48h.
      EXPECT_EQ(machine.memory().rd16(Memory::Linear(kArenaBase, 0x46)), parameterBlock.off);
      EXPECT_EQ(machine.memory().rd16(Memory::Linear(kArenaBase, 0x48)), parameterBlock.seg);
    }
    UnloadOverlay();
    EXPECT_EQ(probeCalls(), std::string(c.calls) + "T");
    EXPECT_TRUE(nothingAllocated());
  }
}

TEST_F(OverlayLoaderTest, MessageAreaGetsExactlyEightyBytesOfTheOverlaysText) {
  putFile("TROVA.OVL", ProbeOverlay(1));
  std::memset(message, '#', sizeof message);
  OverlayLoadInfo info;
  ASSERT_EQ(load("", &info), kOverlayLoaded);
  // The probe's text is longer than 80 bytes of M, so the area shows exactly 80 of them and byte
  // 80 keeps its fill.
  EXPECT_EQ(std::string(message, 80), std::string(80, 'M'));
  EXPECT_EQ(message[80], '#');
  // The block is shrunk to 20h paragraphs, and 20h times 16 gives 512 resident bytes.
  EXPECT_EQ(info.residentBytes, 0x20 * 16);
  EXPECT_EQ(info.startDx, 0x1234);
  EXPECT_EQ(blockParagraphs(), 0x20);
}

TEST_F(OverlayLoaderTest, DirectoryFormsGiveThePathOfTheFile) {
  const std::string longest(66, 'D');  // "A:\" + 66 + "\" + "TROVA.OVL" + zero = 80 bytes
  struct Case {
    std::string directory;
    std::string path;
  } cases[] = {
      {"A:\\HV\\", "A:\\HV\\TROVA.OVL"},
      {"A:\\HV", "A:\\HV\\TROVA.OVL"},
      {"A:", "A:\\TROVA.OVL"},
      {"", "TROVA.OVL"},
      {"A:\\" + longest + "\\", "A:\\" + longest + "\\TROVA.OVL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    startCase();
    // No file is put, so every load ends in kOverlayBadFile; the hook still records the path the
    // loader built.
    EXPECT_EQ(load(c.directory.c_str()), kOverlayBadFile);
    ASSERT_EQ(pathsLoaded.size(), 1u);
    EXPECT_EQ(pathsLoaded[0], c.path);
  }
}

TEST_F(OverlayLoaderTest, FailuresReportTheirTextAndLeaveNoMemoryAllocated) {
  // 3 + 67 + 1 bytes of directory, plus "TROVA.OVL" and its zero, make 81 bytes, one past
  // kOverlayPathSize.
  const std::string tooLong = "A:\\" + std::string(67, 'D') + "\\";  // one byte too many
  // Long enough for a header but without the magic.
  std::vector<uint8_t> noMagic(300, 0x90);
  // The magic ends at FFFFh: the rest of its header would wrap round to the
  // block's zeros, a start entry of 0000:0000.
  std::vector<uint8_t> headerPastTheWindow(0xFFF0 + kOverlayMagicSize, 0x00);
  std::copy(kOverlayMagic, kOverlayMagic + kOverlayMagicSize, headerPastTheWindow.begin() + 0xFFF0);
  std::vector<uint8_t> damaged = ProductOverlay();
  damaged[0x100] ^= 0x01;  // a byte of the image; the check record no longer matches
  struct Case {
    const char* what;
    std::string directory;
    bool fileThere;
    std::vector<uint8_t> file;
    uint16_t freeLeft;  // 0: all free memory taken
    int16_t status;
    const char* text;
  } cases[] = {
      {"no memory at all", "", true, ProductOverlay(), 0, kOverlayNoMemory, "TROVA NOT LOADED! NOT ENOUGH MEMORY."},
      {"a block too small", "", true, ProductOverlay(), 4, kOverlayNoMemory, "TROVA NOT LOADED! NOT ENOUGH MEMORY."},
      {"no file", "", false, {}, kAllFree, kOverlayBadFile,
       "TROVA NOT LOADED! BAD OR MISSING TROVA.OVL FILE."},
      {"path too long", tooLong, true, ProductOverlay(), kAllFree, kOverlayBadFile,
       "TROVA NOT LOADED! BAD OR MISSING TROVA.OVL FILE."},
      {"directory longer than the path", std::string(100, 'D') + "\\", true, ProductOverlay(), kAllFree,
       kOverlayBadFile, "TROVA NOT LOADED! BAD OR MISSING TROVA.OVL FILE."},
      {"no magic", "", true, noMagic, kAllFree, kOverlayInvalidFile,
       "TROVA NOT LOADED! INVALID TROVA.OVL FILE."},
      {"header past 64 KiB", "", true, headerPastTheWindow, kAllFree, kOverlayInvalidFile,
       "TROVA NOT LOADED! INVALID TROVA.OVL FILE."},
      // The integrity check has reported it; the run stops without a status text.
      {"damaged", "", true, damaged, kAllFree, kOverlayCorrupted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startCase();
    if (c.fileThere) putFile("TROVA.OVL", c.file);
    if (c.freeLeft != kAllFree) takeMemoryAllBut(c.freeLeft);
    // Measured after takeMemoryAllBut, so only the loader's own allocations are compared.
    const auto freeBefore = dos.arena().largestFree();
    std::memset(message, '#', sizeof message);
    const FarPtr bios = machine.vector(0x13);
    EXPECT_EQ(load(c.directory.c_str()), c.status);
    EXPECT_STREQ(message, c.text);
    // After the text, the rest of the 80 bytes is zeros; for "damaged" all 80 are.
    EXPECT_EQ(std::string(message + std::strlen(c.text), 80 - std::strlen(c.text)),
              std::string(80 - std::strlen(c.text), '\0'));
    EXPECT_EQ(message[80], '#');
    EXPECT_EQ(dos.arena().largestFree(), freeBefore);
    // An unload after a failed load must leave the INT 13h vector as it was.
    UnloadOverlay();
    EXPECT_EQ(machine.vector(0x13), bios);
  }
}

// A disk service of the same kind that was resident before the run.
struct ResidentService {
  bool serve(machine::Machine& machine, Regs& regs) {
    if (regs.ah() != 0xE0) return false;
    const uint32_t record = Memory::Linear(regs.es, regs.bx);
    const uint8_t code = machine.memory().rd8(record);
    regs.setCarry(false);
    if (code == 0x05) {
      regs.cx = kDiskServicePresence;
    } else if (code == 0x0A && regs.dl() == 0x80) {
      regs.dx = 0x1111;
      regs.bx = 0x2222;
    } else if (code == 0x09) {
      restored.push_back({regs.dl(), machine.memory().rd32(record + 2)});
    } else {
      regs.setCarry(true);
    }
    return true;
  }
  std::vector<std::pair<uint8_t, uint32_t>> restored;
};

TEST_F(OverlayLoaderTest, ResidentServiceGetsItsDriveValuesBackAfterTheStop) {
  ResidentService resident;
  disk.before = [&](Regs& regs) { return resident.serve(machine, regs); };
  putFile("TROVA.OVL", ProductOverlay());
  ASSERT_EQ(load(""), kOverlayLoaded);
  EXPECT_TRUE(resident.restored.empty());
  UnloadOverlay();
  using Value = std::pair<uint8_t, uint32_t>;
  // 80h gets back DX:BX as 11112222h. 81h's query set carry, and it is given 0. Both are restored
  // only at the stop.
  EXPECT_EQ(resident.restored, (std::vector<Value>{{0x80, 0x11112222}, {0x81, 0}}));
}

TEST_F(OverlayLoaderTest, CopyAlreadyResidentIsUsedWithoutLoadingWhenAsked) {
  const FarPtr residentMessage{0x0000, 0x6000};
  machine.memory().write(Memory::Linear(residentMessage), "resident copy", 14);
  disk.before = [&](Regs& regs) {
    // Answers only request 00h, the resident check; load() would skip it by calling
    // SkipResidentCheck, so this test calls LoadOverlay itself.
    if (regs.ah() != 0xE0 || machine.memory().rd8(Memory::Linear(regs.es, regs.bx)) != 0x00) return false;
    regs.cx = 0x30;
    regs.es = residentMessage.seg;
    regs.bx = residentMessage.off;
    regs.dx = 0;
    regs.setCarry(false);
    return true;
  };
  putFile("TROVA.OVL", ProductOverlay());
  SetOverlayDirectory("");
  OverlayLoadInfo info;
  EXPECT_EQ(LoadOverlay(message, 0, &info), kOverlayLoaded);
  EXPECT_STREQ(message, "resident copy");
  // The resident copy's CX of 30h paragraphs times 16 gives 300h bytes.
  EXPECT_EQ(info.residentBytes, 0x300);
  EXPECT_TRUE(pathsLoaded.empty());
  EXPECT_TRUE(nothingAllocated());
}

TEST_F(OverlayLoaderTest, FailedRequestKeepsTheBiosDiskStatus) {
  pokeb(kDiskStatus, 0x42);
  // The fake BIOS refuses E0h and writes its own status, so the unchanged 42h shows the loader put
  // the byte back.
  EXPECT_EQ(SaveDiskServiceState(), 1);  // the BIOS refuses E0h and sets its status
  EXPECT_EQ(peekb(kDiskStatus), 0x42);
  EXPECT_EQ(RestoreDiskServiceState(), 1);
  EXPECT_EQ(peekb(kDiskStatus), 0x42);
}

// A disk in memory for the machine's BIOS: a boot record, then numbered sectors.
class MemoryDisk final : public machine::DiskImage {
 public:
  explicit MemoryDisk(uint32_t sectors) : bytes_(sectors * machine::kSectorSize, 0) {
    for (uint32_t s = 0; s < sectors; ++s) bytes_[s * machine::kSectorSize] = uint8_t(s);
    bytes_[0x1FE] = 0x55;
    bytes_[0x1FF] = 0xAA;
  }
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, void* dest, size_t n) override {
    // A read past the image's end fails, which makes sector 4096 of 4096 unreadable.
    if (offset + n > bytes_.size()) return false;
    std::memcpy(dest, bytes_.data() + offset, n);
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
};

TEST_F(OverlayLoaderTest, DetectionReadsTheMachinesDisksThroughTheOverlay) {
  machine::BiosDisks disks;
  disks.addDisk(0x80, std::make_unique<MemoryDisk>(4096));
  disks.attach(machine);
  const FarPtr buffer{0x0000, 0x1800};

  // ReadSectorsExtended returns the count of sectors read; 0 here because the bare BIOS refuses
  // E0h.
  EXPECT_EQ(ReadSectorsExtended(buffer, 0x80, 0, 1), 0) << "nothing answers E0h before the load";
  putFile("TROVA.OVL", ProductOverlay());
  ASSERT_EQ(load(""), kOverlayLoaded);
  EXPECT_EQ(ReadSectorsExtended(buffer, 0x80, 0, 1), 1);
  EXPECT_EQ(peekw(FarAdd(buffer, 0x1FE)), 0xAA55);
  EXPECT_EQ(ReadSectorsExtended(buffer, 0x80, 1000, 2), 2);
  EXPECT_EQ(peekb(buffer), uint8_t(1000));
  EXPECT_EQ(peekb(FarAdd(buffer, 512)), uint8_t(1001));
  EXPECT_EQ(ReadSectorsExtended(buffer, 0x80, 4096, 1), 0) << "beyond the disk";
  UnloadOverlay();
  // After the stop, E0h goes unanswered again.
  EXPECT_EQ(ReadSectorsExtended(buffer, 0x80, 0, 1), 0);
}

}  // namespace
}  // namespace hv
