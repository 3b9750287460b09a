/*
 * Provides a DOS file system held in memory for tests, as a tree of shared Nodes under root_. Each
 * directory maps DOS names to children. The DOS calls resolve a DosPath through directoryAt,
 * parentOf and findExisting and answer with DOS errors rather than exceptions. Test setup uses
 * put, makeDirectories, get and files with path text turned into DOS paths by Canonical, and
 * throws on malformed text. rewriteAfterSearch and failRunEnd script how later calls behave, and
 * counters record how often a run was committed or undone.
 */
#include "support/memory_file_system.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "machine/fs/memory_file.h"

namespace hv::test {

using machine::DosEntry;
using machine::DosError;
using machine::DosPath;
using machine::DosSpace;
using machine::DosStamp;
using machine::kAttrArchive;
using machine::kAttrDirectory;
using machine::kAttrHidden;
using machine::kAttrLabel;
using machine::kAttrReadOnly;
using machine::kAttrSystem;
using machine::OpenFile;

// A file or a directory. A directory keeps its children in a map ordered by name, so list and
// files() return them in name order.
struct MemoryFileSystem::Node : machine::FileContent {
  bool directory = false;
  std::map<std::string, std::shared_ptr<Node>> entries;  // of a directory, by DOS name
};

namespace {

using Node = MemoryFileSystem::Node;

// Only these bits are kept on create or accepted by setAttributes; the label and directory bits
// are refused.
constexpr uint8_t kStorableAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;

DosStamp Now() { return machine::ToDosStamp(time(nullptr)); }

// Returns null when the directory has no entry of that name.
std::shared_ptr<Node> Entry(const Node& directory, const std::string& name) {
  const auto it = directory.entries.find(name);
  return it == directory.entries.end() ? nullptr : it->second;
}

// Resolves a test's path text from the root. Text that is not a DOS path throws, as a setup
// mistake rather than a DOS error.
DosPath Canonical(const std::string& path) {
  DosPath canonical;
  if (machine::MakeDosPath("\\", path, false, canonical) != DosError::kNone) {
    throw std::invalid_argument("no DOS path: " + path);
  }
  return canonical;
}

}  // namespace

MemoryFileSystem::MemoryFileSystem() : root_(std::make_shared<Node>()) { root_->directory = true; }

// Walks the first count parts from the root: count is parts.size() for the directory itself and
// one less for its parent. A device name or a file along the way gives kPathNotFound, and a count
// of 0 yields the root.
DosError MemoryFileSystem::directoryAt(const DosPath& path, size_t count, std::shared_ptr<Node>& directory) const {
  directory = root_;
  for (size_t i = 0; i < count; ++i) {
    if (machine::IsDeviceName(path.parts[i])) return DosError::kPathNotFound;
    directory = Entry(*directory, path.parts[i]);
    if (!directory || !directory->directory) return DosError::kPathNotFound;
  }
  return DosError::kNone;
}

DosError MemoryFileSystem::parentOf(const DosPath& path, std::shared_ptr<Node>& parent) const {
  if (path.parts.empty()) return DosError::kPathNotFound;
  return directoryAt(path, path.parts.size() - 1, parent);
}

DosError MemoryFileSystem::findExisting(const DosPath& path, DosError deviceError, std::shared_ptr<Node>& parent,
                                        std::shared_ptr<Node>& node) const {
  // A device name as the leaf gives the caller's chosen error: open and remove report access
  // denied, attributes reports file not found, and removeDirectory reports path not found.
  if (!path.parts.empty() && machine::IsDeviceName(path.leaf())) return deviceError;
  if (DosError error = parentOf(path, parent); error != DosError::kNone) return error;
  node = Entry(*parent, path.leaf());
  return node ? DosError::kNone : DosError::kFileNotFound;
}

DosError MemoryFileSystem::open(const DosPath& path, Access access, std::unique_ptr<OpenFile>& file) {
  std::shared_ptr<Node> parent, node;
  if (DosError error = findExisting(path, DosError::kAccessDenied, parent, node); error != DosError::kNone) {
    return error;
  }
  // A directory cannot be opened as a file, and a read-only file can be opened only for reading.
  if (node->directory) return DosError::kAccessDenied;
  if (access != Access::kRead && (node->attributes & kAttrReadOnly)) return DosError::kAccessDenied;
  file = std::make_unique<machine::MemoryFile>(path, node, access != Access::kWrite, access != Access::kRead);
  return DosError::kNone;
}

DosError MemoryFileSystem::createFile(const DosPath& path, uint8_t attributes, bool exclusive,
                                      std::unique_ptr<OpenFile>& file) {
  if (!path.parts.empty() && machine::IsDeviceName(path.leaf())) return DosError::kAccessDenied;
  if (attributes & (kAttrLabel | kAttrDirectory)) return DosError::kAccessDenied;
  std::shared_ptr<Node> parent;
  if (DosError error = parentOf(path, parent); error != DosError::kNone) return error;
  if (const std::shared_ptr<Node> existing = Entry(*parent, path.leaf())) {
    if (exclusive) return DosError::kFileExists;
    // A create never empties a directory or a protected file.
    if (existing->directory || (existing->attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem))) {
      return DosError::kAccessDenied;
    }
  }
  auto node = std::make_shared<Node>();
  node->attributes = uint8_t((attributes & kStorableAttributes) | kAttrArchive);
  // The node keeps the given storable bits plus archive; for example, read-only becomes read-only
  // plus archive.
  node->stamp = Now();
  // The file takes its name in parent when closed.
  file = std::make_unique<machine::MemoryFile>(path, node, [path, node, parent, exclusive] {
    // The name is checked again at close, because another create may have taken it in the
    // meantime. A plain create then replaces whatever file is there, so until the close, readers
    // still see the old file.
    const std::shared_ptr<Node> taken = Entry(*parent, path.leaf());
    if (taken && exclusive) return DosError::kFileExists;
    if (taken && taken->directory) return DosError::kAccessDenied;
    parent->entries[path.leaf()] = node;
    return DosError::kNone;
  });
  return DosError::kNone;
}

