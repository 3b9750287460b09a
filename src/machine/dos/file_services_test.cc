/*
 * Tests of the INT 21h file services, driven through the machine's int86x as a program would call
 * them. DosCalls puts paths and data in guest memory at fixed offsets of one segment, raises the
 * interrupt and reads registers and memory back. The machine, dos and files members are declared
 * in that order so that FileServices can register its functions with a constructed Dos.
 * FileServicesTest runs each shared case on three media (a host directory, a memory file system
 * and copy-on-write over a read-only host directory) and plants or peeks files behind DOS.
 * HostDriveTest covers what only a host directory does, and the standalone tests cover endRun and
 * fault parsing.
 */
#include "machine/dos/file_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "machine/fs/change_record.h"
#include "machine/fs/copy_on_write.h"
#include "machine/fs/journal_record.h"
#include "machine/hostdir/host_directory.h"
#include "machine/machine.h"
#include "support/memory_file_system.h"
#include "support/temp_directory.h"

namespace hv::machine {
namespace {

namespace fs = std::filesystem;

// Every buffer lives in this one segment. kPath and kPath2 are 256 bytes apart, so a path of more
// than 255 characters plus its NUL would run into the second path.
constexpr uint16_t kSeg = 0x2000;
constexpr uint16_t kPath = 0x0000, kPath2 = 0x0100, kBuffer = 0x0200, kDta = 0x0400;

// DOS calls as a program makes them: registers in, registers and guest
// memory out, on a machine whose drives the test gives it.
class DosCalls {
 protected:
  // TZ is set to UTC so that a DOS stamp set in the timestamp test maps to one fixed host mtime.
  // The trace goes to a stream that tests search for messages, and the DTA at kSeg:kDta is where
  // Find reads each found name.
  DosCalls() {
    setenv("TZ", "UTC", 1);
    tzset();
    machine.setTrace(&trace);
    dos.setDta(FarPtr{kDta, kSeg});
  }

  // AH goes in the high byte and AL in the low byte. DS and ES both point at kSeg, so offsets
  // passed in DX, SI or DI all land in the same segment. On failure the carry flag is set and AX
  // holds the DOS error.
  Regs Call(uint8_t ah, uint8_t al = 0, Regs regs = {}) {
    regs.ax = uint16_t((ah << 8) | al);
    regs.ds = regs.es = kSeg;
    machine.int86x(0x21, regs);
    return regs;
  }
  // The NUL is written as well (size + 1), because DOS reads paths as ASCIIZ strings.
  void PutText(uint16_t off, const std::string& text) {
    machine.memory().write(Memory::Linear(kSeg, off), text.c_str(), uint32_t(text.size() + 1));
  }
  // Reads bytes one at a time up to the first NUL, for example a name in the DTA or the buffer
  // that 47h fills.
  std::string TextAt(uint16_t off) {
    std::string text;
    for (uint16_t i = off; char c = char(machine.memory().rd8(Memory::Linear(kSeg, i))); ++i) text += c;
    return text;
  }
  // DX points at the path; CX carries attributes for create, set-attribute and search; AL carries
  // the open mode or sub-function.
  Regs PathCall(uint8_t ah, const std::string& path, uint8_t al = 0, uint16_t cx = 0) {
    PutText(kPath, path);
    Regs regs;
    regs.dx = kPath;
    regs.cx = cx;
    return Call(ah, al, regs);
  }
  // BX holds the handle. CX and DX mean different things for each function: the count and buffer
  // for read and write, the offset halves for seek, and the time and date for 57h.
  Regs HandleCall(uint8_t ah, uint16_t handle, uint8_t al = 0, uint16_t cx = 0, uint16_t dx = 0) {
    Regs regs;
    regs.bx = handle;
    regs.cx = cx;
    regs.dx = dx;
    return Call(ah, al, regs);
  }
  // The default attribute 0x20 is the archive bit. Passing ah 5Bh makes the create exclusive. AX
  // is the handle on success, and a failure is reported without stopping the test.
  uint16_t Create(const std::string& path, uint16_t attributes = 0x20, uint8_t ah = 0x3C) {
    const Regs r = PathCall(ah, path, 0, attributes);
    EXPECT_FALSE(r.carry()) << path << " error " << r.ax;
    return r.ax;
  }
  // CX is the length without the NUL, so an empty string makes a zero-byte write; one test uses
  // that to end a file at its current position.
  Regs Write(uint16_t handle, const std::string& data) {
    PutText(kBuffer, data);
    return HandleCall(0x40, handle, 0, uint16_t(data.size()), kBuffer);
  }
  // AX is the count actually read, which can fall short of size at the end of the file; the string
  // takes only that many bytes.
  std::string Read(uint16_t handle, uint16_t size) {
    const Regs r = HandleCall(0x3F, handle, 0, size, kBuffer);
    EXPECT_FALSE(r.carry());
    std::string data(r.ax, '\0');
    machine.memory().read(Memory::Linear(kSeg, kBuffer), data.data(), r.ax);
    return data;
  }
  void Close(uint16_t handle) { EXPECT_FALSE(HandleCall(0x3E, handle).carry()); }
  // The name only appears on the medium once the handle is closed.
  void WriteFile(const std::string& path, const std::string& data, uint16_t attributes = 0x20) {
    const uint16_t handle = Create(path, attributes);
    Write(handle, data);
    Close(handle);
  }
  // Calls 4Eh once, then 4Fh until the carry flag is set. Any error ends the list, so a failing
  // first call gives an empty vector. Each name is read from DTA offset 1Eh.
  std::vector<std::string> Find(const std::string& pattern, uint16_t attributes) {
    std::vector<std::string> names;
    for (Regs r = PathCall(0x4E, pattern, 0, attributes); !r.carry(); r = Call(0x4F)) {
      names.push_back(TextAt(kDta + 0x1E));
    }
    return names;
  }

