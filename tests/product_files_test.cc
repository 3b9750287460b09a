// The product's DOS files, run on the machine: the disk services overlay
// loaded the way Load Overlay loads it, and the device driver's image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine/dos/dos.h"
#include "machine/dos/overlay_services.h"
#include "machine/machine.h"
#include "overlay/overlay_header.h"
#include "support/fake_bios_disk.h"

namespace hv {
namespace {

using machine::Memory;

constexpr uint16_t kOverlaySeg = 0x2000;
constexpr uint16_t kDataSeg = 0x3000;
// The request block and the read buffer share segment 3000h; the block's fields run from offset 0
// to 13, so they stay below the buffer at offset 100h.
constexpr FarPtr kRequest{0x0000, kDataSeg};
constexpr FarPtr kBuffer{0x0100, kDataSeg};

// Stops at the end character or after 200 bytes, whichever comes first; with no end character the
// 200 bytes read are returned and nothing fails.
std::string TextAt(const machine::Machine& machine, FarPtr at, char end) {
  std::string text;
  for (uint16_t i = 0; i < 200; ++i) {
    const char c = char(machine.memory().rd8(Memory::Linear(at) + i));
    if (c == end) break;
    text.push_back(c);
  }
  return text;
}

// A missing file fails the expectation but still returns an empty vector, so the caller goes on
// with no bytes.
std::vector<uint8_t> ProductFile(const std::string& name) {
  std::ifstream in(std::string(HVPREP_BUILD_PRODUCT_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TrovaTest : public ::testing::Test {
 protected:
  // The stack at 7000:FFFE sits above the overlay at 2000h and the data at 3000h. The overlay is
  // relocated for the segment it is loaded at, which is what lets the header test expect
  // kOverlaySeg in every entry.
  void SetUp() override {
    machine.setGuestStack(FarPtr{0xFFFE, 0x7000});
    const auto file = ProductFile("TROVA.OVL");
    ASSERT_EQ(machine::LoadOverlayImage(file, machine.memory(), kOverlaySeg, kOverlaySeg, 0x10000),
              machine::DosError::kNone);
    findHeader();
  }

  // Searches the whole 64 KiB from the load segment, takes the first match of the magic, and
  // copies sizeof header bytes from there into header.
  void findHeader() {
    const uint8_t* image = machine.memory().data() + Memory::Linear(kOverlaySeg, 0);
    const auto at = std::search(image, image + 0x10000, kOverlayMagic, kOverlayMagic + kOverlayMagicSize);
    ASSERT_NE(at, image + 0x10000) << "no overlay header";
    std::memcpy(&header, at, sizeof header);
  }

  // Returns the registers as the start entry left them; the tests read the message from ES:BX and
  // the kept size in paragraphs from CX.
  Regs start() {
    Regs regs;
    machine.callFar(HeaderFarPtr(header.startEntry), regs);
    return regs;
  }

  // Request layout: byte 0 is the code, byte 1 is zero, and bytes 2 to 5 hold a little-endian
  // 32-bit value. It is sent as INT 13h with AH=E0h, DL=drive and ES:BX pointing at the block.
  Regs request(uint8_t code, uint8_t drive, uint32_t value = 0) {
    machine.memory().wr8(Memory::Linear(kRequest), code);
    machine.memory().wr8(Memory::Linear(kRequest) + 1, 0);
    machine.memory().wr32(Memory::Linear(kRequest) + 2, value);
    Regs regs;
    regs.ax = 0xE000;
    regs.setDl(drive);
    regs.es = kRequest.seg;
    regs.bx = kRequest.off;
    machine.int86x(0x13, regs);
    return regs;
  }

  // These fields at offsets 6 to 13 are written first, because request() then fills bytes 0 to 5.
  // The value is the buffer as seg<<16|off: 3000:0100 gives 0x30000100.
  Regs readRequest(uint8_t drive, uint32_t sector, uint8_t count) {
    const uint32_t at = Memory::Linear(kRequest);
    machine.memory().wr16(at + 6, 0);
    machine.memory().wr32(at + 8, sector);
    machine.memory().wr8(at + 12, count);
    machine.memory().wr8(at + 13, 0x02);
    return request(0x0D, drive, (uint32_t(kBuffer.seg) << 16) | kBuffer.off);
  }

  // Whether the buffer holds count sectors from sector on.
  ::testing::AssertionResult bufferHolds(uint32_t sector, uint8_t count) {
    // Checks each byte against the fake disk's pattern for its sector and index, and stops at the
    // first mismatch, naming that sector and byte.
    for (uint32_t s = 0; s < count; ++s) {
      for (uint16_t i = 0; i < 512; ++i) {
        const uint8_t got = machine.memory().rd8(Memory::Linear(kBuffer) + s * 512 + i);
        if (got != test::FakeBiosDisk::Pattern(sector + s, i)) {
          return ::testing::AssertionFailure() << "sector " << sector + s << " byte " << i;
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  machine::Machine machine;
  machine::Dos dos{machine, machine::HostStreams{}};
  // The case comments below take 4 heads of 17 sectors, so a cylinder holds 68 sectors.
  test::FakeBiosDisk disk{machine, 0x80, 40, 4, 17};
  OverlayHeader header{};
};

TEST_F(TrovaTest, HeaderPointsIntoTheRelocatedImageAndOffersTheParameterEntry) {
  EXPECT_EQ(HeaderFarPtr(header.startEntry).seg, kOverlaySeg);
  EXPECT_EQ(HeaderFarPtr(header.stopEntry).seg, kOverlaySeg);
  EXPECT_EQ(HeaderFarPtr(header.parameterEntry).seg, kOverlaySeg);
  EXPECT_GE(header.level, 3);
}

TEST_F(TrovaTest, StartHooksTheDiskInterruptAndStopPutsThePreviousHandlerBack) {
  // Kept before start so that, after stop, the vector can be compared for equality with the
  // original handler.
  const FarPtr bios = machine.vector(0x13);
  const Regs started = start();
  EXPECT_EQ(machine.vector(0x13).seg, kOverlaySeg);
  const std::string message = TextAt(machine, FarPtr{started.bx, started.es}, '\0');
  EXPECT_EQ(message, "TROVA disk services loaded.");
  EXPECT_LE(message.size(), 79u);
  // What it keeps holds the stop entry and the handler.
  EXPECT_GT(started.cx * 16u, HeaderFarPtr(header.stopEntry).off);
  // CX counts paragraphs, so CX*16 bytes kept must reach past both the stop entry and the hooked
  // handler's offset.
  EXPECT_GT(started.cx * 16u, machine.vector(0x13).off);

  Regs regs;
  machine.callFar(HeaderFarPtr(header.stopEntry), regs);
  EXPECT_EQ(machine.vector(0x13), bios);
}

TEST_F(TrovaTest, AnswersPresenceAndKeepsAValuePerDrive) {
  start();
  Regs regs = request(0x05, 0x80);
  EXPECT_FALSE(regs.carry());
  EXPECT_EQ(regs.cx, HV_TROVA_PRESENCE);

  // Code 09h stores a value per drive and 0Ah returns it split, high word in DX and low word in
  // BX: 0x12345678 gives DX=1234h and BX=5678h.
  EXPECT_FALSE(request(0x09, 0x80, 0x12345678).carry());
  EXPECT_FALSE(request(0x09, 0x81, 0x9ABCDEF0).carry());
  regs = request(0x0A, 0x80);
  EXPECT_FALSE(regs.carry());
  EXPECT_EQ(regs.dx, 0x1234);
  EXPECT_EQ(regs.bx, 0x5678);
  regs = request(0x0A, 0x81);
  EXPECT_EQ(regs.dx, 0x9ABC);
  EXPECT_EQ(regs.bx, 0xDEF0);
  EXPECT_TRUE(request(0x0A, 0x00).carry()) << "a diskette drive has no value";
  EXPECT_TRUE(request(0x07, 0x80).carry()) << "an unknown request code";
  // FakeBiosDisk records the functions it is asked for; the absence of E0h shows the overlay
  // answered its own requests.
  EXPECT_TRUE(std::find(disk.functionsSeen.begin(), disk.functionsSeen.end(), 0xE0) == disk.functionsSeen.end())
      << "its own requests never reach the BIOS";
}

TEST_F(TrovaTest, ResidentRequestReportsTheCopyThatIsRunning) {
  const Regs started = start();
  const Regs regs = request(0x00, 0x80);
  EXPECT_FALSE(regs.carry());
  EXPECT_EQ(regs.cx, started.cx);
  EXPECT_EQ(regs.es, started.es);
  EXPECT_EQ(regs.bx, started.bx);
  EXPECT_NE(regs.dx, 0x80);
}

TEST_F(TrovaTest, ReadsSectorsThroughExtendedOrCylinderHeadSectorReads) {
  struct Case {
    bool extended;
    uint32_t sector;
    uint8_t count;
    uint8_t expectedFunction;
  } cases[] = {
      {true, 0, 1, 0x42},
      {true, 1000, 3, 0x42},
      {false, 0, 1, 0x02},
      {false, 15, 4, 0x02},   // across a track
      {false, 67, 2, 0x02},   // across a cylinder (4 heads of 17)
      {false, 2000, 5, 0x02},
  };
  start();
  // In CHS terms, sector 15 with count 4 reads 15 and 16 on head 0, then 17 and 18 on head 1.
  // Sector 67 with count 2 reads the last sector of cylinder 0 and the first sector of cylinder 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "extended " << c.extended << " sector " << c.sector);
    disk.extendedReads = c.extended;
    disk.functionsSeen.clear();
    const Regs regs = readRequest(0x80, c.sector, c.count);
    EXPECT_FALSE(regs.carry());
    EXPECT_EQ(regs.ah(), 0);
    EXPECT_TRUE(bufferHolds(c.sector, c.count));
    EXPECT_NE(std::find(disk.functionsSeen.begin(), disk.functionsSeen.end(), c.expectedFunction),
              disk.functionsSeen.end());
  }
}

TEST_F(TrovaTest, ReadFailsBeyondTheDiskAndOnADriveTheBiosDoesNotHave) {
  start();
  for (bool extended : {true, false}) {
    disk.extendedReads = extended;
    // Starting at the last sector, a count of 2 reaches one sector past the end. Drive 81h is not
    // one the fake disk provides.
    EXPECT_TRUE(readRequest(0x80, disk.sectorCount() - 1, 2).carry());
    EXPECT_TRUE(readRequest(0x81, 0, 1).carry());
  }
}

TEST_F(TrovaTest, PassesEveryOtherCallOnWithTheAnswerOfThePreviousHandler) {
  start();
  Regs regs;
  regs.ax = 0x0800;
  regs.setDl(0x80);
  // AH=08h returns the highest head index in DH, so 4 heads give 3; CL's low six bits give 17
  // sectors per track.
  machine.int86x(0x13, regs);
  EXPECT_FALSE(regs.carry());
  EXPECT_EQ(regs.dh(), 3);
  EXPECT_EQ(regs.cl() & 0x3F, 17);

  regs = Regs{};
  regs.ax = 0x0100;  // not a function the BIOS here serves
  regs.setDl(0x80);
  machine.int86x(0x13, regs);
  EXPECT_TRUE(regs.carry());
  EXPECT_EQ(regs.ah(), 0x01);
}

TEST_F(TrovaTest, SaysItIsNotAProgramWhenRun) {
  std::string printed;
  dos.setService(0x09, [&](Regs& regs) {
    printed = TextAt(machine, FarPtr{regs.dx, regs.ds}, '$');
    return machine::DosError::kNone;
  });
  dos.setService(0x4C, [](Regs& regs) -> machine::DosError {
    throw machine::MachineStop{regs.al(), "ended"};
  });
  const auto file = ProductFile("TROVA.OVL");
  // MZ header words at 14h (IP) and 16h (CS) give the entry, with CS relative to the load segment.
  FarPtr entry{uint16_t(file[0x14] | file[0x15] << 8), uint16_t(kOverlaySeg + (file[0x16] | file[0x17] << 8))};
  Regs regs;
  // The PSP is 10h paragraphs, 256 bytes, below the load segment, as DOS places it for an EXE.
  regs.ds = regs.es = uint16_t(kOverlaySeg - 0x10);  // the PSP
  // The 4Ch service throws MachineStop with AL as its exit code, so the only way out of runGuest
  // here is that exception.
  try {
    machine.runGuest(entry, regs, FarPtr{0x0100, uint16_t(kOverlaySeg + 0x100)}, false);
    FAIL() << "it returned";
  } catch (const machine::MachineStop& stop) {
    EXPECT_EQ(stop.exitCode, 1);
  }
  EXPECT_EQ(printed, "TROVA.OVL is not a program. It is loaded by HVPREP.\r\n");
}

// CRC-32 bit by bit, as zip computes it: an oracle apart from the table that
// the build and the program share.
uint32_t BitwiseCrc32(const uint8_t* bytes, size_t count) {
  // Reflected polynomial EDB88320h, register started at all ones and complemented at the end.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

uint32_t Word32At(const std::vector<uint8_t>& bytes, size_t at) {
  // Little-endian; the top byte is widened first so the shift by 24 is done on a uint32_t.
  return uint32_t(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24);
}

TEST_F(TrovaTest, EndsInACheckRecordThatTheMzHeaderDoesNotCount) {
  const auto file = ProductFile("TROVA.OVL");
  ASSERT_GT(file.size(), 16u);
  // The check record is the last 16 bytes: "QTXCHECK", then the covered length, then the CRC of
  // those covered bytes.
  const size_t covered = file.size() - 16;
  const uint32_t lastPageBytes = file[2] | file[3] << 8;
  const uint32_t pages = file[4] | file[5] << 8;
  // A nonzero last-page count means the final page is partial: 3 pages with 100 last bytes gives
  // 2*512+100=1124. A zero count means every page is full.
  EXPECT_EQ((pages - (lastPageBytes != 0 ? 1 : 0)) * 512 + lastPageBytes, covered)
      << "DOS loads the image without the record";
  EXPECT_EQ(std::string(file.begin() + std::ptrdiff_t(covered), file.begin() + std::ptrdiff_t(covered) + 8),
            "QTXCHECK");
  EXPECT_EQ(Word32At(file, covered + 8), covered);
  EXPECT_EQ(Word32At(file, covered + 12), BitwiseCrc32(file.data(), covered));
}

// The driver image as DOS loads a device driver: header first, strategy and
// interrupt routines entered by far calls with the request header in ES:BX.
class HvdrvrTest : public ::testing::Test {
 protected:
  // The image is copied raw at 2000:0000 with no relocation, so the device header sits at offset
  // 0. Service 09h appends whatever each call prints.
  void SetUp() override {
    machine.setGuestStack(FarPtr{0xFFFE, 0x7000});
    image = ProductFile("HVDRVR.BIN");
    machine.memory().write(Memory::Linear(kDriverSeg, 0), image.data(), uint32_t(image.size()));
    dos.setService(0x09, [this](Regs& regs) {
      printed += TextAt(machine, FarPtr{regs.dx, regs.ds}, '$');
      return machine::DosError::kNone;
    });
  }
  uint16_t word(size_t at) const { return uint16_t(image[at] | image[at + 1] << 8); }

  // Sends one request with the given command; returns the status word.
  uint16_t send(uint8_t command) {
    // The 26 cleared bytes hold the header, with its length byte (23) at 0, command at 2 and
    // status word at 3. Strategy (header word 6) gets ES:BX; interrupt (word 8) is called with
    // empty registers.
    const uint32_t at = Memory::Linear(kRequestHeader);
    for (uint32_t i = 0; i < 26; ++i) machine.memory().wr8(at + i, 0);
    machine.memory().wr8(at, 23);
    machine.memory().wr8(at + 2, command);
    Regs regs;
    regs.es = kRequestHeader.seg;
    regs.bx = kRequestHeader.off;
    machine.callFar(FarPtr{word(6), kDriverSeg}, regs);
    Regs none;
    machine.callFar(FarPtr{word(8), kDriverSeg}, none);
    return machine.memory().rd16(at + 3);
  }

  static constexpr uint16_t kDriverSeg = 0x2000;
  static constexpr FarPtr kRequestHeader{0x0200, 0x3000};
  machine::Machine machine;
  machine::Dos dos{machine, machine::HostStreams{}};
  std::vector<uint8_t> image;
  std::string printed;
};

TEST_F(HvdrvrTest, HeaderIsTheLastOfItsChainAndNamesACharacterDevice) {
  ASSERT_GE(image.size(), 18u);
  // A next-driver pointer of FFFF:FFFF ends the chain, and attribute bit 15 marks a character
  // device. The name is 8 bytes at offset 10, padded with a space.
  EXPECT_EQ(word(0), 0xFFFF);
  EXPECT_EQ(word(2), 0xFFFF);
  EXPECT_EQ(word(4) & 0x8000, 0x8000);
  EXPECT_LT(word(6), image.size());
  EXPECT_LT(word(8), image.size());
  EXPECT_EQ(std::string(image.begin() + 10, image.begin() + 18), "HALVIK$ ");
}

TEST_F(HvdrvrTest, InitialisationPrintsOneLineAndKeepsTheDriverResident) {
  // Status 0100h is the done bit with no error.
  EXPECT_EQ(send(0x00), 0x0100);
  EXPECT_EQ(printed, "Halvik Device Driver installed.\r\n");
  // The init request returns the break address's offset at byte 14 and its segment at byte 16.
  const FarPtr breakAddress{machine.memory().rd16(Memory::Linear(kRequestHeader) + 14),
                            machine.memory().rd16(Memory::Linear(kRequestHeader) + 16)};
  EXPECT_EQ(breakAddress.seg, kDriverSeg);
  EXPECT_GT(breakAddress.off, word(8)) << "the interrupt routine stays";
  EXPECT_LE(breakAddress.off, image.size());
}

TEST_F(HvdrvrTest, OtherCommandsAreUnknown) {
  // 8103h sets the error bit and the done bit, with error code 3, unknown command.
  EXPECT_EQ(send(0x04), 0x8103);
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace hv
