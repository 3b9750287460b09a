#include "config/detection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/run_state.h"
#include "dosapi/dos.h"
#include "machine/bios/bios_data_area.h"
#include "machine/bios/disk.h"
#include "machine/dos/dos.h"
#include "machine/machine.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kDataSegment = 0x4000;
constexpr FarPtr kSectorBuffer{0x0000, 0x5000};

// A master boot record written byte by byte.
struct Mbr {
  // Starts all zero: no signature, no marker and partition type 0 everywhere until a builder sets
  // them.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(512, 0);

  Mbr& withSignature() {
    bytes[0x1FE] = 0x55;
    bytes[0x1FF] = 0xAA;
    return *this;
  }
  // Writes only the type byte, 16 bytes apart per entry: entry 1 at 1C2h, entry 4 at 1C2h + 3 * 16
  // = 1F2h.
  Mbr& entry(int number, uint8_t type) {  // standard entries 1 to 4
    bytes[0x1C2 + (number - 1) * 16] = type;
    return *this;
  }
  // Counts down from the standard table in 16-byte steps: further(1) writes 1B2h, further(12)
  // writes 1C2h - 192 = 102h, the lowest of the twelve.
  Mbr& further(int number, uint8_t type) {  // 1 is the entry nearest the standard table
    bytes[0x1C2 - number * 16] = type;
    return *this;
  }
  // The cases expect further entries to count only with these two bytes present, and only together
  // with the signature.
  Mbr& marked() {
    bytes[0xFC] = 0xAA;
    bytes[0xFD] = 0x55;
    return *this;
  }
};

Mbr Signed() { return Mbr().withSignature(); }
Mbr Halvik() { return Signed().entry(1, 0x54); }

// What a test attaches as one BIOS disk: a sector, or an image too short to
// read anything from.
using DiskContent = std::optional<Mbr>;
const DiskContent kUnreadable = std::nullopt;

// A disk without a sector: every read of it fails.
class NoSectors final : public machine::DiskImage {
 public:
  uint64_t size() const override { return 0; }
  bool read(uint64_t, void*, size_t) override { return false; }
};

// The machine the program runs on in these tests: memory, DOS, BIOS disks.
class TestPc {
 public:
  // The run state is reset after binding, so no decision cached by an earlier TestPc can answer
  // for this one; the sector buffer is set afterwards because the reset would clear it.
  explicit TestPc(const std::string& dir) : dir_(dir) {
    disks.attach(machine);
    BindPc(&machine);
    machine.setDataSegment(kDataSegment);
    ResetStaticFar();
    ResetRunState();
    State().sectorBuffer = kSectorBuffer;
  }
  ~TestPc() {
    ResetRunState();
    BindPc(nullptr);
  }

  void attach(uint8_t number, const DiskContent& content) {
    if (!content) {
      disks.addDisk(number, std::make_unique<NoSectors>());
      return;
    }
    const std::string path = dir_ + "/disk" + std::to_string(number);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content->bytes.data()), 512);
    out.close();
    std::string error;
    auto image = machine::OpenDiskImage(path, error);
    // An ASSERT in a void function returns from attach only; the case goes on without this disk,
    // but the failure is recorded.
    ASSERT_NE(image, nullptr) << error;
    disks.addDisk(number, std::move(image));
  }

  // Puts a service in front of the BIOS on INT 13h; it may pass a call on.
  void hookDisk(std::function<void(Regs&, const std::function<void(Regs&)>&)> service) {
    // Each hook keeps the vector it replaces, so hooks chain: the one added last runs first, and
    // next reaches the earlier hook or the BIOS.
    const FarPtr previous = machine.vector(0x13);
    machine.setVector(0x13, machine.registerCallback([this, previous, service](Regs& regs) {
      service(regs, [this, previous](Regs& r) { machine.callFar(previous, r); });
    }));
  }

  // Counts the plain reads by drive.
  std::map<uint8_t, int>& countReads() {
    // calls counts every INT 13h call, whatever AH holds, so an answer from the cache shows as no
    // further calls at all.
    hookDisk([this](Regs& regs, const auto& next) {
      if (regs.ah() == 0x02) ++plainReads[regs.dl()];
      ++calls;
      next(regs);
    });
    return plainReads;
  }

  machine::Machine machine;
  machine::Dos dos{machine, machine::HostStreams{}};
  machine::BiosDisks disks;
  std::map<uint8_t, int> plainReads;
  int calls = 0;

 private:
  std::string dir_;
};

class DetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable array.
    char pattern[] = "/tmp/hv-detect-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<TestPc> makePc() { return std::make_unique<TestPc>(dir_); }

  std::string dir_;
};

