/*
 * Checks the journal format end to end. The tests cover the CRC against known values, a round trip
 * of every record kind, and a cut at every byte of a sample journal. They also separate torn tails
 * from journals damaged elsewhere and from records that Fits refuses.
 */
#include "machine/fs/journal_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::machine {
namespace {

using Kind = JournalRecord::Kind;

JournalRecord Make(Kind kind, std::string path = "", std::string other = "") {
  JournalRecord record;
  record.kind = kind;
  record.path = std::move(path);
  record.other = std::move(other);
  return record;
}

// A journal of a short run: every kind of change, then undone marks.
std::vector<JournalRecord> SampleRun() {
  JournalRecord begin = Make(Kind::kBegin);
  // Non-zero nanoseconds, so both parts of a time are compared on read-back.
  begin.mtime = {1600000000, 123456789};
  JournalRecord attributes = Make(Kind::kAttributes, "CONFIG.SYS");
  attributes.mode = 0100644;
  attributes.hasAttribute = true;
  attributes.attribute = "0x21";
  JournalRecord times = Make(Kind::kTimes, "SUB");
  times.atime = {1500000000, 1};
  // Negative seconds and the largest valid nanoseconds test the edges of the time encoding.
  times.mtime = {-86400, 999999999};
  JournalRecord undone = Make(Kind::kUndone);
  // Index 7 is the second set-aside in SampleRun, an earlier change, so Fits accepts the mark.
  undone.index = 7;
  return {begin,
          Make(Kind::kSetAside, "CONFIG.SYS", ".hvold-1"),
          Make(Kind::kCreated, "SUB/.hvtmp-1-1-DRV.BIN"),
          Make(Kind::kRenamed, "AUTOEXEC.BAT", "AUTOEXEC.BAK"),
          attributes,
          times,
          Make(Kind::kMadeDirectory, "NEW"),
          Make(Kind::kSetAside, "NEW/OLD", ".hvold-2"),
          undone};
}

std::string Journal(const std::vector<JournalRecord>& records) {
  std::string bytes(kJournalMagic);
  for (const auto& record : records) bytes += EncodeRecord(record);
  return bytes;
}

void ExpectSame(const JournalRecord& a, const JournalRecord& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.other, b.other);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.hasAttribute, b.hasAttribute);
  EXPECT_EQ(a.attribute, b.attribute);
  EXPECT_EQ(a.atime.tv_sec, b.atime.tv_sec);
  EXPECT_EQ(a.atime.tv_nsec, b.atime.tv_nsec);
  EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec);
  EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec);
  EXPECT_EQ(a.index, b.index);
}

// Lengths on both sides of the eight-byte steps, against the values of the
// common CRC-32 (zip, PNG).
TEST(JournalRecordTest, Crc32IsTheCommonOne) {
  const std::pair<std::string_view, uint32_t> cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"12345678", 0x9AE0DAAFu},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& [text, crc] : cases) EXPECT_EQ(Crc32(text), crc) << text;
  std::string everyByte(256, '\0');
  for (size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = char(i);
  // All 256 byte values make 32 eight-byte steps with no leftover bytes.
  EXPECT_EQ(Crc32(everyByte), 0x29058C73u);
}

TEST(JournalRecordTest, EveryKindReadsBackAsWritten) {
  const auto run = SampleRun();
  std::vector<JournalRecord> read;
  size_t end = 0;
  std::string problem;
  const std::string bytes = Journal(run);
  ASSERT_EQ(DecodeJournal(bytes, read, end, problem), JournalRead::kWhole) << problem;
  EXPECT_EQ(end, bytes.size());
  ASSERT_EQ(read.size(), run.size());
  for (size_t i = 0; i < run.size(); ++i) ExpectSame(read[i], run[i]);
}

// A crash while appending leaves a prefix of the append: the records before
// it are whole, the cut one is ignored, wherever the cut falls.
TEST(JournalRecordTest, AnAppendCutAnywhereLeavesTheRecordsBeforeIt) {
  const auto run = SampleRun();
  const std::string bytes = Journal(run);
  // boundaries[i] is where record i starts; the last entry is the journal's full size.
  std::vector<size_t> boundaries{kJournalMagic.size()};
  for (const auto& record : run) boundaries.push_back(boundaries.back() + EncodeRecord(record).size());
  // Every cut from an empty file up to one byte short of the whole journal.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<JournalRecord> read;
    size_t end = 0;
    std::string problem;
    const JournalRead result = DecodeJournal(bytes.substr(0, cut), read, end, problem);
    size_t whole = 0;
    while (whole < run.size() && boundaries[whole + 1] <= cut) ++whole;
    // A cut exactly at a record boundary is whole; any other cut, including one inside the magic,
    // is torn.
    const bool atBoundary = cut == boundaries[whole];
    EXPECT_EQ(result, atBoundary ? JournalRead::kWhole : JournalRead::kTorn) << cut << " " << problem;
    EXPECT_EQ(read.size(), whole) << cut;
    // end stays 0 while the magic is incomplete; otherwise it is the boundary after the last whole
    // record.
    EXPECT_EQ(end, cut < kJournalMagic.size() ? 0 : boundaries[whole]) << cut;
  }
}

