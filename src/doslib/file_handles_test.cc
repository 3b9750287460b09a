/*
 * Tests the handle-table file layer against a simulated drive: each test puts files on drive C,
 * calls the services and checks their results, LastFileError, the slot table and the drive's
 * contents afterwards. The fixture lends one 256-byte far buffer, handed to transfers under
 * kDataSegmentMarker. Faults are planted by DOS call count, so a test makes exactly the nth DOS
 * call from a point fail. A count that does not change shows that a service refused without asking
 * DOS.
 */
#include "doslib/file_handles.h"

#include <gtest/gtest.h>

#include <string>

#include "dosapi/dos.h"
#include "support/program_drive.h"

namespace hv {
namespace {

class FileHandlesTest : public ::testing::Test {
 protected:
  // One far buffer per test; Data() names it the way callers name a data-segment buffer, and
  // DataBytes() reads it back through its real address.
  void SetUp() override { buffer = StaticFar(256); }

  // The buffer as callers name one in the data segment.
  FarPtr Data() const { return FarPtr{buffer.off, kDataSegmentMarker}; }
  // Copies the first n bytes out of the buffer, so a check sees what a read through Data() stored
  // there.
  std::string DataBytes(size_t n) const {
    std::string bytes(n, '\0');
    CopyFromFar(bytes.data(), buffer, n);
    return bytes;
  }
  // Puts the file on drive C and opens it by full path; mode 0 opens for reading, and the tests
  // that write or set stamps pass the DOS read/write mode 2.
  int16_t OpenExisting(const char* name, const std::string& bytes, uint16_t recordSize, uint16_t mode = 0) {
    pc.put(name, bytes);
    return FileOpen((std::string("C:\\") + name).c_str(), recordSize, mode);
  }
  // Tests compare this with kHandleSlots to show that a failed service left no slot taken.
  size_t FreeSlots() const {
    size_t free = 0;
    for (int i = 0; i < kHandleSlots; ++i) free += HandleTable()[i].handle == kFreeSlot;
    return free;
  }