struct DecisionCase {
  const char* what;
  char target;
  bool unconditional;
  bool removeDrivers;
  std::map<uint8_t, DiskContent> disks;
  bool needed;
};

TEST_F(DetectionTest, DecisionFromOptionsTargetAndMasterBootRecords) {
  const DecisionCase cases[] = {
      {"/R wins over /U", 'C', true, true, {{0x80, Signed().entry(1, 0x51)}}, false},
      {"/U alone, no disks", 'C', true, false, {}, true},
      {"/U alone, diskette target, no disks", 'A', true, false, {}, true},
      {"no disks, hard-disk target", 'C', false, false, {}, false},
      {"no disks, diskette target", 'A', false, false, {}, false},
      {"unreadable disks, hard-disk target", 'C', false, false, {{0x80, kUnreadable}, {0x81, kUnreadable}}, false},
      {"unreadable disks, diskette target", 'B', false, false, {{0x80, kUnreadable}, {0x81, kUnreadable}}, false},
      {"80h and 81h both 54h", 'C', false, false, {{0x80, Halvik()}, {0x81, Halvik()}}, false},
      {"81h only 54h", 'C', false, false, {{0x80, Signed()}, {0x81, Halvik()}}, true},
      {"80h only 54h", 'D', false, false, {{0x80, Halvik()}, {0x81, Signed()}}, false},
      {"80h unreadable, 81h 54h", 'C', false, false, {{0x80, kUnreadable}, {0x81, Halvik()}}, true},
      {"80h absent, 81h 54h", 'C', false, false, {{0x81, Halvik()}}, true},
      {"80h 54h, 81h 53h: the scan decides", 'C', false, false,
       {{0x80, Halvik()}, {0x81, Signed().entry(1, 0x53)}}, true},
      {"diskette target, 80h 54h", 'A', false, false, {{0x80, Halvik()}, {0x81, Halvik()}}, true},
      {"diskette target, 81h 54h", 'B', false, false, {{0x80, Signed()}, {0x81, Halvik()}}, true},
      {"54h in entry 2", 'C', false, false, {{0x80, Signed()}, {0x81, Signed().entry(2, 0x54)}}, false},
      {"54h in entry 3", 'A', false, false, {{0x80, Signed().entry(3, 0x54)}}, false},
      {"54h in entry 4", 'C', false, false, {{0x80, Signed()}, {0x81, Signed().entry(4, 0x54)}}, false},
      {"54h without the signature", 'C', false, false, {{0x80, Signed()}, {0x81, Mbr().entry(1, 0x54)}}, false},
      {"51h without the signature", 'C', false, false, {{0x80, Mbr().entry(1, 0x51)}}, false},
      {"50h in entry 1", 'C', false, false, {{0x80, Signed().entry(1, 0x50)}}, true},
      {"52h in entry 4", 'C', false, false, {{0x80, Signed().entry(4, 0x52)}}, true},
      {"4Fh and 55h do not count", 'C', false, false, {{0x80, Signed().entry(1, 0x4F).entry(2, 0x55)}}, false},
      {"53h in entry 2 of a diskette target's 80h", 'A', false, false, {{0x80, Signed().entry(2, 0x53)}}, true},
      {"51h at 1B2h with the marker", 'C', false, false, {{0x80, Signed().marked().further(1, 0x51)}}, true},
      {"50h at 102h with the marker", 'C', false, false, {{0x80, Signed().marked().further(12, 0x50)}}, true},
      {"51h at 1B2h without the marker", 'C', false, false, {{0x80, Signed().further(1, 0x51)}}, false},
      {"53h at 102h without the marker", 'C', false, false, {{0x80, Signed().further(12, 0x53)}}, false},
      {"the marker alone", 'C', false, false, {{0x80, Signed().marked()}}, false},
      {"the marker and 52h without the signature", 'C', false, false, {{0x80, Mbr().marked().further(5, 0x52)}}, false},
      {"51h on 82h behind a readable 81h", 'C', false, false,
       {{0x80, Signed()}, {0x81, Mbr()}, {0x82, Signed().entry(1, 0x51)}}, true},
      {"51h on 82h behind an unreadable 81h", 'C', false, false,
       {{0x80, Signed()}, {0x81, kUnreadable}, {0x82, Signed().entry(1, 0x51)}}, false},
      {"51h on 82h with no 81h", 'C', false, false, {{0x80, Signed()}, {0x82, Signed().entry(1, 0x51)}}, false},
  };
  // A new TestPc per case, so the previous case's cached decision cannot answer this one. Take
  // "80h 54h, 81h 53h" with target C: the hard-disk test sees 54h on 80h and gives false, then the
  // scan finds 53h in entry 1 of 81h, inside 50h to 53h, so both files are required.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pc = makePc();
    for (const auto& [number, content] : c.disks) pc->attach(number, content);
    RunOptions& options = State().options;
    options.targetDrive = c.target;
    options.unconditional = c.unconditional;
    options.removeDrivers = c.removeDrivers;

    EXPECT_EQ(FillRequiredDrivers(), 0);
    EXPECT_EQ(State().driverNeeded, c.needed ? 1 : 0);
    EXPECT_EQ(State().overlayNeeded, c.needed ? 1 : 0);
    // An ASSERT, so entries 0 and 1 are read only when two were appended.
    ASSERT_EQ(State().requiredCount, c.needed ? 2 : 0);
    if (c.needed) {
      EXPECT_EQ(State().requiredDrivers[0].text, kDriverFileName);
      EXPECT_EQ(State().requiredDrivers[1].text, kOverlayFileName);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(State().requiredDrivers[i].pathText, nullptr);
        EXPECT_EQ(State().requiredDrivers[i].lineKey, 0);
      }
    }
  }
}