TEST(JournalRecordTest, ALastRecordWrittenOnlyInPartIsTorn) {
  const auto run = SampleRun();
  const std::string whole = Journal(run);
  // last is where the final undone record starts.
  const size_t last = whole.size() - EncodeRecord(run.back()).size();
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = whole;
  // Flipping a byte in the last payload breaks its CRC, and no whole record follows it.
  flipped[whole.size() - 3] ^= 0x40;
  std::string zeroed = whole;
  // The last record keeps its header, but its payload is zeroed, so its CRC no longer matches.
  std::fill(zeroed.begin() + long(last) + 8, zeroed.end(), '\0');
  const Case cases[] = {
      {"a payload byte lost", flipped},
      {"the tail never reached the disk", zeroed},
      {"zeros after the last record", whole + std::string(4096, '\0')},
      {"a magic never written", std::string(16, '\0')},
  };
  for (const auto& c : cases) {
    std::vector<JournalRecord> read;
    size_t end = 0;
    std::string problem;
    EXPECT_EQ(DecodeJournal(c.bytes, read, end, problem), JournalRead::kTorn) << c.what;
  }
}

TEST(JournalRecordTest, AJournalDamagedBeforeItsEndOrHoldingWhatNoRunWritesIsDamaged) {
  const auto run = SampleRun();
  const std::string whole = Journal(run);
  auto withRecord = [&](size_t at, const JournalRecord& record) {
    auto records = run;
    records.insert(records.begin() + long(at), record);
    return Journal(records);
  };
  // The problem reported for the record that follows before.
  auto unusableAfter = [](const std::vector<JournalRecord>& before) {
    // A record appended after before starts at the size of the journal that holds before.
    return "record at byte " + std::to_string(Journal(before).size()) + " cannot be used";
  };
  // Cases that insert at position 3 expect the fourth record to be refused.
  const std::string fourth = unusableAfter({run[0], run[1], run[2]});
  const size_t second = Journal({run[0]}).size();
  std::string middle = whole;
  // Byte 20 of the second record is byte 12 of its payload, inside the mode field. Whole records
  // follow it, so this is damage at that record rather than a tear.
  middle[second + 20] ^= 0x01;
  // 42 is not a Kind, so Fits falls through to false.
  JournalRecord unknown = Make(Kind(42), "X");
  JournalRecord undoneBegin = Make(Kind::kUndone);
  // Index 0 names the begin record, which is not a change.
  undoneBegin.index = 0;
  JournalRecord badTime = Make(Kind::kTimes, "X");
  // One second's worth of nanoseconds is just outside the valid range.
  badTime.mtime.tv_nsec = 1000000000;
  struct Case {
    const char* what;
    std::string bytes;
    std::string problem;
  };
  const Case cases[] = {
      {"a record damaged in the middle", middle, "damaged record at byte " + std::to_string(second)},
      {"not a journal", "#!/bin/sh\nrm -rf /\n", "not a run journal"},
      {"an unknown kind", withRecord(3, unknown), fourth},
      {"a path above the root", withRecord(3, Make(Kind::kCreated, "../etc/passwd")), fourth},
      {"an absolute path", withRecord(3, Make(Kind::kCreated, "/etc/passwd")), fourth},
      {"a set-aside name of another's", withRecord(3, Make(Kind::kSetAside, "A", "B")), fourth},
      {"a begin that is not first", withRecord(3, Make(Kind::kBegin)), fourth},
      {"no begin", Journal({run[1]}), unusableAfter({})},
      {"undone mark for no change", withRecord(3, undoneBegin), fourth},
      {"nanoseconds out of range", withRecord(3, badTime), fourth},
      {"a record after the commit", Journal({run[0], Make(Kind::kCommit), run[1]}),
       unusableAfter({run[0], Make(Kind::kCommit)})},
  };
  for (const auto& c : cases) {
    std::vector<JournalRecord> read;
    size_t end = 0;
    std::string problem;
    EXPECT_EQ(DecodeJournal(c.bytes, read, end, problem), JournalRead::kDamaged) << c.what;
    EXPECT_EQ(problem, c.problem) << c.what;
  }
}

}  // namespace
}  // namespace hv::machine