DosError MemoryFileSystem::create(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  return createFile(path, attributes, false, file);
}

DosError MemoryFileSystem::createNew(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  return createFile(path, attributes, true, file);
}

DosError MemoryFileSystem::createUnique(const DosPath& directory, uint8_t attributes,
                                        const std::function<bool(const DosPath&)>& inUse,
                                        std::unique_ptr<OpenFile>& file) {
  std::shared_ptr<Node> parent;
  if (DosError error = directoryAt(directory, directory.parts.size(), parent); error != DosError::kNone) {
    return error;
  }
  // Names are the counter in eight hex digits, so 26 gives 0000001A. The counter advances on every
  // attempt. inUse lets the caller rule out names that are not yet in the tree, and after 4096
  // taken names the call gives up with access denied.
  for (int attempt = 0; attempt < 4096; ++attempt) {
    char name[9];
    std::snprintf(name, sizeof name, "%08X", nextUnique_++);
    DosPath path = directory;
    path.parts.push_back(name);
    if (!Entry(*parent, name) && !inUse(path)) return createFile(path, attributes, true, file);
  }
  return DosError::kAccessDenied;
}

DosError MemoryFileSystem::remove(const DosPath& path) {
  std::shared_ptr<Node> parent, node;
  if (DosError error = findExisting(path, DosError::kAccessDenied, parent, node); error != DosError::kNone) {
    return error;
  }
  // A read-only file cannot be removed here, and neither can a directory, which goes through
  // removeDirectory.
  if (node->directory || (node->attributes & kAttrReadOnly)) return DosError::kAccessDenied;
  parent->entries.erase(path.leaf());
  return DosError::kNone;
}

