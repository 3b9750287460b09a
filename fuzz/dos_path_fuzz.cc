// DOS path canonicalisation and confinement: any path text gives a canonical
// path that canonicalises to itself, and no access through a directory drive
// reaches outside its directory, whatever symlinks are planted in it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "machine/hostdir/host_directory.h"

namespace {

namespace fs = std::filesystem;
using hv::machine::DosError;
using hv::machine::DosPath;
using hv::machine::FileSystem;
using hv::machine::HostDirectory;
using hv::machine::OpenFile;

void Require(bool holds) {
  if (!holds) std::abort();
}

// The drive's directory with symlinks out of it, beside a directory that
// must stay as it is.
struct Sandbox {
  fs::path base;
  fs::path drive;
  fs::path outside;
  std::unique_ptr<FileSystem> directory;

  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "hvprep-fuzz-XXXXXX").string();
    Require(mkdtemp(pattern.data()) != nullptr);
    base = pattern;
    drive = base / "drive";
    outside = base / "outside";
    fs::create_directories(drive / "sub");
    fs::create_directories(outside / "dir");
    std::ofstream(outside / "secret.txt") << "outside";
    std::ofstream(drive / "config.sys") << "FILES=30\r\n";
    fs::create_directory_symlink(outside, drive / "out");
    fs::create_directory_symlink("../../outside", drive / "sub" / "up");
    fs::create_symlink(outside / "secret.txt", drive / "secret.txt");
    fs::create_directory_symlink("/", drive / "root");
    hv::machine::MapError error;
    directory = HostDirectory::Map(drive.string(), hv::machine::MediumUse{}, error);
    Require(directory != nullptr);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  // What lies outside: names and sizes, which nothing may change.
  std::string outsideListing() const {
    std::string listing;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) {
      listing += entry.path().string();
      if (entry.is_regular_file()) listing += ":" + std::to_string(entry.file_size());
      listing += "\n";
    }
    return listing;
  }
};

void CheckCanonical(const DosPath& path) {
  for (const std::string& part : path.parts) {
    Require(!part.empty() && part != "." && part != "..");
    Require(part.size() <= 12);
    for (char c : part) Require(c != '\\' && c != '/' && !(c >= 'a' && c <= 'z'));
  }
  DosPath again;
  Require(hv::machine::MakeDosPath("\\", path.text(), true, again) == DosError::kNone);
  Require(again == path);
}

// Every kind of access the drive gives, with path; what it finds is not the
// question here, only where it reaches.
void TouchEverything(FileSystem& directory, const DosPath& path) {
  std::unique_ptr<OpenFile> file;
  if (directory.open(path, FileSystem::Access::kRead, file) == DosError::kNone) {
    uint8_t bytes[64];
    uint32_t done = 0;
    file->read(bytes, sizeof bytes, done);
    file->close();
  }
  file.reset();
  uint8_t attributes = 0;
  directory.attributes(path, attributes);
  directory.checkDirectory(path);
  std::vector<hv::machine::DosEntry> entries;
  directory.list(path, "*.*", entries);
  if (directory.createNew(path, 0, file) == DosError::kNone) {
    uint32_t done = 0;
    file->write(reinterpret_cast<const uint8_t*>("x"), 1, done);
    file->close();
    file.reset();
    directory.remove(path);
  }
  if (directory.makeDirectory(path) == DosError::kNone) directory.removeDirectory(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox sandbox;
  static const std::string before = sandbox.outsideListing();
  // First line: the current directory; the rest: the path.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view current = newline == std::string_view::npos ? "\\" : input.substr(0, newline);
  const std::string_view text = newline == std::string_view::npos ? input : input.substr(newline + 1);

  DosPath currentPath;
  if (hv::machine::MakeDosPath("\\", current, false, currentPath) != DosError::kNone) return 0;
  for (bool wildcards : {false, true}) {
    DosPath path;
    if (hv::machine::MakeDosPath(currentPath.text(), text, wildcards, path) != DosError::kNone) continue;
    CheckCanonical(path);
    if (!wildcards) TouchEverything(*sandbox.directory, path);
  }
  // Each input a run of its own: what it set aside goes.
  Require(sandbox.directory->commitRun() == DosError::kNone);
  Require(sandbox.outsideListing() == before);
  Require(fs::is_symlink(sandbox.drive / "out") && fs::is_symlink(sandbox.drive / "secret.txt"));
  return 0;
}