TEST_F(DetectionTest, SecondCallsAnswerFromTheCacheAndReadNothing) {
  auto pc = makePc();
  pc->attach(0x80, Signed());
  pc->attach(0x81, Halvik());
  pc->countReads();
  ASSERT_EQ(IsDriverNeeded(), 1);
  // The hook is in place before the first decision, so calls holds every read that decision made;
  // the later calls must add none.
  const int callsAfterFirst = pc->calls;
  EXPECT_GT(callsAfterFirst, 0);
  EXPECT_EQ(IsOverlayNeeded(), 1);
  EXPECT_EQ(IsDriverNeeded(), 1);
  EXPECT_EQ(FillRequiredDrivers(), 0);
  EXPECT_EQ(State().requiredCount, 2);
  EXPECT_EQ(pc->calls, callsAfterFirst);
}

TEST_F(DetectionTest, RemovalReadsNoDisk) {
  auto pc = makePc();
  pc->attach(0x80, Halvik());
  pc->countReads();
  State().options.removeDrivers = true;
  EXPECT_EQ(FillRequiredDrivers(), 0);
  EXPECT_EQ(State().requiredCount, 0);
  // removeDrivers returns before either the type test or the scan reads a sector.
  EXPECT_EQ(pc->calls, 0);
}

TEST_F(DetectionTest, HardDiskTargetWithHalvikOn80hNeverTestsTheSecondDiskForIt) {
  auto pc = makePc();
  pc->attach(0x80, Halvik());
  pc->attach(0x81, Halvik());
  auto& reads = pc->countReads();
  // On a hard-disk target HasHalvikPartition(80h) is true, so the && never tests 81h. The scan
  // then reads 80h and 81h, finds no type from 50h to 53h, and stops at the absent 82h.
  EXPECT_EQ(IsDriverNeeded(), 0);
  EXPECT_EQ(reads[0x80], 2);  // the test, then the scan
  EXPECT_EQ(reads[0x81], 1);  // the scan only
}

TEST_F(DetectionTest, WithoutTheOverlayTheExtendedReadFailsThroughTheBios) {
  auto pc = makePc();
  pc->attach(0x80, Halvik());
  // No hook answers AH=E0h, so the BIOS sets the carry and leaves status 01h in its data area.
  EXPECT_EQ(ReadSectorsExtended(kSectorBuffer, 0x80, 0, 1), 0);
  EXPECT_EQ(pc->machine.memory().rd8(machine::BiosDataLinear(machine::kBdaDiskStatus)), 0x01);
  EXPECT_EQ(ReadMasterBootRecord(kSectorBuffer, 0x80), 1);
  EXPECT_EQ(peekb(FarAdd(kSectorBuffer, 0x1C2)), 0x54);
  EXPECT_EQ(ReadMasterBootRecord(kSectorBuffer, 0x81), 0);
  State().options.targetDrive = 'A';
  // Diskette target: the extended read of 80h fails, and the plain read that follows finds 54h in
  // entry 1.
  EXPECT_EQ(IsDriverNeeded(), 1);  // the plain read alone decided
}

