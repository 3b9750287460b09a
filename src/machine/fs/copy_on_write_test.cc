/*
 * Checks that a CopyOnWrite layer over a memory file system, or over a host directory mapped for a
 * read-only run, keeps a run's changes to itself, answers errors as the medium would, and drops
 * its changes on undoRun. The fixture builds the same tree on both bases. It keeps a plain pointer
 * to the base before the layer takes ownership of it. Tests compare Walk listings of that base,
 * and snapshots of the host directory, before and after. Walk turns a file system into a map from
 * path text to attributes, stamp and bytes, so equal maps mean DOS sees nothing different.
 */
#include "machine/fs/copy_on_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "machine/fs/change_record.h"
#include "machine/hostdir/host_directory.h"
#include "support/memory_file_system.h"
#include "support/temp_directory.h"
#include "support/tree_snapshot.h"

namespace hv::machine {
namespace {

namespace fs = std::filesystem;

// Parses text from the root with wildcards off. A text MakeDosPath refuses fails the test but
// still returns a path, so the calling test keeps running.
DosPath P(const std::string& text) {
  DosPath path;
  EXPECT_EQ(MakeDosPath("\\", text, false, path), DosError::kNone) << text;
  return path;
}

// A host directory as a preview maps it: for a run that writes nothing.
std::unique_ptr<FileSystem> MapReadOnly(const std::string& root) {
  // Both flags set: the medium is never written and is locked shared, and no journal is kept, so
  // only the layer can hold the run's changes.
  MediumUse use;
  use.writeProtected = use.readOnlyRun = true;
  MapError error;
  auto directory = HostDirectory::Map(root, use, error);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void;
  // a failed map returns the empty pointer.
  EXPECT_TRUE(directory) << error.text;
  return directory;
}

// Everything DOS sees on a file system, one line a path.
void Walk(FileSystem& fileSystem, const DosPath& directory, std::map<std::string, std::string>& out) {
  std::vector<DosEntry> entries;
  // An ASSERT here leaves only this helper, not the test that called it.
  ASSERT_EQ(fileSystem.list(directory, "*.*", entries), DosError::kNone) << directory.text();
  for (const DosEntry& entry : entries) {
    DosPath path = directory;
    path.parts.push_back(entry.name);
    const PathState state = ReadPathState(fileSystem, path);
    // Attributes, date:time and bytes all go into one value, so two maps are equal only when every
    // path agrees on all three.
    out[path.text()] = std::to_string(state.attributes) + " " + std::to_string(state.stamp.date) + ":" +
                       std::to_string(state.stamp.time) + " " + state.bytes;
    // Recurses into every directory, so a whole subtree lands in the same map under its full path
    // text.
    if (state.directory) Walk(fileSystem, path, out);
  }
}
// DosPath{} is the root, whose text is "\".
std::map<std::string, std::string> Walk(FileSystem& fileSystem) {
  std::map<std::string, std::string> out;
  Walk(fileSystem, DosPath{}, out);
  return out;
}

// The file takes its name only on close, so close's result is what tells whether the file reached
// the medium.
DosError WriteFile(FileSystem& fileSystem, const std::string& path, const std::string& bytes) {
  std::unique_ptr<OpenFile> file;
  if (DosError error = fileSystem.create(P(path), kAttrArchive, file); error != DosError::kNone) return error;
  uint32_t done = 0;
  file->write(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), done);
  return file->close();
}

std::string ReadFile(FileSystem& fileSystem, const std::string& path) {
  const PathState state = ReadPathState(fileSystem, P(path));
  return state.exists ? state.bytes : "<none>";
}

enum class Base { kMemory, kHostDirectory };
// Gives the suffix of each instantiated test name.
const char* NameOf(Base base) { return base == Base::kMemory ? "Memory" : "HostDirectory"; }
// ctest lists a case by its name, not its bytes.
void PrintTo(Base base, std::ostream* os) { *os << NameOf(base); }

// The layer over each kind of medium: the run's view changes, the medium's
// never does, and undo shows the medium again.
class CopyOnWriteTest : public ::testing::TestWithParam<Base> {
 protected:
  CopyOnWriteTest() {
    setenv("TZ", "UTC", 1);
    tzset();
    std::unique_ptr<FileSystem> base;
    if (GetParam() == Base::kMemory) {
      auto memory = std::make_unique<test::MemoryFileSystem>();
      memory->put("CONFIG.SYS", "FILES=20\r\n");
      // Read-only here comes from the attribute bits; on the host it comes from the removed write
      // permissions below.
      memory->put("CONFIG.BAK", "old\r\n", kAttrArchive | kAttrReadOnly);
      memory->put("DOS/HIMEM.SYS", "himem");
      memory->put("AUTOEXEC.BAT", "@ECHO OFF\r\n");
      memory->put("DIR/SUB/X.TXT", "x");
      base = std::move(memory);
    } else {
      const fs::path root = host.path();
      // Host names in lower case are reached through their upper-case DOS names, the same paths
      // the memory base uses.
      std::ofstream(root / "config.sys") << "FILES=20\r\n";
      std::ofstream(root / "CONFIG.BAK") << "old\r\n";
      fs::permissions(root / "CONFIG.BAK", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      fs::create_directories(root / "dos");
      std::ofstream(root / "dos" / "himem.sys") << "himem";
      std::ofstream(root / "AUTOEXEC.BAT") << "@ECHO OFF\r\n";
      fs::create_directories(root / "DIR" / "SUB");
      std::ofstream(root / "DIR" / "SUB" / "X.TXT") << "x";
      // The link is never listed, so both bases show the same root names to the tests.
      fs::create_symlink("/etc/passwd", root / "LINK.TXT");
      base = MapReadOnly(root.string());
    }
    // Taken before the move; it stays valid as long as the layer owns the base.
    baseView = base.get();
    layer = std::make_unique<CopyOnWrite>(std::move(base));
  }

  // Declared first, so it is destroyed last: the layer, and the mapped directory it owns, go
  // before the temporary directory is removed.
  test::TempDirectory host{"hvcow"};
  FileSystem* baseView = nullptr;
  std::unique_ptr<CopyOnWrite> layer;
};

// Runs every TEST_P once per base, named Memory and HostDirectory.
INSTANTIATE_TEST_SUITE_P(Bases, CopyOnWriteTest, ::testing::Values(Base::kMemory, Base::kHostDirectory),
                         [](const auto& info) { return NameOf(info.param); });

TEST_P(CopyOnWriteTest, EveryChangeStaysInTheLayer) {
  // Two yardsticks: what DOS sees through the bare base, and the host bytes on disk, which the
  // memory base leaves empty.
  const auto baseBefore = Walk(*baseView);
  const auto hostBefore = test::SnapshotTree(host.path());

  EXPECT_EQ(layer->remove(P("CONFIG.BAK")), DosError::kAccessDenied);  // read-only, as on the medium
  // Clearing read-only is what lets the next remove succeed.
  ASSERT_EQ(layer->setAttributes(P("CONFIG.BAK"), kAttrArchive), DosError::kNone);
  ASSERT_EQ(layer->remove(P("CONFIG.BAK")), DosError::kNone);
  // Works only because CONFIG.BAK was just removed; rename never replaces an entry.
  ASSERT_EQ(layer->rename(P("CONFIG.SYS"), P("CONFIG.BAK")), DosError::kNone);
  ASSERT_EQ(WriteFile(*layer, "CONFIG.SYS", "DEVICE=HVDRVR.BIN\r\n"), DosError::kNone);
  ASSERT_EQ(layer->setAttributes(P("DOS\\HIMEM.SYS"), kAttrReadOnly), DosError::kNone);
  ASSERT_EQ(layer->rename(P("DIR"), P("NEWDIR")), DosError::kNone);
  ASSERT_EQ(WriteFile(*layer, "NEWDIR\\SUB\\Y.TXT", "y"), DosError::kNone);
  ASSERT_EQ(layer->makeDirectory(P("EMPTY")), DosError::kNone);
  std::unique_ptr<OpenFile> file;
  // Writing "X!" at position 0 over "x" leaves the file 2 bytes long.
  ASSERT_EQ(layer->open(P("NEWDIR\\SUB\\X.TXT"), FileSystem::Access::kReadWrite, file), DosError::kNone);
  uint32_t done = 0;
  ASSERT_EQ(file->write(reinterpret_cast<const uint8_t*>("X!"), 2, done), DosError::kNone);
  ASSERT_EQ(file->close(), DosError::kNone);
  // DOS lets a reader set a file's time stamp.
  ASSERT_EQ(layer->open(P("AUTOEXEC.BAT"), FileSystem::Access::kRead, file), DosError::kNone);
  // The stamp is set through a handle opened only for reading; the write after it is still
  // refused.
  const DosStamp stamp{0x6000, 0x1C21};
  ASSERT_EQ(file->setStamp(stamp), DosError::kNone);
  EXPECT_EQ(file->write(reinterpret_cast<const uint8_t*>("no"), 2, done), DosError::kAccessDenied);
  ASSERT_EQ(file->close(), DosError::kNone);

  EXPECT_EQ(ReadFile(*layer, "CONFIG.SYS"), "DEVICE=HVDRVR.BIN\r\n");
  EXPECT_EQ(ReadPathState(*layer, P("AUTOEXEC.BAT")).stamp, stamp);
  // CONFIG.BAK now holds the old CONFIG.SYS bytes from the rename.
  EXPECT_EQ(ReadFile(*layer, "CONFIG.BAK"), "FILES=20\r\n");
  EXPECT_EQ(ReadFile(*layer, "NEWDIR\\SUB\\X.TXT"), "X!");
  EXPECT_EQ(ReadFile(*layer, "NEWDIR\\SUB\\Y.TXT"), "y");
  EXPECT_EQ(ReadFile(*layer, "DIR\\SUB\\X.TXT"), "<none>");
  EXPECT_EQ(layer->checkDirectory(P("DIR")), DosError::kPathNotFound);
  uint8_t attributes = 0;
  ASSERT_EQ(layer->attributes(P("DOS\\HIMEM.SYS"), attributes), DosError::kNone);
  // Exactly kAttrReadOnly: setAttributes replaces the bits rather than adding to them.
  EXPECT_EQ(attributes, kAttrReadOnly);
  std::vector<DosEntry> root;
  ASSERT_EQ(layer->list(DosPath{}, "*.*", root), DosError::kNone);
  std::vector<std::string> names;
  for (const DosEntry& entry : root) names.push_back(entry.name);
  // Name order, with DIR gone, the renamed and new entries present, and LINK.TXT never shown.
  EXPECT_EQ(names, (std::vector<std::string>{"AUTOEXEC.BAT", "CONFIG.BAK", "CONFIG.SYS", "DOS", "EMPTY", "NEWDIR"}));

  // After all those changes neither the base's DOS view nor the host tree has moved.
  EXPECT_EQ(Walk(*baseView), baseBefore);
  EXPECT_EQ(test::SnapshotTree(host.path()), hostBefore);

  // Undo drops every change, so the layer shows the medium as it was before the run.
  ASSERT_EQ(layer->undoRun(), DosError::kNone);
  EXPECT_EQ(Walk(*layer), baseBefore);
}

// What the layer answers for a path the run has touched is what the medium
// would answer after the same calls.
TEST_P(CopyOnWriteTest, AnswersAsTheMediumDoes) {
  // what labels a failure; call runs on any FileSystem so the same case can run before and after
  // the layer takes a path.
  struct Case {
    const char* what;
    std::function<DosError(FileSystem&)> call;
    DosError expected;
  };
  // Shared by the lambdas that capture by reference; each successful call leaves its file here.
  std::unique_ptr<OpenFile> file;
  const Case cases[] = {
      {"rename onto a name in use", [](FileSystem& f) { return f.rename(P("CONFIG.SYS"), P("CONFIG.BAK")); },
       DosError::kAccessDenied},
      {"rename a directory elsewhere", [](FileSystem& f) { return f.rename(P("DIR"), P("DOS\\DIR")); },
       DosError::kAccessDenied},
      {"exclusive create of a file there",
       [&](FileSystem& f) { return f.createNew(P("DOS\\HIMEM.SYS"), kAttrArchive, file); }, DosError::kFileExists},
      {"create in a missing directory", [&](FileSystem& f) { return f.create(P("NONE\\X"), kAttrArchive, file); },
       DosError::kPathNotFound},
      {"open a directory", [&](FileSystem& f) { return f.open(P("DOS"), FileSystem::Access::kRead, file); },
       DosError::kAccessDenied},
      {"remove a non-empty directory", [](FileSystem& f) { return f.removeDirectory(P("DIR\\SUB")); },
       DosError::kAccessDenied},
      {"make a directory that is a file", [](FileSystem& f) { return f.makeDirectory(P("CONFIG.SYS")); },
       DosError::kAccessDenied},
      {"remove a device", [](FileSystem& f) { return f.remove(P("NUL")); }, DosError::kAccessDenied},
      {"open for writing a read-only file",
       [&](FileSystem& f) { return f.open(P("CONFIG.BAK"), FileSystem::Access::kWrite, file); },
       DosError::kAccessDenied},
  };
  // Once on paths the layer has not touched, once after the layer took them.
  for (const Case& c : cases) EXPECT_EQ(c.call(*layer), c.expected) << c.what;
  // Renaming there and back leaves DIR where it was but held by the layer.
  ASSERT_EQ(layer->rename(P("DIR"), P("MOVED")), DosError::kNone);
  ASSERT_EQ(layer->rename(P("MOVED"), P("DIR")), DosError::kNone);
  // Sets the same bits CONFIG.BAK already had, so the layer now holds it without changing what the
  // cases expect.
  ASSERT_EQ(layer->setAttributes(P("CONFIG.BAK"), kAttrArchive | kAttrReadOnly), DosError::kNone);
  ASSERT_EQ(layer->setAttributes(P("DOS\\HIMEM.SYS"), kAttrArchive), DosError::kNone);
  ASSERT_EQ(WriteFile(*layer, "CONFIG.SYS", "new"), DosError::kNone);
  // Same cases, same errors, now on paths the layer holds.
  for (const Case& c : cases) EXPECT_EQ(c.call(*layer), c.expected) << c.what << ", in the layer";
}

// A created file takes its name only when closed, and a file open when its
// name goes keeps its bytes.
TEST_P(CopyOnWriteTest, OpenFilesOutliveTheirNames) {
  std::unique_ptr<OpenFile> created, opened;
  // The created file is not visible while open.
  ASSERT_EQ(layer->create(P("NEW.TXT"), kAttrArchive, created), DosError::kNone);
  EXPECT_EQ(ReadFile(*layer, "NEW.TXT"), "<none>");
  ASSERT_EQ(created->close(), DosError::kNone);
  // After close it exists, and with nothing written it reads as empty.
  EXPECT_EQ(ReadFile(*layer, "NEW.TXT"), "");

  ASSERT_EQ(layer->open(P("CONFIG.SYS"), FileSystem::Access::kRead, opened), DosError::kNone);
  // The open handle survives removal of its name and its replacement by a new file.
  ASSERT_EQ(layer->remove(P("CONFIG.SYS")), DosError::kNone);
  ASSERT_EQ(WriteFile(*layer, "CONFIG.SYS", "other"), DosError::kNone);
  uint8_t bytes[32];
  uint32_t done = 0;
  ASSERT_EQ(opened->read(bytes, sizeof bytes, done), DosError::kNone);
  // The read returns the bytes from before the remove, not "other".
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), done), "FILES=20\r\n");
}