  test::ProgramDrive pc;
  FarPtr buffer;
};

// The real open takes slot 0 and the loop fills slots 1 to 15 with invented handles 101 to 115, so
// the table is full while DOS still has handles; error 4 is DOS's too-many-open-files, and the
// closed slot then gives back the same handle.
TEST_F(FileHandlesTest, FullTableRefusesWithoutAskingDosAndAClosedSlotIsReused) {
  const int16_t real = OpenExisting("A.TXT", "a", 1);
  ASSERT_GT(real, 0);
  // DOS itself runs out of handles before the table does; the table's own
  // limit shows with its slots taken.
  for (int i = 1; i < kHandleSlots; ++i) HandleTable()[i].handle = uint8_t(100 + i);
  // Any DOS call made by the refused open would raise this count.
  const uint64_t calls = pc.dos().faults().calls();
  EXPECT_EQ(FileOpen("C:\\A.TXT", 1, 0), -1);
  EXPECT_EQ(LastFileError(), 4);
  EXPECT_EQ(pc.dos().faults().calls(), calls);
  EXPECT_EQ(FileClose(real), 0);
  EXPECT_EQ(FileOpen("C:\\A.TXT", 1, 0), real);
}

// Three unknown handles: one already closed, one never opened, and one equal to kFreeSlot, which
// must not match a free slot; each is refused with 6, DOS's invalid-handle code.
TEST_F(FileHandlesTest, HandlesNeverOpenedOrClosedAreRefusedWith6) {
  const int16_t handle = OpenExisting("A.TXT", "abc", 1);
  ASSERT_EQ(FileClose(handle), 0);
  for (const int16_t unknown : {handle, int16_t(5), int16_t(0xAA)}) {
    SCOPED_TRACE(unknown);
    ResetFileHandles();
    EXPECT_EQ(FileRead(unknown, Data(), 1, 1), -1);
    EXPECT_EQ(LastFileError(), 6);
    EXPECT_EQ(FileTime(unknown, 0), -1);
    EXPECT_EQ(FileDate(unknown, 0), -1);
    EXPECT_EQ(FileSize(unknown, nullptr, nullptr), -1);
    EXPECT_EQ(FileClose(unknown), -1);
    EXPECT_EQ(LastFileError(), 6);
  }
  EXPECT_EQ(FreeSlots(), size_t(kHandleSlots));
}

// As many failed opens as there are slots: had each kept its slot, the last open would find the
// table full.
TEST_F(FileHandlesTest, FailedOpensLeaveTheirSlotsFree) {
  for (int i = 0; i < kHandleSlots; ++i) {
    EXPECT_EQ(FileOpen("C:\\MISSING.TXT", 1, 0), -1);
    EXPECT_EQ(LastFileError(), 2);
  }
  EXPECT_EQ(FreeSlots(), size_t(kHandleSlots));
  EXPECT_GT(OpenExisting("A.TXT", "a", 1), 0);
}

// A 16-byte file of four 4-byte records: record 2 starts at byte (2 - 1) * 4 = 4, record 1 at byte
// 0.
TEST_F(FileHandlesTest, RecordNumbersSeekFromTheStartTheEndOrNotAtAll) {
  const int16_t h = OpenExisting("R.DAT", "AAAABBBBCCCCDDDD", 4);
  ASSERT_GT(h, 0);
  EXPECT_EQ(FileRead(h, Data(), 2, 1), 4);
  EXPECT_EQ(DataBytes(4), "BBBB");
  EXPECT_EQ(FileRead(h, Data(), 0, 1), 4) << "record 0 reads on from where the file stands";
  EXPECT_EQ(DataBytes(4), "CCCC");
  uint16_t record = 0;
  uint32_t size = 0;
  EXPECT_EQ(FileSize(h, &record, &size), 0);
  EXPECT_EQ(record, 3) << "the transfer at record 2 left the start of record 2, record 0 moved on by one";
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(FileRead(h, Data(), 1, 1), 4);
  EXPECT_EQ(DataBytes(4), "AAAA");
  EXPECT_EQ(FileRead(h, Data(), 0xFFFF, 1), 0) << "0xFFFF is the end in the 16-bit form";
  EXPECT_EQ(FileReadLong(h, Data(), 0xFFFFFFFFu, 1), 0) << "all 32 bits set is the end";
  EXPECT_EQ(FileSize(h, &record, nullptr), 0);
  // Four records of 4 bytes end at byte 16, which is the start of record 5.
  EXPECT_EQ(record, 5);
  EXPECT_EQ(FileReadLong(h, Data(), 0x0000FFFFu, 1), 0) << "a low word of 0xFFFF alone is record 65535";
  EXPECT_EQ(FileSize(h, &record, nullptr), 0);
  EXPECT_EQ(record, 65535);
  // Bit 7 stays set after a FileReadLong; the 16-bit FileRead below clears it.
  EXPECT_EQ(HandleTable()[0].flags, 0x80);
  EXPECT_EQ(FileReadLong(h, Data(), 0x00000003u, 1), 4);
  EXPECT_EQ(DataBytes(4), "CCCC");
  EXPECT_EQ(FileRead(h, Data(), 4, 1), 4);
  EXPECT_EQ(HandleTable()[0].flags, 0x00);
  EXPECT_EQ(FileClose(h), 0);
}

// 127 records of 512 bytes are 65024 bytes, which fit in a 16-bit count; 128 records are 65536,
// which do not, so that read is refused with no error code and the buffer keeps its byte.
TEST_F(FileHandlesTest, TransfersAbove65535BytesAreRefusedUntouched) {
  const std::string bytes(127 * 512, 'x');
  const int16_t h = OpenExisting("BIG.DAT", bytes, 512);
  ASSERT_GT(h, 0);
  // A far buffer of its own, since 65024 bytes would not fit the fixture's 256.
  const FarPtr big{0x0000, 0x3000};
  pokeb(big, 'u');
  EXPECT_EQ(FileRead(h, big, 1, 128), -1);
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_EQ(peekb(big), 'u');
  EXPECT_EQ(FileRead(h, big, 1, 127), int16_t(127 * 512));
  EXPECT_EQ(peekb(big), 'x');
}

// Ten records of 10 bytes, opened read/write; a zero-byte DOS write at record 4 (byte 30) sets the
// end of the file there.
TEST_F(FileHandlesTest, WriteOfNoRecordsAtARecordCutsTheFile) {
  const int16_t h = OpenExisting("CUT.DAT", std::string(100, 'z'), 10, 2);
  ASSERT_GT(h, 0);
  EXPECT_EQ(FileWrite(h, Data(), 4, 0), 0);
  uint32_t size = 0;
  EXPECT_EQ(FileSize(h, nullptr, &size), 0);
  EXPECT_EQ(size, 30u);
  EXPECT_EQ(FileClose(h), 0);
  EXPECT_EQ(pc.get("CUT.DAT"), std::string(30, 'z'));
}

// The fault lands on the first DOS call FileSize makes (the seek to the end) or on the second (the
// seek back).
TEST_F(FileHandlesTest, FailedSeekOfTheSizeIsReturnedAndRecorded) {
  // The seek to the end fails, or the seek back to the tracked position.
  for (const uint64_t failedSeek : {1, 2}) {
    SCOPED_TRACE(failedSeek);
    ResetFileHandles();
    const int16_t h = OpenExisting("S.DAT", "size", 1);
    ASSERT_GT(h, 0);
    pc.dos().faults().plant(
        {pc.dos().faults().calls() + failedSeek, machine::Fault::Kind::kError, machine::DosError::kAccessDenied});
    uint32_t size = 0;
    EXPECT_EQ(FileSize(h, nullptr, &size), 5);
    EXPECT_EQ(LastFileError(), 5);
    EXPECT_EQ(HandleTable()[0].lastError, 0) << "the file itself did not fail";
    EXPECT_EQ(FileClose(h), 0);
  }
}

// Date 3 Feb 2001 packs as 21 << 9 | 2 << 5 | 3 = 10819, time 4:05:12 as 4 << 11 | 5 << 5 | 6 =
// 8358 (seconds in 2-second units); the casts read the query result as the unsigned stamp.
TEST_F(FileHandlesTest, TimeAndDateAreQueriedWithZeroAndSetOneWordAtATime) {
  const int16_t h = OpenExisting("T.DAT", "t", 1, 2);
  ASSERT_GT(h, 0);
  const uint16_t date = (uint16_t(2001 - 1980) << 9) | (2 << 5) | 3;
  const uint16_t time = (uint16_t(4) << 11) | (5 << 5) | 6;
  EXPECT_EQ(FileDate(h, date), 0);
  EXPECT_EQ(FileTime(h, time), 0);
  EXPECT_EQ(uint16_t(FileDate(h, 0)), date);
  EXPECT_EQ(uint16_t(FileTime(h, 0)), time);
  EXPECT_EQ(FileClose(h), 0);
  // Reopening shows that the stamps reached the directory and were not only held by the handle.
  const int16_t again = FileOpen("C:\\T.DAT", 1, 0);
  EXPECT_EQ(uint16_t(FileDate(again, 0)), date);
  EXPECT_EQ(uint16_t(FileTime(again, 0)), time);
  EXPECT_EQ(FileClose(again), 0);
}

// A not-ready drive fails the open with a code, FileDelete returns that same code, nothing is
// printed to ask the user, no slot is kept and the file is untouched.
TEST_F(FileHandlesTest, NotReadyDriveFailsWithoutAQuestion) {
  pc.put("A.TXT", "a");
  pc.driveC().notReady = true;
  EXPECT_EQ(FileOpen("C:\\A.TXT", 1, 0), -1);
  EXPECT_NE(LastFileError(), 0);
  EXPECT_EQ(FileDelete("C:\\A.TXT"), LastFileError());
  EXPECT_EQ(pc.output(), "");
  EXPECT_EQ(FreeSlots(), size_t(kHandleSlots));
  pc.driveC().notReady = false;
  EXPECT_TRUE(pc.has("A.TXT"));
}

// A write-protected disk gives DOS's error word 0; every service that
// returns a code reports it as 19, never as the 0 of success.
TEST_F(FileHandlesTest, WriteProtectedDiskIsNeverASuccess) {
  // Opened read/write before the protection is set, so only the later services meet it.
  pc.put("A.TXT", "a");
  const int16_t h = FileOpen("C:\\A.TXT", 1, 2);
  ASSERT_GT(h, 0);
  pc.driveC().writeProtected = true;
  EXPECT_EQ(FileWrite(h, Data(), 1, 1), -1);
  EXPECT_EQ(LastFileError(), 19);
  EXPECT_EQ(HandleTable()[0].lastError, 19);
  EXPECT_EQ(FileSize(h, nullptr, nullptr), 19) << "the slot remembers the failure";
  EXPECT_EQ(FileDelete("C:\\A.TXT"), 19);
  EXPECT_EQ(FileRename("C:\\A.TXT", "C:\\B.TXT"), 19);
  EXPECT_EQ(FileSetAttributes("C:\\A.TXT", 0x21), 19);
  // The create fails like the open family does, with -1 rather than a code.
  EXPECT_EQ(FileCreate("C:\\NEW.TXT", 1, 0x20), -1);
  // With the protection lifted the close succeeds, and the file still holds its one byte.
  pc.driveC().writeProtected = false;
  EXPECT_EQ(FileClose(h), 0);
  EXPECT_EQ(pc.get("A.TXT"), "a");
}

// The planted write-protect fault hits the close itself; the slot is freed anyway, so a second
// close of the same handle is an unknown handle (6).
TEST_F(FileHandlesTest, FailedCloseFreesTheSlotAndReportsItsCode) {
  const int16_t h = OpenExisting("A.TXT", "a", 1, 2);
  ASSERT_GT(h, 0);
  pc.dos().faults().plant({pc.dos().faults().calls() + 1, machine::Fault::Kind::kWriteProtect});
  EXPECT_EQ(FileClose(h), 19);
  EXPECT_EQ(LastFileError(), 19);
  EXPECT_EQ(FreeSlots(), size_t(kHandleSlots));
  EXPECT_EQ(FileClose(h), -1);
  EXPECT_EQ(LastFileError(), 6);
}

// Rename of a name already renamed away gives 2 (file not found); 0x21 is read-only plus archive,
// so the delete is refused with 5 until 0x20 leaves only archive.
TEST_F(FileHandlesTest, PathServicesDeleteRenameAndSetAttributes) {
  pc.put("A.TXT", "a");
  EXPECT_EQ(FileRename("C:\\A.TXT", "C:\\B.TXT"), 0);
  EXPECT_EQ(FileRename("C:\\A.TXT", "C:\\C.TXT"), 2);
  EXPECT_EQ(LastFileError(), 2);
  EXPECT_EQ(FileSetAttributes("C:\\B.TXT", 0x21), 0);
  EXPECT_EQ(FileDelete("C:\\B.TXT"), 5) << "read-only";
  EXPECT_EQ(FileSetAttributes("C:\\B.TXT", 0x20), 0);
  EXPECT_EQ(FileDelete("C:\\B.TXT"), 0);
  EXPECT_FALSE(pc.has("B.TXT"));
  // A 140-character name is refused with 3 (path not found), and the open fails too.
  const std::string tooLong = "C:\\" + std::string(140, 'A');
  EXPECT_EQ(FileDelete(tooLong.c_str()), 3);
  EXPECT_EQ(FileOpen(tooLong.c_str(), 1, 0), -1);
}

// FileCreate empties an existing file, while FileCreateNew refuses it with 80 (file exists).
TEST_F(FileHandlesTest, CreateFamilyMakesTruncatesRefusesAndInvents) {
  pc.put("OLD.TXT", "old");
  const int16_t created = FileCreate("C:\\OLD.TXT", 1, 0x20);
  ASSERT_GT(created, 0);
  EXPECT_EQ(FileClose(created), 0);
  EXPECT_EQ(pc.get("OLD.TXT"), "");
  EXPECT_EQ(FileCreateNew("C:\\OLD.TXT", 1, 0x20), -1);
  EXPECT_EQ(LastFileError(), 80);
  // The path holds only the directory; FileCreateUnique appends the name it invents, which the
  // delete then uses.
  char path[kHandleSlots * 16] = "C:\\";
  const int16_t unique = FileCreateUnique(path, 1, 0x20);
  ASSERT_GT(unique, 0);
  EXPECT_GT(std::string(path).size(), 3u);
  EXPECT_EQ(FileClose(unique), 0);
  EXPECT_EQ(FileDelete(path), 0);
}

}  // namespace
}  // namespace hv
