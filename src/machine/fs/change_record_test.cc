/*
 * Tests ChangeRecorder with each kind of change a run can make, run twice: once with the recorder
 * directly over an in-memory medium and once over a CopyOnWrite layer over it. Every check expects
 * the same record from both. A test drives calls through the recorder, then turns `changes()` into
 * one line per change with Describe and compares the lines. Most cases build their own
 * RecordedMedium, so no case sees another's changes.
 */
#include "machine/fs/change_record.h"

#include <gtest/gtest.h>

#include <sstream>

#include "machine/fs/copy_on_write.h"
#include "support/memory_file_system.h"

namespace hv::machine {
namespace {

// Makes the path relative to the root. A bad text fails the test through EXPECT but still returns
// whatever path MakeDosPath left.
DosPath P(const std::string& text) {
  DosPath path;
  EXPECT_EQ(MakeDosPath("\\", text, false, path), DosError::kNone) << text;
  return path;
}

// The close is asserted because over CopyOnWrite a created file only takes its name when closed.
// With exclusive, createNew refuses a name that is already taken.
void Write(FileSystem& f, const std::string& path, const std::string& bytes, bool exclusive = false) {
  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(exclusive ? f.createNew(P(path), kAttrArchive, file) : f.create(P(path), kAttrArchive, file),
            DosError::kNone)
      << path;
  uint32_t done = 0;
  file->write(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), done);
  ASSERT_EQ(file->close(), DosError::kNone) << path;
}

// The file is opened for reading only, since DOS lets a reader set the time stamp. Over
// CopyOnWrite this goes through the layer's read-only handle, which sets the stamp in the layer.
void Stamp(FileSystem& f, const std::string& path, DosStamp stamp) {
  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(f.open(P(path), FileSystem::Access::kRead, file), DosError::kNone) << path;
  file->setStamp(stamp);
  file->close();
}

// A change in one line: action, path, where from, where the old bytes went.
std::string Describe(const Change& change) {
  // Gives lines such as "renamed \DOS\B.BIN from \HVDRVR.BIN".
  std::ostringstream line;
  line << ActionName(change.action) << " " << change.path.text();
  if (change.from) line << " from " << change.from->text();
  if (change.backup) line << " backup " << change.backup->text();
  return line.str();
}

// Real puts the recorder straight over the medium; Preview puts a copy-on-write layer between
// them.
enum class Run { kReal, kPreview };
const char* NameOf(Run run) { return run == Run::kReal ? "Real" : "Preview"; }
// ctest lists a case by its name, not its bytes.
void PrintTo(Run run, std::ostream* os) { *os << NameOf(run); }

// A medium with a few files, and the recorder over it: over the medium
// itself (a real run) or over a copy-on-write layer over it (a preview).
struct RecordedMedium {
  // The raw pointer is taken before ownership moves into the recorder's chain. It stays valid as
  // long as the recorder lives. DOS is there so files can be renamed into a subdirectory.
  explicit RecordedMedium(Run run) {
    auto memory = std::make_unique<test::MemoryFileSystem>();
    medium = memory.get();
    medium->put("CONFIG.SYS", "FILES=20\r\n");
    medium->put("CONFIG.BAK", "older\r\n");
    medium->put("HVDRVR.BIN", "driver");
    medium->put("AUTOEXEC.BAT", "@ECHO OFF\r\n");
    medium->makeDirectories("DOS");
    std::unique_ptr<FileSystem> beneath = std::move(memory);
    if (run == Run::kPreview) beneath = std::make_unique<CopyOnWrite>(std::move(beneath));
    recorder = std::make_unique<ChangeRecorder>(std::move(beneath));
  }
  // Lines follow the order of `changes()`, which is by path.
  std::vector<std::string> Changes() {
    std::vector<std::string> lines;
    for (const Change& change : recorder->changes()) lines.push_back(Describe(change));
    return lines;
  }