DosError MemoryFileSystem::rename(const DosPath& from, const DosPath& to) {
  if (from.parts.empty() || to.parts.empty()) return DosError::kPathNotFound;
  if (machine::IsDeviceName(from.leaf()) || machine::IsDeviceName(to.leaf())) return DosError::kAccessDenied;
  std::shared_ptr<Node> fromParent, node, toParent;
  if (DosError error = findExisting(from, DosError::kAccessDenied, fromParent, node); error != DosError::kNone) {
    return error;
  }
  if (DosError error = parentOf(to, toParent); error != DosError::kNone) return error;
  // An existing target is never replaced.
  if (Entry(*toParent, to.leaf())) return DosError::kAccessDenied;
  // DOS renames a directory in its own parent only.
  if (node->directory && from.parent() != to.parent()) return DosError::kAccessDenied;
  fromParent->entries.erase(from.leaf());
  toParent->entries[to.leaf()] = node;
  return DosError::kNone;
}

DosError MemoryFileSystem::attributes(const DosPath& path, uint8_t& out) {
  std::shared_ptr<Node> parent, node;
  if (DosError error = findExisting(path, DosError::kFileNotFound, parent, node); error != DosError::kNone) {
    return error;
  }
  // The directory bit is not stored; it is derived from the node's kind.
  out = uint8_t(node->attributes | (node->directory ? kAttrDirectory : 0));
  return DosError::kNone;
}

DosError MemoryFileSystem::setAttributes(const DosPath& path, uint8_t attributes) {
  if (attributes & ~kStorableAttributes) return DosError::kAccessDenied;
  std::shared_ptr<Node> parent, node;
  if (DosError error = findExisting(path, DosError::kFileNotFound, parent, node); error != DosError::kNone) {
    return error;
  }
  node->attributes = attributes;
  return DosError::kNone;
}

DosError MemoryFileSystem::checkDirectory(const DosPath& path) {
  std::shared_ptr<Node> directory;
  return directoryAt(path, path.parts.size(), directory);
}

DosError MemoryFileSystem::list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out) {
  out.clear();
  std::shared_ptr<Node> node;
  if (DosError error = directoryAt(directory, directory.parts.size(), node); error != DosError::kNone) return error;
  for (const auto& [name, entry] : node->entries) {
    if (!machine::MatchesPattern(name, pattern)) continue;
    const uint8_t attributes = uint8_t(entry->attributes | (entry->directory ? kAttrDirectory : 0));
    // Directories report size 0, and a file's size is cut to 32 bits.
    const uint32_t size = entry->directory ? 0 : uint32_t(entry->bytes.size());
    out.push_back(DosEntry{name, attributes, entry->stamp, size});
  }
  // Runs after the listing is built, so the search sees the old bytes and any later open sees the
  // new ones.
  rewriteIfListed(directory, out);
  return DosError::kNone;
}

// A one-shot hook. Once a listing of the file's own directory includes the file, its bytes are
// swapped for the planned ones and the hook is cleared.
void MemoryFileSystem::rewriteIfListed(const DosPath& directory, const std::vector<DosEntry>& listed) {
  if (!rewrite_ || rewrite_->path.parent() != directory) return;
  const std::string& leaf = rewrite_->path.leaf();
  if (std::none_of(listed.begin(), listed.end(), [&leaf](const DosEntry& entry) { return entry.name == leaf; })) {
    return;
  }
  std::shared_ptr<Node> parent, node;
  if (findExisting(rewrite_->path, DosError::kFileNotFound, parent, node) == DosError::kNone) {
    node->bytes = std::move(rewrite_->bytes);
  }
  rewrite_.reset();
}

DosError MemoryFileSystem::makeDirectory(const DosPath& path) {
  if (!path.parts.empty() && machine::IsDeviceName(path.leaf())) return DosError::kAccessDenied;
  std::shared_ptr<Node> parent;
  if (DosError error = parentOf(path, parent); error != DosError::kNone) return error;
  if (Entry(*parent, path.leaf())) return DosError::kAccessDenied;
  auto node = std::make_shared<Node>();
  node->directory = true;
  node->stamp = Now();
  parent->entries[path.leaf()] = node;
  return DosError::kNone;
}