  std::ostringstream trace;
  Machine machine;
  Dos dos{machine, HostStreams{}};
  FileServices files{dos};
};

std::string HostFileText(const fs::path& file) {
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

// The host names of a directory, but for the run journal's own (the journal's
// tests look after those).
std::vector<std::string> HostNames(const fs::path& dir) {
  // The names are sorted so that comparisons do not depend on the host's directory order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name != kJournalName && !name.starts_with(kAsidePrefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The copy-on-write layer is over a host directory, which it never writes.
enum class Medium { kHostDirectory, kMemory, kCopyOnWrite };

const char* NameOf(Medium medium) {
  return medium == Medium::kMemory ? "Memory" : medium == Medium::kCopyOnWrite ? "CopyOnWrite" : "HostDirectory";
}
// ctest lists a medium by its name, not its bytes.
void PrintTo(Medium medium, std::ostream* os) { *os << NameOf(medium); }

// The file services as every kind of medium must serve them; C: is the
// current drive, and the test reaches behind DOS's back to plant and peek.
class FileServicesTest : public DosCalls, public ::testing::TestWithParam<Medium> {
 protected:
  // The memory medium is reached through its MemoryFileSystem. The copy-on-write medium maps the
  // host directory as write-protected and read-only, with every change kept in the layer. The
  // default case names the host directory as drive C's medium. C: is made current so that paths
  // without a drive resolve there.
  FileServicesTest() {
    if (GetParam() == Medium::kMemory) {
      memory = &test::MountMemoryDrive(dos, 'C');
    } else if (GetParam() == Medium::kCopyOnWrite) {
      MediumUse readOnlyRun;
      readOnlyRun.writeProtected = readOnlyRun.readOnlyRun = true;
      MapError error;
      // The raw pointer is taken before the layer is moved into the drive, which owns it from then
      // on; Peek reads through it.
      auto layer = std::make_unique<CopyOnWrite>(HostDirectory::Map(host.path().string(), readOnlyRun, error));
      layered = layer.get();
      dos.addDrive('C', Drive::Kind::kLocal, {}).addMedium("C: copy-on-write", std::move(layer));
    } else {
      dos.addDrive('C', Drive::Kind::kLocal, {host.path().string()});
    }
    dos.setCurrentDrive('C');
  }

  // path from the root, '/'-separated.
  void Plant(const std::string& path, const std::string& text) {
    // Outside the memory medium, a plant goes straight into the host directory. The copy-on-write
    // layer still shows it, as the race test expects for that medium.
    if (memory) return memory->put(path, text);
    std::ofstream(host.path() / path) << text;
  }
  void PlantDirectory(const std::string& path) {
    if (memory) return memory->makeDirectories(path);
    fs::create_directories(host.path() / path);
  }
  // For copy-on-write, Peek reads through the layer, so it sees changes the run has not committed,
  // while the host directory stays untouched. A missing name or a directory gives nullopt.
  std::optional<std::string> Peek(const std::string& path) {
    if (memory) return memory->get(path);
    if (layered) {
      DosPath dosPath;
      MakeDosPath("\\", path, false, dosPath);
      const PathState state = ReadPathState(*layered, dosPath);
      if (!state.exists || state.directory) return std::nullopt;
      return state.bytes;
    }
    if (!fs::is_regular_file(host.path() / path)) return std::nullopt;
    return HostFileText(host.path() / path);
  }

  test::TempDirectory host{"hvfs"};
  test::MemoryFileSystem* memory = nullptr;
  CopyOnWrite* layered = nullptr;
};

// The third argument names each instance after its medium instead of an index.
INSTANTIATE_TEST_SUITE_P(Media, FileServicesTest,
                         ::testing::Values(Medium::kHostDirectory, Medium::kMemory, Medium::kCopyOnWrite),
                         [](const ::testing::TestParamInfo<Medium>& info) { return NameOf(info.param); });

// What a host directory adds: host names, temporaries, attributes in an
// extended attribute, mode bits and confinement beneath the directory.
class HostDriveTest : public DosCalls, public ::testing::Test {
 protected:
  // The drive's root is base/drive. Its sibling base/outside holds what the confinement checks
  // must never reach.
  HostDriveTest() {
    fs::create_directories(root);
    fs::create_directories(base.path() / "outside");
    dos.addDrive('C', Drive::Kind::kLocal, {root});
    dos.setCurrentDrive('C');
  }

  void Put(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
  std::string Get(const fs::path& file) { return HostFileText(file); }
  // Runs a host shell command and returns its standard output; used for getfattr and stat.
  static std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char chunk[256];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    pclose(pipe);
    return out;
  }

  // Plants symlinks that point outside the drive, back inside it, at a directory outside, and up
  // two levels. Every symlink is refused with access denied, even in.txt, which stays inside.
  void ExpectConfinement() {
    const fs::path outside = base.path() / "outside";
    fs::create_directories(outside / "dir");
    Put(outside / "secret.txt", "secret");
    Put(base.path() / "SECRET.TXT", "secret");
    Put(root / "inside.txt", "inside");
    fs::create_directories(root / "SUB");
    fs::create_symlink(outside / "secret.txt", root / "link.txt");
    fs::create_symlink("inside.txt", root / "in.txt");
    fs::create_symlink(outside, root / "out");
    fs::create_symlink("../..", root / "SUB" / "up");

    for (const char* path : {"link.txt", "in.txt", "out\\secret.txt", "sub\\up\\secret.txt"}) {
      const Regs r = PathCall(0x3D, path);
      EXPECT_TRUE(r.carry()) << path;
      EXPECT_EQ(r.ax, uint16_t(DosError::kAccessDenied)) << path;
    }
    // A .. that climbs above the root gives file not found, so the names above the drive are never
    // seen.
    for (const char* path : {"..\\secret.txt", "\\..\\..\\secret.txt", "sub\\..\\..\\secret.txt", "/../SECRET.TXT"}) {
      EXPECT_EQ(PathCall(0x3D, path).ax, uint16_t(DosError::kFileNotFound)) << path;
    }
    EXPECT_EQ(PathCall(0x3C, "link.txt", 0, 0x20).ax, uint16_t(DosError::kAccessDenied));
    EXPECT_EQ(PathCall(0x3C, "out\\new.txt", 0, 0x20).ax, uint16_t(DosError::kAccessDenied));
    EXPECT_EQ(PathCall(0x41, "link.txt").ax, uint16_t(DosError::kAccessDenied));
    EXPECT_EQ(PathCall(0x43, "link.txt", 1, 0x01).ax, uint16_t(DosError::kAccessDenied));
    EXPECT_EQ(PathCall(0x3B, "out").ax, uint16_t(DosError::kAccessDenied));
    EXPECT_EQ(PathCall(0x39, "out\\new").ax, uint16_t(DosError::kAccessDenied));
    EXPECT_EQ(PathCall(0x3A, "out\\dir").ax, uint16_t(DosError::kAccessDenied));
    // Here the .. steps stop at the root, so the file is created in the drive's own root and
    // nowhere above it.
    WriteFile("..\\..\\escape.txt", "e");
    EXPECT_TRUE(fs::exists(root / "ESCAPE.TXT"));

    EXPECT_EQ(Get(outside / "secret.txt"), "secret");
    EXPECT_EQ(HostNames(outside), (std::vector<std::string>{"dir", "secret.txt"}));
    EXPECT_FALSE(fs::exists(base.path() / "ESCAPE.TXT"));
    EXPECT_FALSE(fs::exists(base.path().parent_path() / "ESCAPE.TXT"));
    EXPECT_TRUE(fs::is_symlink(root / "link.txt"));
  }

  test::TempDirectory base{"hvfs"};
  fs::path root = base.path() / "drive";
};

// File handles start at 5, and a created file stays invisible to searches and on the medium until
// its close.
TEST_P(FileServicesTest, CreatedFileTakesItsNameOnlyWhenClosed) {
  const uint16_t handle = Create("c:\\new.txt");
  EXPECT_EQ(handle, FileServices::kFirstFileHandle);
  EXPECT_EQ(Write(handle, "hello").ax, 5);
  EXPECT_TRUE(Find("NEW.TXT", 0).empty());
  EXPECT_FALSE(Peek("NEW.TXT"));
  Close(handle);
  EXPECT_EQ(Peek("NEW.TXT"), "hello");

  const uint16_t again = PathCall(0x3D, "new.txt", 0).ax;
  EXPECT_EQ(Read(again, 3), "hel");
  EXPECT_EQ(Read(again, 100), "lo");
  // AL 2 seeks from the end, and DX:AX returns the new position, here the size 5.
  const Regs end = HandleCall(0x42, again, 2, 0, 0);
  EXPECT_EQ(end.ax | (end.dx << 16), 5);
  // AL 1 is relative to the current position, which is already 5; CX:DX FFFF:FFFE is -2, giving 3.
  const Regs back = HandleCall(0x42, again, 1, 0xFFFF, 0xFFFE);  // -2 from the end
  EXPECT_EQ(back.ax, 3);
  EXPECT_EQ(Read(again, 10), "lo");
  // Only seek modes 0 to 2 exist.
  EXPECT_EQ(HandleCall(0x42, again, 3).ax, uint16_t(DosError::kInvalidFunction));
  Close(again);
}

// The file is opened read/write (AL 2) and the position set to 4 through CX:DX 0:4. A write of
// zero bytes then ends the file there, leaving "0123".
TEST_P(FileServicesTest, WriteOfNoBytesEndsTheFileThere) {
  WriteFile("f", "0123456789");
  const uint16_t handle = PathCall(0x3D, "f", 2).ax;
  HandleCall(0x42, handle, 0, 0, 4);
  EXPECT_FALSE(Write(handle, "").carry());
  Close(handle);
  EXPECT_EQ(Peek("F"), "0123");
}

// Each of read-only (0x21), hidden (0x22) and system (0x24) makes a create over the file fail
// without emptying it.
TEST_P(FileServicesTest, CreateNeverEmptiesAProtectedFile) {
  for (const uint16_t attribute : {0x21, 0x22, 0x24}) {
    WriteFile("keep.dat", "precious");
    ASSERT_FALSE(PathCall(0x43, "keep.dat", 1, attribute).carry());
    const Regs r = PathCall(0x3C, "keep.dat", 0, 0x20);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ax, uint16_t(DosError::kAccessDenied)) << attribute;
    EXPECT_EQ(Peek("KEEP.DAT"), "precious");
    // The attribute goes back to 0x20 so that the next pass's WriteFile can replace the file.
    ASSERT_FALSE(PathCall(0x43, "keep.dat", 1, 0x20).carry());
  }
}

// Each path function fails with the DOS error shown. DI points at a second path for rename (56h),
// which reads the new name at ES:DI. The searches at the end check that none of the failed calls
// changed the drive.
TEST_P(FileServicesTest, PathFunctionsFailAsDosDoes) {
  WriteFile("file.txt", "x");
  PlantDirectory("SUB");
  Plant("SUB/INNER.TXT", "i");
  PutText(kPath2, "c:\\other.txt");
  struct Case {
    uint8_t ah, al;
    const char* path;
    DosError error;
  };
  const Case cases[] = {
      {0x3D, 0, "missing.txt", DosError::kFileNotFound},
      {0x3D, 0, "nodir\\file.txt", DosError::kPathNotFound},
      {0x3D, 0, "file.txt\\x", DosError::kPathNotFound},
      {0x3D, 0, "q:\\file.txt", DosError::kPathNotFound},
      {0x3D, 3, "file.txt", DosError::kInvalidAccess},
      {0x3D, 0, "sub", DosError::kAccessDenied},
      {0x3D, 0, "nul", DosError::kAccessDenied},
      {0x3C, 0, "con.txt", DosError::kAccessDenied},
      {0x3C, 0, "a*.txt", DosError::kPathNotFound},
      {0x3C, 0, "sub", DosError::kAccessDenied},
      {0x41, 0, "missing.txt", DosError::kFileNotFound},
      {0x41, 0, "sub", DosError::kAccessDenied},
      {0x43, 0, "missing.txt", DosError::kFileNotFound},
      {0x43, 2, "file.txt", DosError::kInvalidFunction},
      {0x3B, 0, "missing", DosError::kPathNotFound},
      {0x3B, 0, "file.txt", DosError::kPathNotFound},
      {0x4E, 0, "nodir\\*.*", DosError::kPathNotFound},
      {0x4E, 0, "*.zzz", DosError::kNoMoreFiles},
      {0x56, 0, "missing.txt", DosError::kFileNotFound},
      {0x39, 0, "sub", DosError::kAccessDenied},
      {0x39, 0, "file.txt", DosError::kAccessDenied},
      {0x39, 0, "nodir\\new", DosError::kPathNotFound},
      {0x39, 0, "prn", DosError::kAccessDenied},
      {0x3A, 0, "missing", DosError::kPathNotFound},
      {0x3A, 0, "file.txt", DosError::kPathNotFound},
      {0x3A, 0, "sub", DosError::kAccessDenied},  // not empty
      {0x3A, 0, "\\", DosError::kPathNotFound},
  };
  for (const auto& c : cases) {
    PutText(kPath, c.path);
    Regs regs;
    regs.dx = kPath;
    regs.di = kPath2;
    const Regs r = Call(c.ah, c.al, regs);
    EXPECT_TRUE(r.carry()) << std::hex << int(c.ah) << " " << c.path;
    EXPECT_EQ(r.ax, uint16_t(c.error)) << std::hex << int(c.ah) << " " << c.path;
  }
  // Attribute 0x16 asks for hidden, system and directory entries as well.
  EXPECT_EQ(Find("*.*", 0x16), (std::vector<std::string>{"FILE.TXT", "SUB"}));
  EXPECT_EQ(Find("sub\\*.*", 0x16), std::vector<std::string>{"INNER.TXT"});
}

// Directories are made through both a drive-qualified path and a relative one. 43h reports the
// directory attribute, and a directory is only removed once it is empty and no longer current.
TEST_P(FileServicesTest, DirectoriesAreMadeAndRemovedAsDosDoes) {
  ASSERT_FALSE(PathCall(0x39, "c:\\new").carry());
  ASSERT_FALSE(PathCall(0x39, "new\\deeper").carry());
  EXPECT_EQ(PathCall(0x43, "new").cx, kAttrDirectory);
  WriteFile("new\\deeper\\file.txt", "f");
  EXPECT_EQ(Peek("NEW/DEEPER/FILE.TXT"), "f");
  ASSERT_FALSE(PathCall(0x3B, "new\\deeper").carry());
  // A drive's current directory stays.
  EXPECT_EQ(PathCall(0x3A, "c:\\new\\deeper").ax, uint16_t(DosError::kCurrentDirectory));
  ASSERT_FALSE(PathCall(0x3B, "\\").carry());
  ASSERT_FALSE(PathCall(0x41, "new\\deeper\\file.txt").carry());
  EXPECT_FALSE(PathCall(0x3A, "new\\deeper").carry());
  // A name a created file takes when closed is not free for a directory.
  const uint16_t pending = Create("new\\later");
  EXPECT_EQ(PathCall(0x39, "new\\later").ax, uint16_t(DosError::kAccessDenied));
  Close(pending);
  ASSERT_FALSE(PathCall(0x41, "new\\later").carry());
  EXPECT_FALSE(PathCall(0x3A, "new").carry());
  EXPECT_TRUE(Find("*.*", 0x16).empty());
}

// Twenty opens of one file use handles 5 to 24. The 21st open or create fails, and the failed
// create leaves no file behind.
TEST_P(FileServicesTest, TwentyFilesBeyondTheStandardHandles) {
  WriteFile("f", "x");
  std::vector<uint16_t> handles;
  for (int i = 0; i < 20; ++i) {
    const Regs r = PathCall(0x3D, "f");
    ASSERT_FALSE(r.carry());
    handles.push_back(r.ax);
  }
  EXPECT_EQ(handles.front(), 5);
  EXPECT_EQ(handles.back(), 24);
  EXPECT_EQ(PathCall(0x3D, "f").ax, uint16_t(DosError::kTooManyOpenFiles));
  EXPECT_EQ(PathCall(0x3C, "g").ax, uint16_t(DosError::kTooManyOpenFiles));
  EXPECT_FALSE(Peek("G"));
  // Closing 12 frees that slot, and the next open takes the lowest free handle, so 12 comes back.
  Close(12);
  EXPECT_EQ(PathCall(0x3D, "f").ax, 12);
  // 25 lies beyond the table, so close, read, write and 57h all call it invalid.
  for (const uint8_t ah : {0x3E, 0x3F, 0x40, 0x57}) {
    EXPECT_EQ(HandleCall(ah, 25).ax, uint16_t(DosError::kInvalidHandle)) << int(ah);
  }
  Close(7);
  EXPECT_EQ(HandleCall(0x3E, 7).ax, uint16_t(DosError::kInvalidHandle));
}

// A 5Bh exclusive create fails on a name whose file is still open and not yet on the medium, and
// also once the file exists.
TEST_P(FileServicesTest, ExclusiveAndUniqueCreatesRespectNamesInUse) {
  const uint16_t first = Create("fresh.txt", 0x20, 0x5B);
  // The name is reserved while its file is not yet on the medium.
  EXPECT_EQ(PathCall(0x5B, "fresh.txt", 0, 0x20).ax, uint16_t(DosError::kFileExists));
  Close(first);
  EXPECT_EQ(PathCall(0x5B, "FRESH.TXT", 0, 0x20).ax, uint16_t(DosError::kFileExists));

  PlantDirectory("TMP");
  PutText(kPath, "c:\\tmp\\");
  Regs in;
  in.dx = kPath;
  in.cx = 0x20;
  // For 5Ah the path names a directory, with or without a trailing backslash. The call appends a
  // generated name of eight characters to the path in place, adding a backslash when the path
  // lacks one, so "c:\tmp\" becomes 7 + 8 = 15 characters.
  const Regs a = Call(0x5A, 0, in);
  ASSERT_FALSE(a.carry());
  const std::string nameA = TextAt(kPath);
  PutText(kPath, "c:\\tmp");
  const Regs b = Call(0x5A, 0, in);
  ASSERT_FALSE(b.carry());
  const std::string nameB = TextAt(kPath);
  ASSERT_EQ(nameA.size(), std::string("c:\\tmp\\").size() + 8);
  EXPECT_EQ(nameB.substr(0, 7), "c:\\tmp\\");
  EXPECT_NE(nameA.substr(7), nameB.substr(7));
  // Unique files follow the same rule as other creates: nothing shows until each is closed.
  EXPECT_TRUE(Find("c:\\tmp\\*.*", 0).empty());
  Close(a.ax);
  Close(b.ax);
  EXPECT_EQ(Find("c:\\tmp\\*.*", 0).size(), 2u);
}

// A file that takes the name while an exclusive create is open wins: the
// create fails at its close and leaves nothing of its own.
TEST_P(FileServicesTest, ExclusiveCreateNeverReplacesAFileThatAppeared) {
  // The exclusive create's handle is written, then another file takes the name behind DOS's back
  // before the close.
  const uint16_t handle = Create("race.txt", 0x20, 0x5B);
  Write(handle, "mine");
  Plant("RACE.TXT", "theirs");
  const Regs r = HandleCall(0x3E, handle);
  EXPECT_TRUE(r.carry());
  EXPECT_EQ(r.ax, uint16_t(DosError::kFileExists));
  EXPECT_EQ(HandleCall(0x3E, handle).ax, uint16_t(DosError::kInvalidHandle));
  EXPECT_EQ(Peek("RACE.TXT"), "theirs");
  EXPECT_EQ(Find("*.*", 0x16), std::vector<std::string>{"RACE.TXT"});
  if (!memory) {
    EXPECT_EQ(HostNames(host.path()), std::vector<std::string>{"RACE.TXT"});  // no temporary left
  }
}

// A read-only file (0x21) cannot be deleted. A rename fails onto an existing name, moves a file
// into a subdirectory, and cannot cross to another drive.
TEST_P(FileServicesTest, DeleteAndRename) {
  WriteFile("a.txt", "a");
  WriteFile("b.txt", "b");
  PlantDirectory("SUB");
  ASSERT_FALSE(PathCall(0x43, "b.txt", 1, 0x21).carry());
  EXPECT_EQ(PathCall(0x41, "b.txt").ax, uint16_t(DosError::kAccessDenied));

  PutText(kPath2, "b.txt");
  Regs regs;
  regs.di = kPath2;
  regs.dx = kPath;
  PutText(kPath, "a.txt");
  EXPECT_EQ(Call(0x56, 0, regs).ax, uint16_t(DosError::kAccessDenied));  // target exists
  PutText(kPath2, "sub\\moved.txt");
  EXPECT_FALSE(Call(0x56, 0, regs).carry());
  EXPECT_EQ(Peek("SUB/MOVED.TXT"), "a");
  test::MountMemoryDrive(dos, 'D');
  PutText(kPath, "sub\\moved.txt");
  PutText(kPath2, "d:\\moved.txt");
  EXPECT_EQ(Call(0x56, 0, regs).ax, uint16_t(DosError::kNotSameDevice));

  EXPECT_FALSE(PathCall(0x41, "sub\\moved.txt").carry());
  EXPECT_FALSE(Peek("SUB/MOVED.TXT"));
}

TEST_P(FileServicesTest, CurrentDirectoryLeadsRelativePaths) {
  // The directory is planted in lowercase, and DOS still sees it as SUB.
  PlantDirectory("sub/deeper");
  // Forward slashes, mixed case and a trailing .. all resolve, so the current directory ends up as
  // SUB.
  ASSERT_FALSE(PathCall(0x3B, "c:/Sub/deeper/..").carry());
  Regs regs;
  regs.si = kBuffer;
  // 47h takes the drive in DL (0 for the current drive, 3 for C:) and writes the path without
  // drive or leading backslash at DS:SI.
  EXPECT_FALSE(Call(0x47, 0, regs).carry());
  EXPECT_EQ(TextAt(kBuffer), "SUB");
  regs.dx = 3;  // C:
  EXPECT_FALSE(Call(0x47, 0, regs).carry());
  EXPECT_EQ(TextAt(kBuffer), "SUB");
  WriteFile("here.txt", "h");
  EXPECT_EQ(Peek("sub/HERE.TXT"), "h");
  // Drive 9 would be I:, and no such drive exists.
  regs.dx = 9;
  EXPECT_EQ(Call(0x47, 0, regs).ax, uint16_t(DosError::kInvalidDrive));
  ASSERT_FALSE(PathCall(0x3B, "\\").carry());
  regs.dx = 0;
  Call(0x47, 0, regs);
  // At the root, the path written is empty.
  EXPECT_EQ(TextAt(kBuffer), "");
}

// The medium is mapped by the first search. A write-protected drive then fails creates and
// directory making with Fail, while searches still work. A drive that is not ready fails even an
// open.
TEST_P(FileServicesTest, MediumProblemsStopTheAccess) {
  Drive& drive = *dos.drive('C');
  EXPECT_TRUE(Find("*.*", 0x16).empty());  // the medium is mapped for changes
  drive.writeProtected = true;
  EXPECT_EQ(PathCall(0x3C, "new.txt", 0, 0x20).ax, uint16_t(DosError::kFail));
  EXPECT_EQ(PathCall(0x39, "newdir").ax, uint16_t(DosError::kFail));
  EXPECT_TRUE(Find("*.*", 0x16).empty());
  drive.writeProtected = false;
  WriteFile("old.txt", "o");
  drive.notReady = true;
  EXPECT_EQ(PathCall(0x3D, "old.txt").ax, uint16_t(DosError::kFail));
}

// Faults are planted by the number of the call they hit. Call 1 succeeds, call 2 fails with access
// denied, and call 4 writes 5 of 10 bytes. Calls 5 and 6 meet a write-protect fault and a
// not-ready fault, and each ends in Fail. Neither fault leaves the drive flag set, the failed
// write adds nothing, and the close is call 8.
TEST_P(FileServicesTest, PlantedFaultsHitTheNthCall) {
  const uint64_t before = dos.faults().calls();
  dos.faults().plant(Fault{before + 2, Fault::Kind::kError, DosError::kAccessDenied});
  dos.faults().plant(Fault{before + 4, Fault::Kind::kShortWrite, DosError::kNone});
  dos.faults().plant(Fault{before + 5, Fault::Kind::kWriteProtect, DosError::kNone});
  dos.faults().plant(Fault{before + 6, Fault::Kind::kNotReady, DosError::kNone});
  EXPECT_FALSE(PathCall(0x3C, "a.txt", 0, 0x20).carry());                                // 1
  EXPECT_EQ(PathCall(0x3C, "b.txt", 0, 0x20).ax, uint16_t(DosError::kAccessDenied));   // 2
  const uint16_t handle = PathCall(0x3C, "c.txt", 0, 0x20).ax;                          // 3
  const Regs shortWrite = Write(handle, "0123456789");                                  // 4
  EXPECT_FALSE(shortWrite.carry());
  EXPECT_EQ(shortWrite.ax, 5);
  EXPECT_EQ(Write(handle, "abc").ax, uint16_t(DosError::kFail));                       // 5
  EXPECT_EQ(PathCall(0x3D, "x").ax, uint16_t(DosError::kFail));                        // 6
  EXPECT_FALSE(dos.drive('C')->notReady || dos.drive('C')->writeProtected);
  EXPECT_EQ(Write(handle, "abc").ax, 3);                                                // 7
  Close(handle);
  EXPECT_EQ(Peek("C.TXT"), "01234abc");
  EXPECT_FALSE(Peek("B.TXT"));
  EXPECT_EQ(dos.faults().calls(), before + 8);
}

// 4400h: the standard handles are devices, a file says its drive and
// whether it was written through the handle.
TEST_P(FileServicesTest, DeviceInformationOfHandles) {
  WriteFile("old.txt", "o");
  const uint16_t created = Create("new.txt");
  const uint16_t opened = PathCall(0x3D, "old.txt", 2).ax;
  const uint16_t written = PathCall(0x3D, "old.txt", 2).ax;
  Write(written, "x");
  struct Case {
    uint16_t handle;
    bool fails;
    uint16_t result;  // DX, or AX on failure
  };
  const Case cases[] = {
      {0, false, 0x0080},   {1, false, 0x0080},  {4, false, 0x0080},
      {created, false, 0x0042},  // C: is drive 2
      {opened, false, 0x0042},   {written, false, 0x0002},
      {24, true, uint16_t(DosError::kInvalidHandle)},
  };
  for (const Case& c : cases) {
    const Regs r = HandleCall(0x44, c.handle);
    EXPECT_EQ(r.carry(), c.fails) << c.handle;
    EXPECT_EQ(c.fails ? r.ax : r.dx, c.result) << c.handle;
  }
  EXPECT_EQ(HandleCall(0x44, 1, 0x07).ax, uint16_t(DosError::kInvalidFunction));
  for (const uint16_t handle : {created, opened, written}) Close(handle);
}

// Each diskette of a drive keeps its own file system, whatever its kind; a
// swap shows the next one's files.
TEST_P(FileServicesTest, SwappedDisketteShowsItsOwnFiles) {
  // Drive A gets two media: a memory product diskette and a second one, which is memory or the
  // host directory depending on the parameter. Swapping shows only the second medium's files, and
  // swapping back shows the first.
  Drive& a = dos.addDrive('A', Drive::Kind::kLocal, {});
  a.addMedium("product", std::make_unique<test::MemoryFileSystem>());
  test::MemoryFileSystem* boot = nullptr;
  if (memory) {
    auto second = std::make_unique<test::MemoryFileSystem>();
    boot = second.get();
    a.addMedium("boot", std::move(second));
  } else {
    a.addMedium(host.path().string());
  }
  WriteFile("a:\\first.txt", "1");
  a.swapMedium();
  EXPECT_TRUE(Find("a:\\*.*", 0).empty());
  WriteFile("a:\\second.txt", "2");
  EXPECT_EQ(boot ? boot->get("SECOND.TXT") : Peek("SECOND.TXT"), "2");
  a.swapMedium();
  EXPECT_EQ(Find("a:\\*.*", 0), std::vector<std::string>{"FIRST.TXT"});
}

// While a created file is open, only a temporary with HostDirectory's prefix exists on the host.
// Replacing a host file whose name is lowercase keeps its old content until the close, and
// afterwards keeps the host name instead of adding an uppercase one.
TEST_F(HostDriveTest, CreatedFilesLeaveNoTemporaryAndKeepTheHostName) {
  const uint16_t handle = Create("c:\\new.txt");
  Write(handle, "hello");
  // Only an invisible temporary exists until the close.
  ASSERT_EQ(HostNames(root).size(), 1u);
  EXPECT_EQ(HostNames(root)[0].rfind(HostDirectory::kTempPrefix, 0), 0u);
  Close(handle);
  EXPECT_EQ(HostNames(root), std::vector<std::string>{"NEW.TXT"});

  Put(root / "config.sys", "FILES=20\r\n");
  const uint16_t over = Create("CONFIG.SYS");
  Write(over, "DEVICE=HVDRVR.BIN\r\n");
  EXPECT_EQ(Get(root / "config.sys"), "FILES=20\r\n");
  Close(over);
  // The host name stays as it was; no second file, no temporary.
  EXPECT_EQ(HostNames(root), (std::vector<std::string>{"NEW.TXT", "config.sys"}));
  EXPECT_EQ(Get(root / "config.sys"), "DEVICE=HVDRVR.BIN\r\n");
}

// DOS attributes are stored as hex text in the user.DOSATTRIB extended attribute. Read-only also
// clears every write bit of the host mode. Setting the directory bit (0x10) or a value above a
// byte (0x100) is refused.
TEST_F(HostDriveTest, AttributesReadBackThroughDosAndTheHost) {
  WriteFile("attr.txt", "x");
  EXPECT_EQ(PathCall(0x43, "attr.txt", 0).cx, 0x20);
  ASSERT_FALSE(PathCall(0x43, "attr.txt", 1, 0x23).carry());
  EXPECT_EQ(PathCall(0x43, "attr.txt", 0).cx, 0x23);
  const std::string file = (root / "ATTR.TXT").string();
  EXPECT_EQ(Shell("getfattr --only-values -n user.DOSATTRIB '" + file + "'"), "0x23");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all & (fs::perms::owner_write | fs::perms::group_write |
                                                                fs::perms::others_write),
            fs::perms::none);
  EXPECT_EQ(PathCall(0x3D, "attr.txt", 1).ax, uint16_t(DosError::kAccessDenied));
  ASSERT_FALSE(PathCall(0x43, "attr.txt", 1, 0x00).carry());
  EXPECT_EQ(Shell("getfattr --only-values -n user.DOSATTRIB '" + file + "'"), "0x0");
  EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(PathCall(0x43, "attr.txt", 1, 0x10).ax, uint16_t(DosError::kAccessDenied));
  EXPECT_EQ(PathCall(0x43, "attr.txt", 1, 0x100).ax, uint16_t(DosError::kAccessDenied));

  // Created read-only: still written through its handle, read-only once closed.
  WriteFile("ro.txt", "r", 0x01);
  EXPECT_EQ(PathCall(0x43, "ro.txt", 0).cx, 0x21);
  EXPECT_EQ(Get(root / "RO.TXT"), "r");

  // A host file without the attribute is archive; the reader takes a NUL.
  Put(root / "plain.txt", "p");
  EXPECT_EQ(PathCall(0x43, "plain.txt", 0).cx, 0x20);
  // The five bytes include the terminating NUL, which the reader accepts.
  ASSERT_EQ(setxattr((root / "plain.txt").c_str(), "user.DOSATTRIB", "0x22", 5, 0), 0);
  EXPECT_EQ(PathCall(0x43, "plain.txt", 0).cx, 0x22);
  fs::create_directories(root / "DIR");
  EXPECT_EQ(PathCall(0x43, "dir", 0).cx, 0x10);
}

TEST_F(HostDriveTest, TimeStampsSetThroughDosStayAfterClose) {
  // The date packs year - 1980 << 9, month << 5 and day. The time packs hours << 11, minutes << 5
  // and seconds / 2, so 15 stands for 30 seconds.
  const uint16_t date = ((2021 - 1980) << 9) | (6 << 5) | 15;
  const uint16_t time = (13 << 11) | (45 << 5) | 15;  // 13:45:30
  const uint16_t handle = Create("stamp.txt");
  Write(handle, "before");
  // The stamp is set between two writes, and the later write does not replace it by the time the
  // file is closed.
  EXPECT_FALSE(HandleCall(0x57, handle, 1, time, date).carry());
  Write(handle, "after");
  Close(handle);
  struct stat st;
  ASSERT_EQ(stat((root / "STAMP.TXT").c_str(), &st), 0);
  // 1623764730 is 2021-06-15 13:45:30 UTC, which the stat output below confirms.
  EXPECT_EQ(st.st_mtime, 1623764730);
  EXPECT_EQ(Shell("TZ=UTC stat -c %y '" + (root / "STAMP.TXT").string() + "'").substr(0, 19), "2021-06-15 13:45:30");

  const uint16_t again = PathCall(0x3D, "stamp.txt").ax;
  const Regs r = HandleCall(0x57, again, 0);
  EXPECT_EQ(r.cx, time);
  EXPECT_EQ(r.dx, date);
  EXPECT_EQ(HandleCall(0x57, again, 2).ax, uint16_t(DosError::kInvalidFunction));
  Close(again);
  ASSERT_FALSE(PathCall(0x4E, "stamp.txt", 0).carry());
  // The search's DTA holds the time at offset 16h, the date at 18h and the size at 1Ah: 11 bytes,
  // from "before" plus "after".
  EXPECT_EQ(machine.memory().rd16(Memory::Linear(kSeg, kDta + 0x16)), time);
  EXPECT_EQ(machine.memory().rd16(Memory::Linear(kSeg, kDta + 0x18)), date);
  EXPECT_EQ(machine.memory().rd32(Memory::Linear(kSeg, kDta + 0x1A)), 11u);
}

// With attribute 0, a search finds only ordinary files. Hidden, system and directory entries need
// their bits. A long name and a dotfile never appear, because DOS cannot see those names.
TEST_F(HostDriveTest, SearchesFindOrdinaryFilesUnlessAskedForMore) {
  WriteFile("b.txt", "b");
  Put(root / "a.txt", "a");
  WriteFile("hidden.sys", "h", 0x22);
  WriteFile("system.sys", "s", 0x24);
  fs::create_directories(root / "SUB");
  Put(root / "long file name.txt", "l");
  Put(root / ".profile", "d");
  EXPECT_EQ(Find("*.*", 0), (std::vector<std::string>{"A.TXT", "B.TXT"}));
  EXPECT_EQ(Find("*.*", 0x16), (std::vector<std::string>{"A.TXT", "B.TXT", "HIDDEN.SYS", "SUB", "SYSTEM.SYS"}));
  EXPECT_EQ(Find("*.SYS", 0x02), std::vector<std::string>{"HIDDEN.SYS"});
  // A pattern of "*" with no extension matches only names without an extension, which here is just
  // SUB.
  EXPECT_EQ(Find("*", 0x10), std::vector<std::string>{"SUB"});
  // Attribute 8 asks for a volume label, and the drive has none.
  EXPECT_TRUE(Find("*.*", 0x08).empty());
  EXPECT_EQ(Call(0x4F).ax, uint16_t(DosError::kNoMoreFiles));

  // 1Ah sets the DTA from DS:DX, and 2Fh hands it back in ES:BX.
  Regs dta;
  dta.dx = 0x0800;
  Call(0x1A, 0, dta);
  const Regs where = Call(0x2F);
  EXPECT_EQ(where.es, kSeg);
  EXPECT_EQ(where.bx, 0x0800);
}

// Two host names that fold to one DOS name make that name refused for open, create and delete, and
// the trace explains why. Neither host file is touched.
TEST_F(HostDriveTest, NamesThatFoldTogetherAreInaccessible) {
  Put(root / "readme.txt", "one");
  Put(root / "README.TXT", "two");
  EXPECT_EQ(PathCall(0x3D, "readme.txt").ax, uint16_t(DosError::kAccessDenied));
  EXPECT_NE(trace.str().find("README.TXT: host names \"README.TXT\" \"readme.txt\" fold to the same DOS name"),
            std::string::npos)
      << trace.str();
  EXPECT_EQ(PathCall(0x3C, "readme.txt", 0, 0x20).ax, uint16_t(DosError::kAccessDenied));
  EXPECT_EQ(PathCall(0x41, "readme.txt").ax, uint16_t(DosError::kAccessDenied));
  EXPECT_TRUE(Find("*.*", 0).empty());
  EXPECT_EQ(Get(root / "readme.txt"), "one");
  EXPECT_EQ(Get(root / "README.TXT"), "two");
}

TEST_F(HostDriveTest, NothingReachesOutsideTheDrive) {
  // Confinement is checked once with openat2 and once with the step-by-step walk. Each pass uses a
  // fresh root and maps drive C again onto it.
  for (const bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "walk");
    HostDirectory::UseOpenat2(openat2);
    root = base.path() / (openat2 ? "drive" : "walked");
    fs::create_directories(root);
    dos.addDrive('C', Drive::Kind::kLocal, {root});
    ExpectConfinement();
  }
  // openat2 is switched back on for the tests that follow.
  HostDirectory::UseOpenat2(true);
}

// The child is killed by the fault during the close, which is call 3 after the create and the
// write. The parent finds the old content untouched and the temporary still present. A new mapping
// of the directory removes the temporary.
TEST_F(HostDriveTest, KillAtTheNthCallLeavesTheOldFile) {
  Put(root / "CONFIG.SYS", "FILES=20\r\n");
  const pid_t child = fork();
  if (child == 0) {
    dos.faults().plant(Fault{dos.faults().calls() + 3, Fault::Kind::kKill, DosError::kNone});
    const Regs created = PathCall(0x3C, "config.sys", 0, 0x20);
    Write(created.ax, "DEVICE=");
    HandleCall(0x3E, created.ax);  // killed here
    _exit(3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(Get(root / "CONFIG.SYS"), "FILES=20\r\n");
  EXPECT_EQ(HostNames(root).size(), 2u);  // the temporary, until the next mapping
  MapError error;
  ASSERT_TRUE(HostDirectory::Map(root, MediumUse{}, error)) << error.text;
  EXPECT_EQ(HostNames(root), std::vector<std::string>{"CONFIG.SYS"});
}

// The end of a run on every medium: a file still open is closed as DOS
// closes it at the program's exit, or dropped when the run is undone (a new
// one never takes its name); then each medium commits or undoes, and what a
// medium could not do is said, a line a drive.
TEST(EndRunTest, EveryMediumCommitsOrUndoesAndFailuresAreSaid) {
  // In every case both media commit or undo exactly once, even when D fails; D's failure comes
  // back as one line. OPEN.TXT, left open on C:, exists afterwards only when the run is committed.
  const struct {
    const char* what;
    bool commit;
    DosError commitError, undoError;
    std::vector<std::string> problems;
  } cases[] = {
      {"committed", true, DosError::kNone, DosError::kNone, {}},
      {"undone", false, DosError::kNone, DosError::kNone, {}},
      {"commit failed", true, DosError::kAccessDenied, DosError::kNone, {"drive D: disk gone"}},
      {"undo failed", false, DosError::kNone, DosError::kAccessDenied, {"drive D: disk gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    Dos dos{machine, HostStreams{}};
    FileServices files{dos};
    test::MemoryFileSystem& healthy = test::MountMemoryDrive(dos, 'C');
    test::MemoryFileSystem& failing = test::MountMemoryDrive(dos, 'D');
    failing.failRunEnd(c.commitError, c.undoError, "disk gone");
    Regs regs;
    regs.ax = 0x3C00;
    regs.cx = 0x20;
    regs.ds = kSeg;
    regs.dx = kPath;
    // 12 bytes: the 11 characters of the path and its NUL.
    machine.memory().write(Memory::Linear(kSeg, kPath), "C:\\OPEN.TXT", 12);
    machine.int86x(0x21, regs);
    ASSERT_FALSE(regs.carry());
    EXPECT_EQ(files.endRun(c.commit), c.problems);
    for (const test::MemoryFileSystem* medium : {&healthy, &failing}) {
      EXPECT_EQ(medium->commits(), c.commit ? 1 : 0);
      EXPECT_EQ(medium->undos(), c.commit ? 0 : 1);
    }
    EXPECT_EQ(healthy.get("OPEN.TXT").has_value(), c.commit);
  }
}

// 36h: clusters of sectors as the medium counts them; AX FFFFh for a drive
// DOS cannot measure.
TEST_F(HostDriveTest, FreeSpaceInClustersOfEachMedium) {
  // A medium's DosSpace comes back with AX 4 sectors per cluster, CX 512 bytes per sector, BX 1000
  // free clusters and DX 3000 total clusters.
  test::MountMemoryDrive(dos, 'D').setSpace(DosSpace{4, 512, 1000, 3000});
  Regs regs;
  regs.dx = 4;  // D:
  Regs r = Call(0x36, 0, regs);
  EXPECT_FALSE(r.carry());
  EXPECT_EQ(r.ax, 4);
  EXPECT_EQ(r.bx, 1000);
  EXPECT_EQ(r.cx, 512);
  EXPECT_EQ(r.dx, 3000);

  struct statvfs host;
  ASSERT_EQ(statvfs(root.c_str(), &host), 0);
  // A host directory is reported in clusters of 64 sectors of 512 bytes (32768 bytes), capped at
  // 65524. For example, 1,000,000 blocks of 4096 bytes give 125,000 clusters, which is capped to
  // 65524.
  const auto clusters = [&](uint64_t blocks) { return std::min<uint64_t>(blocks * host.f_frsize / 32768, 65524); };
  regs.dx = 0;  // the current drive, C:
  r = Call(0x36, 0, regs);
  EXPECT_EQ(r.ax, 64);
  EXPECT_EQ(r.cx, 512);
  EXPECT_EQ(r.dx, clusters(host.f_blocks));
  EXPECT_NEAR(r.bx, clusters(host.f_bavail), 64);  // others write meanwhile

  dos.drive('D')->notReady = true;  // the handler answers Fail
  // Drive 4 (D:) is not ready, drive 5 has no drive and 27 lies beyond Z:. All three give AX FFFFh
  // with carry clear.
  for (const uint8_t drive : {4, 5, 27}) {
    regs.dx = drive;
    r = Call(0x36, 0, regs);
    EXPECT_FALSE(r.carry()) << int(drive);
    EXPECT_EQ(r.ax, 0xFFFF) << int(drive);
  }
}

// Names DOS cannot see keep a directory that looks empty to DOS; the trace
// says why it stays.
TEST_F(HostDriveTest, DirectoryWithHostOnlyNamesStays) {
  // The dotfile is hidden from DOS searches, yet it keeps the directory from being removed. The
  // file stays on the host, and making a new directory still works.
  fs::create_directories(root / "DIR");
  Put(root / "DIR" / ".profile", "p");
  EXPECT_TRUE(Find("dir\\*.*", 0x16).empty());
  EXPECT_EQ(PathCall(0x3A, "dir").ax, uint16_t(DosError::kAccessDenied));
  EXPECT_NE(trace.str().find("DIR: \"DIR\" holds names DOS cannot see"), std::string::npos) << trace.str();
  EXPECT_TRUE(fs::exists(root / "DIR" / ".profile"));
  ASSERT_FALSE(PathCall(0x39, "made").carry());
  EXPECT_TRUE(fs::is_directory(root / "MADE"));
}

// A fault reads as "call:kind". The call number must be 1 or more, and the kind is a name or a DOS
// error number; "4:19" gives an error fault with kWriteProtect. A zero call, a missing number, an
// unknown name and error 0 are all rejected with a message.
TEST(FaultParseTest, KindsByNameOrNumber) {
  struct Case {
    const char* text;
    bool ok;
    Fault::Kind kind;
    DosError error;
  };
  const Case cases[] = {
      {"3:access-denied", true, Fault::Kind::kError, DosError::kAccessDenied},
      {"12:path-not-found", true, Fault::Kind::kError, DosError::kPathNotFound},
      {"1:too-many-files", true, Fault::Kind::kError, DosError::kTooManyOpenFiles},
      {"2:short-write", true, Fault::Kind::kShortWrite, DosError::kNone},
      {"2:not-ready", true, Fault::Kind::kNotReady, DosError::kNone},
      {"2:write-protect", true, Fault::Kind::kWriteProtect, DosError::kNone},
      {"9:kill", true, Fault::Kind::kKill, DosError::kNone},
      {"4:19", true, Fault::Kind::kError, DosError::kWriteProtect},
      {"0:kill", false, {}, {}},
      {"kill", false, {}, {}},
      {"2:bogus", false, {}, {}},
      {"2:0", false, {}, {}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto fault = ParseFault(c.text, error);
    ASSERT_EQ(fault.has_value(), c.ok) << c.text;
    if (!fault) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(fault->kind, c.kind) << c.text;
    EXPECT_EQ(fault->error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace hv::machine