// What the host directory refuses (a symbolic link) it refuses through the
// layer too, and never shows.
TEST(CopyOnWriteHostTest, RefusalsOfTheMediumPassThrough) {
  // Its own directory with only the link, so an empty listing shows the link is hidden.
  test::TempDirectory host("hvcow");
  fs::create_symlink("/etc/passwd", host.path() / "LINK.TXT");
  // The layer owns the mapped directory for the rest of the test.
  CopyOnWrite layer(MapReadOnly(host.path().string()));
  std::unique_ptr<OpenFile> file;
  EXPECT_EQ(layer.open(P("LINK.TXT"), FileSystem::Access::kRead, file), DosError::kAccessDenied);
  EXPECT_EQ(layer.create(P("LINK.TXT"), kAttrArchive, file), DosError::kAccessDenied);
  EXPECT_EQ(layer.rename(P("LINK.TXT"), P("OTHER.TXT")), DosError::kAccessDenied);
  // The medium's reason for refusing reaches the caller through the layer's denial().
  EXPECT_EQ(layer.denial(), "LINK.TXT: \"LINK.TXT\" is a symbolic link on the host");
  std::vector<DosEntry> entries;
  ASSERT_EQ(layer.list(DosPath{}, "*.*", entries), DosError::kNone);
  // The link is the only host entry, and it is never listed.
  EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace hv::machine