TEST_F(DetectionTest, ExtendedReadFillsTheRequestRecordAndReportsTheCarry) {
  auto pc = makePc();
  std::vector<uint8_t> record;
  Regs seen;
  bool answer = true;
  pc->hookDisk([&](Regs& regs, const auto& next) {
    if (regs.ah() != 0xE0) return next(regs);
    seen = regs;
    record.resize(14);
    // The request lies at ES:BX; 14 bytes is the length of the expected record below.
    CopyFromFar(record.data(), FarPtr{regs.bx, regs.es}, 14);
    regs.setCarry(!answer);
  });
  const FarPtr buffer{0x0120, 0x6000};
  EXPECT_EQ(ReadSectorsExtended(buffer, 0x81, 0x12345678, 3), 3);
  EXPECT_EQ(seen.ax, 0xE000);
  EXPECT_EQ(seen.dl(), 0x81);
  // The request record is a static far record, so its segment is the program's data segment.
  EXPECT_EQ(seen.es, kDataSegment);
  // From the inputs: two header bytes, buffer offset 0120h and segment 6000h low byte first, a
  // zero word, sector 12345678h low byte first, count 3, then the read kind.
  const std::vector<uint8_t> expected = {0x0D, 0x00, 0x20, 0x01, 0x00, 0x60, 0x00,
                                         0x00, 0x78, 0x56, 0x34, 0x12, 0x03, 0x02};
  EXPECT_EQ(record, expected);

  answer = false;
  const FarPtr firstRecord{seen.bx, seen.es};
  EXPECT_EQ(ReadSectorsExtended(buffer, 0x80, 0, 1), 0);
  // RequestRecord hands out the same far address on each call.
  EXPECT_EQ((FarPtr{seen.bx, seen.es}), firstRecord);  // one record for the whole run
}

// An overlay stand-in: answers read requests with the given sector.
void ServeExtendedReads(TestPc& pc, const Mbr& sector, std::map<uint8_t, int>& extendedReads) {
  // Takes the buffer's offset and segment from words 2 and 4 of the request, copies the sector
  // there and clears the carry without passing the call on. Plain reads still reach the BIOS and
  // are counted in pc.plainReads; pc and extendedReads are captured by reference and must outlive
  // the hook.
  pc.hookDisk([&pc, sector, &extendedReads](Regs& regs, const auto& next) {
    if (regs.ah() == 0x02) ++pc.plainReads[regs.dl()];
    if (regs.ah() != 0xE0) return next(regs);
    ++extendedReads[regs.dl()];
    const FarPtr request{regs.bx, regs.es};
    const FarPtr buffer{peekw(FarAdd(request, 2)), peekw(FarAdd(request, 4))};
    CopyToFar(buffer, sector.bytes.data(), 512);
    regs.setCarry(false);
  });
}

TEST_F(DetectionTest, EitherReadRouteShowsTheHalvikType) {
  {
    SCOPED_TRACE("the extended read shows it; no plain read follows");
    auto pc = makePc();
    pc->attach(0x80, Signed());
    std::map<uint8_t, int> extended;
    ServeExtendedReads(*pc, Halvik(), extended);
    State().options.targetDrive = 'A';
    EXPECT_EQ(IsDriverNeeded(), 1);
    EXPECT_EQ(extended[0x80], 1);
    // The extended read already shows 54h, so the || skips the plain read, the test of 81h and the
    // scan.
    EXPECT_EQ(pc->plainReads[0x80], 0);
  }
  {
    SCOPED_TRACE("the extended read succeeds without it; the plain read shows it");
    auto pc = makePc();
    pc->attach(0x80, Signed());
    pc->attach(0x81, Halvik());
    std::map<uint8_t, int> extended;
    ServeExtendedReads(*pc, Signed(), extended);
    // Hard-disk target: 80h shows Signed by both routes, so 81h is tested. Its extended read shows
    // no 54h, but the plain read does.
    EXPECT_EQ(IsDriverNeeded(), 1);
    EXPECT_EQ(extended[0x81], 1);
    EXPECT_EQ(pc->plainReads[0x81], 1);
  }
  {
    SCOPED_TRACE("the scan uses the plain read only");
    auto pc = makePc();
    pc->attach(0x80, Halvik());
    std::map<uint8_t, int> extended;
    ServeExtendedReads(*pc, Signed().entry(1, 0x51), extended);
    // Every extended read shows 51h, yet the answer is 0. The hard-disk test finds 54h on 80h
    // through the plain read, and the scan reads 80h plainly, sees only 54h, and stops at the
    // absent 81h.
    EXPECT_EQ(IsDriverNeeded(), 0);
  }
}

TEST_F(DetectionTest, ScanStopsAfterDriveFFh) {
  auto pc = makePc();
  for (unsigned number = 0x80; number <= 0xFF; ++number) pc->attach(uint8_t(number), Signed());
  auto& reads = pc->countReads();
  EXPECT_EQ(IsDriverNeeded(), 0);
  EXPECT_EQ(reads.begin()->first, 0x80);  // nothing below 80h was read
  EXPECT_EQ(reads[0xFF], 1);
  // 80h is read by the type test and again by the scan; FFh is read only by the scan.
  EXPECT_EQ(reads[0x80], 2);
  // The map's smallest key is 80h and it holds 128 keys, so the scan stopped at FFh and did not
  // wrap round to 00h.
  EXPECT_EQ(reads.size(), 128u);
}

}  // namespace
}  // namespace hv