DosError MemoryFileSystem::removeDirectory(const DosPath& path) {
  std::shared_ptr<Node> parent, node;
  if (DosError error = findExisting(path, DosError::kPathNotFound, parent, node); error != DosError::kNone) {
    // A missing leaf is reported as a missing path, as for the other directory calls.
    return error == DosError::kFileNotFound ? DosError::kPathNotFound : error;
  }
  if (!node->directory) return DosError::kPathNotFound;
  // Only an empty directory can be removed.
  if (!node->entries.empty()) return DosError::kAccessDenied;
  parent->entries.erase(path.leaf());
  return DosError::kNone;
}

DosError MemoryFileSystem::freeSpace(DosSpace& out) {
  out = space_;
  return DosError::kNone;
}

void MemoryFileSystem::makeDirectories(const std::string& path) {
  const DosPath canonical = Canonical(path);
  std::shared_ptr<Node> directory = root_;
  for (const std::string& part : canonical.parts) {
    // operator[] inserts an empty slot for a missing part, which is then filled with a new
    // directory; an existing file in the way throws below.
    std::shared_ptr<Node>& entry = directory->entries[part];
    if (!entry) {
      entry = std::make_shared<Node>();
      entry->directory = true;
      entry->stamp = Now();
    }
    if (!entry->directory) throw std::invalid_argument("a file on the way: " + path);
    directory = entry;
  }
}

void MemoryFileSystem::put(const std::string& path, const std::string& bytes, uint8_t attributes) {
  const DosPath canonical = Canonical(path);
  makeDirectories(canonical.parent().text());
  std::shared_ptr<Node> parent;
  // The result needs no check, because makeDirectories has just created the parent.
  directoryAt(canonical, canonical.parts.size() - 1, parent);
  auto node = std::make_shared<Node>();
  // Attributes are stored exactly as given, unlike in createFile, so tests can plant any bits.
  node->attributes = attributes;
  node->stamp = Now();
  node->bytes = bytes;
  parent->entries[canonical.leaf()] = node;
}

void MemoryFileSystem::rewriteAfterSearch(const std::string& path, std::string bytes) {
  rewrite_ = Rewrite{Canonical(path), std::move(bytes)};
}

std::optional<std::string> MemoryFileSystem::get(const std::string& path) const {
  std::shared_ptr<Node> parent, node;
  // A missing path or a directory gives nullopt.
  if (findExisting(Canonical(path), DosError::kFileNotFound, parent, node) != DosError::kNone || node->directory) {
    return std::nullopt;
  }
  return node->bytes;
}

std::map<std::string, std::string> MemoryFileSystem::files() const {
  std::map<std::string, std::string> found;
  const std::function<void(const Node&, const std::string&)> walk = [&](const Node& directory,
                                                                        const std::string& prefix) {
    for (const auto& [name, entry] : directory.entries) {
      if (entry->directory) {
        // Paths are joined with '/'. Directories themselves, empty ones included, add no entry.
        walk(*entry, prefix + name + "/");
      } else {
        found[prefix + name] = entry->bytes;
      }
    }
  };
  walk(*root_, "");
  return found;
}

DosError MemoryFileSystem::commitRun() {
  ++commits_;
  // Each call is counted. A failure scripted by failRunEnd also records its reason as the denial;
  // passing kNone lets the call succeed.
  if (commitError_ != DosError::kNone) denial_ = runEndReason_;
  return commitError_;
}

DosError MemoryFileSystem::undoRun() {
  ++undos_;
  if (undoError_ != DosError::kNone) denial_ = runEndReason_;
  return undoError_;
}

void MemoryFileSystem::failRunEnd(DosError commit, DosError undo, std::string reason) {
  commitError_ = commit;
  undoError_ = undo;
  runEndReason_ = std::move(reason);
}

// Once the file system is moved in, the drive's medium owns it, and the returned reference stays
// valid while dos keeps that medium.
MemoryFileSystem& MountMemoryDrive(machine::Dos& dos, char letter, machine::Drive::Kind kind) {
  auto fileSystem = std::make_unique<MemoryFileSystem>();
  MemoryFileSystem& mounted = *fileSystem;
  dos.addDrive(letter, kind, {}).addMedium(std::string(1, letter) + ": in memory", std::move(fileSystem));
  return mounted;
}

}  // namespace hv::test