  // Not owned: the recorder owns the medium through the file systems beneath it.
  test::MemoryFileSystem* medium = nullptr;
  std::unique_ptr<ChangeRecorder> recorder;
};

// The same calls give the same record in a real run and in a preview.
class ChangeRecordTest : public ::testing::TestWithParam<Run> {
 protected:
  // The members are set up in this order, so `drive` must be declared before the two pointers
  // taken from it.
  RecordedMedium drive{GetParam()};
  test::MemoryFileSystem* medium = drive.medium;
  ChangeRecorder* recorder = drive.recorder.get();
  std::vector<std::string> Changes() { return drive.Changes(); }
};

// The name generator makes the suffixes Real and Preview rather than parameter indexes.
INSTANTIATE_TEST_SUITE_P(Runs, ChangeRecordTest, ::testing::Values(Run::kReal, Run::kPreview),
                         [](const auto& info) { return NameOf(info.param); });

TEST_P(ChangeRecordTest, EachKindOfChange) {
  struct Case {
    const char* what;
    std::function<void(FileSystem&)> calls;
    std::vector<std::string> changes;
  };
  const DosStamp stamp{0x6000, 0x5A21};
  const Case cases[] = {
      {"nothing changed", [](FileSystem&) {}, {}},
      {"CONFIG.SYS rewritten with a backup",
       [](FileSystem& f) {
         // The usual backup step: drop the old backup, move the file aside, write it anew. It is
         // recorded as a rename into CONFIG.BAK plus a replacement that names CONFIG.BAK as where
         // the old bytes went.
         ASSERT_EQ(f.remove(P("CONFIG.BAK")), DosError::kNone);
         ASSERT_EQ(f.rename(P("CONFIG.SYS"), P("CONFIG.BAK")), DosError::kNone);
         Write(f, "CONFIG.SYS", "DEVICE=HVDRVR.BIN\r\n", true);
       },
       {"renamed \\CONFIG.BAK from \\CONFIG.SYS", "replaced \\CONFIG.SYS backup \\CONFIG.BAK"}},
      {"a file made", [](FileSystem& f) { Write(f, "TROVA.OVL", "overlay"); }, {"created \\TROVA.OVL"}},
      {"a file removed", [](FileSystem& f) { ASSERT_EQ(f.remove(P("HVDRVR.BIN")), DosError::kNone); },
       {"removed \\HVDRVR.BIN"}},
      {"a file rewritten in place", [](FileSystem& f) { Write(f, "AUTOEXEC.BAT", "@ECHO ON\r\n"); },
       {"replaced \\AUTOEXEC.BAT"}},
      {"attributes", [](FileSystem& f) { ASSERT_EQ(f.setAttributes(P("HVDRVR.BIN"), 0x21), DosError::kNone); },
       {"attributes \\HVDRVR.BIN"}},
      {"a time stamp", [&](FileSystem& f) { Stamp(f, "HVDRVR.BIN", stamp); }, {"time stamp \\HVDRVR.BIN"}},
      {"renamed twice",
       [](FileSystem& f) {
         // The two renames fold into one change, from where the file began to where it ended.
         ASSERT_EQ(f.rename(P("HVDRVR.BIN"), P("DOS\\A.BIN")), DosError::kNone);
         ASSERT_EQ(f.rename(P("DOS\\A.BIN"), P("DOS\\B.BIN")), DosError::kNone);
       },
       {"renamed \\DOS\\B.BIN from \\HVDRVR.BIN"}},
      {"made and removed again",
       [](FileSystem& f) {
         // The before and after states are both absent, so no change is recorded.
         Write(f, "TEMP.$$$", "scratch");
         ASSERT_EQ(f.remove(P("TEMP.$$$")), DosError::kNone);
       },
       {}},
      {"renamed and back",
       [](FileSystem& f) {
         // The path ends holding what it began with, so both renames vanish from the record.
         ASSERT_EQ(f.rename(P("CONFIG.SYS"), P("CONFIG.OLD")), DosError::kNone);
         ASSERT_EQ(f.rename(P("CONFIG.OLD"), P("CONFIG.SYS")), DosError::kNone);
       },
       {}},
      {"a directory made", [](FileSystem& f) { ASSERT_EQ(f.makeDirectory(P("HV")), DosError::kNone); },
       {"created \\HV"}},
      {"refused calls change nothing",
       [](FileSystem& f) {
         // The rename is refused because CONFIG.BAK exists, and the remove because NONE.SYS does
         // not. A refused call records nothing.
         EXPECT_EQ(f.rename(P("CONFIG.SYS"), P("CONFIG.BAK")), DosError::kAccessDenied);
         EXPECT_EQ(f.remove(P("NONE.SYS")), DosError::kFileNotFound);
       },
       {}},
  };
  // Each case gets a fresh medium, and SCOPED_TRACE names the case in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedMedium fresh(GetParam());
    c.calls(*fresh.recorder);
    EXPECT_EQ(fresh.Changes(), c.changes);
  }
}

// The file is moved aside to CONFIG.$$$, written anew and made read-only. That gives two changes,
// and "\CONFIG.$$$" sorts first because '$' is below 'S'.
TEST_P(ChangeRecordTest, OldAndNewStatesOfAReplacedFile) {
  ASSERT_EQ(recorder->rename(P("CONFIG.SYS"), P("CONFIG.$$$")), DosError::kNone);
  Write(*recorder, "CONFIG.SYS", "BUFFERS=25\r\nFILES=20\r\n", true);
  ASSERT_EQ(recorder->setAttributes(P("CONFIG.SYS"), kAttrReadOnly), DosError::kNone);
  const std::vector<Change> changes = recorder->changes();
  ASSERT_EQ(changes.size(), 2u);
  const Change& config = changes[1];
  EXPECT_EQ(config.path.text(), "\\CONFIG.SYS");
  EXPECT_EQ(config.before.bytes, "FILES=20\r\n");
  // setAttributes stores the value whole, so afterwards read-only takes the place of archive
  // rather than joining it.
  EXPECT_EQ(config.before.attributes, kAttrArchive);
  EXPECT_EQ(config.after.bytes, "BUFFERS=25\r\nFILES=20\r\n");
  EXPECT_EQ(config.after.attributes, kAttrReadOnly);
  EXPECT_EQ(changes[0].after.bytes, "FILES=20\r\n");
}

// A run that is undone changed nothing; in a preview the medium is never
// written at all.
TEST_P(ChangeRecordTest, UndoneRunAndPreviewLeaveTheMedium) {
  // A snapshot of the medium's own files, to show that a preview never writes them.
  const auto before = medium->files();
  Write(*recorder, "CONFIG.SYS", "new");
  ASSERT_EQ(recorder->remove(P("AUTOEXEC.BAT")), DosError::kNone);
  // In a preview, undo empties the layer. The new states then equal the old ones, so the record
  // becomes empty.
  if (GetParam() == Run::kPreview) {
    EXPECT_EQ(medium->files(), before);
    ASSERT_EQ(recorder->undoRun(), DosError::kNone);
    EXPECT_TRUE(Changes().empty());
  } else {
    // A medium without a journal keeps what the run did, even when undone.
    ASSERT_EQ(recorder->undoRun(), DosError::kNone);
    EXPECT_EQ(Changes(), (std::vector<std::string>{"removed \\AUTOEXEC.BAT", "replaced \\CONFIG.SYS"}));
  }
}

}  // namespace
}  // namespace hv::machine
