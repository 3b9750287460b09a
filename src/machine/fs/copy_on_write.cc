/*
 * Keeps a run's changes in memory over a medium that is only read. `layer_` maps a path, as its
 * list of parts, to a shared Node, and a null node marks a path removed. `locate` walks a path
 * through the layer and says either which node answers or which medium path to ask. Changes copy
 * an entry up with `layerNode` first, while a created file reaches the layer only on close through
 * `publish`. `list` merges the medium's entries with the layer's, and `undoRun` clears the layer,
 * so the medium shows through again.
 */
#include "machine/fs/copy_on_write.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include "machine/fs/memory_file.h"

namespace hv::machine {

// Holds a copied or created entry's attributes, stamp and bytes, plus whether it is a directory.
struct CopyOnWrite::Node : FileContent {
  bool directory = false;
  // A directory's entries that show through from the medium: where it is
  // there. None for a directory the run made.
  std::optional<DosPath> origin;
};

namespace {

using Node = CopyOnWrite::Node;

// The only attribute bits a run may store: label and directory are never set by hand.
constexpr uint8_t kStorableAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;

DosStamp Now() { return ToDosStamp(time(nullptr)); }

// True when the last part names a device. The root, with no parts, never counts.
bool DeviceLeaf(const DosPath& path) { return !path.parts.empty() && IsDeviceName(path.leaf()); }

// A file the run reads that the layer has not copied: the medium's own,
// read as it is. Its time stamp, which DOS lets a reader set, is set in
// the layer, never on the medium.
class BaseFile final : public OpenFile {
 public:
  // The callback copies the file up into the layer and sets the stamp there. This handle also
  // keeps the stamp, so its own `stamp()` shows the new value.
  BaseFile(std::unique_ptr<OpenFile> file, std::function<DosError(DosStamp)> setStamp)
      : file_(std::move(file)), setStamp_(std::move(setStamp)) {}

  DosError read(uint8_t* data, uint32_t size, uint32_t& done) override { return file_->read(data, size, done); }
  // This handle is open for reading only, so nothing is written and `done` reports zero bytes.
  DosError write(const uint8_t*, uint32_t, uint32_t& done) override {
    done = 0;
    return DosError::kAccessDenied;
  }
  DosError truncateHere() override { return DosError::kAccessDenied; }
  DosError seek(uint8_t origin, int32_t offset, uint32_t& position) override {
    return file_->seek(origin, offset, position);
  }
  DosError stamp(DosStamp& out) const override {
    if (!stampSet_) return file_->stamp(out);
    out = stamp_;
    return DosError::kNone;
  }
  DosError setStamp(DosStamp stamp) override {
    // The callback runs first: if the copy-up fails, this handle keeps its old stamp and the error
    // is returned.
    if (DosError error = setStamp_(stamp); error != DosError::kNone) return error;
    stamp_ = stamp;
    stampSet_ = true;
    return DosError::kNone;
  }
  DosError close() override { return file_->close(); }

  const DosPath& path() const override { return file_->path(); }
  bool pending() const override { return false; }
  bool readable() const override { return true; }
  bool writable() const override { return false; }

 private:
  std::unique_ptr<OpenFile> file_;
  std::function<DosError(DosStamp)> setStamp_;
  bool stampSet_ = false;
  DosStamp stamp_;
};

}  // namespace

// The counter for unique names starts at the time XOR the process id shifted left by 16.
CopyOnWrite::CopyOnWrite(std::unique_ptr<FileSystem> base)
    : base_(std::move(base)), nextUnique_(uint32_t(time(nullptr)) ^ uint32_t(getpid() << 16)) {}

CopyOnWrite::~CopyOnWrite() = default;

// Walks the path one part at a time, keeping the medium path that the walk has reached. A layer
// entry for a directory part resets that medium path to the directory's origin. With no origin,
// nothing of the medium shows beneath it. For example, with \DOS renamed to \NEW, \NEW\X.COM is
// asked of the medium as \DOS\X.COM. A path the layer does not hold is not checked here; callers
// ask the medium at basePath.
DosError CopyOnWrite::locate(const DosPath& path, Place& place) const {
  place = Place{};
  DosPath base;  // where the medium holds the directory walked so far
  bool baseShows = true;
  Key key;
  for (size_t i = 0; i < path.parts.size(); ++i) {
    const bool last = i + 1 == path.parts.size();
    // A device name may only be the last part; a device in a directory part makes the path
    // unfound.
    if (!last && IsDeviceName(path.parts[i])) return DosError::kPathNotFound;
    key.push_back(path.parts[i]);
    if (const auto it = layer_.find(key); it != layer_.end()) {
      const std::shared_ptr<Node>& node = it->second;
      if (last) {
        place.inLayer = true;
        place.node = node;
        return node ? DosError::kNone : DosError::kFileNotFound;
      }
      if (!node || !node->directory) return DosError::kPathNotFound;
      baseShows = node->origin.has_value();
      if (baseShows) base = *node->origin;
      continue;
    }
    // Inside a directory the run made, the layer's entries are the only ones.
    if (!baseShows) return last ? DosError::kFileNotFound : DosError::kPathNotFound;
    base.parts.push_back(path.parts[i]);
  }
  place.basePath = std::move(base);
  return DosError::kNone;
}

DosError CopyOnWrite::lookup(const DosPath& path, uint8_t& attributes) {
  Place place;
  if (DosError error = locate(path, place); error != DosError::kNone) return error;
  // For a path the layer does not hold, the medium's answer and its refusals are passed on.
  if (!place.inLayer) return base_->attributes(place.basePath, attributes);
  attributes = uint8_t(place.node->attributes | (place.node->directory ? kAttrDirectory : 0));
  return DosError::kNone;
}

// The entry's attributes and stamp come from listing the parent with the leaf as the pattern. Only
// an entry whose name equals the leaf is taken. A directory copied up keeps its origin, so its
// medium entries still show beneath it. A file's bytes are read whole. The node is stored under
// the path asked for, which differs from `from` beneath a renamed directory.
DosError CopyOnWrite::layerNode(const DosPath& path, std::shared_ptr<Node>& node) {
  Place place;
  if (DosError error = locate(path, place); error != DosError::kNone) return error;
  if (place.inLayer) {
    node = place.node;
    return DosError::kNone;
  }
  const DosPath& from = place.basePath;
  if (from.parts.empty()) return DosError::kPathNotFound;  // the root is never copied
  std::vector<DosEntry> entries;
  if (DosError error = base_->list(from.parent(), from.leaf(), entries); error != DosError::kNone) return error;
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const DosEntry& e) { return e.name == from.leaf(); });
  if (entry == entries.end()) return DosError::kFileNotFound;
  auto copy = std::make_shared<Node>();
  copy->directory = (entry->attributes & kAttrDirectory) != 0;
  copy->attributes = uint8_t(entry->attributes & ~kAttrDirectory);
  copy->stamp = entry->stamp;
  if (copy->directory) {
    copy->origin = from;
  } else {
    std::unique_ptr<OpenFile> file;
    if (DosError error = base_->open(from, Access::kRead, file); error != DosError::kNone) return error;
    uint8_t chunk[16384];
    // Each read's bytes are appended before the next read; a read that returns zero bytes ends the
    // copy.
    for (uint32_t done = 0;; copy->bytes.append(reinterpret_cast<const char*>(chunk), done)) {
      if (DosError error = file->read(chunk, sizeof chunk, done); error != DosError::kNone) return error;
      if (done == 0) break;
    }
    file->close();
  }
  layer_[path.parts] = copy;
  node = std::move(copy);
  return DosError::kNone;
}

// Layer keys are compared part by part, so the keys beneath a directory follow its own key in one
// run. They are gathered and erased before being re-inserted under `to`, so the scan never meets
// the entries it puts back.
void CopyOnWrite::moveBeneath(const Key& from, const Key& to) {
  std::vector<std::pair<Key, std::shared_ptr<Node>>> moved;
  for (auto it = layer_.upper_bound(from); it != layer_.end() && it->first.size() > from.size() &&
                                           std::equal(from.begin(), from.end(), it->first.begin());) {
    Key key = to;
    key.insert(key.end(), it->first.begin() + long(from.size()), it->first.end());
    moved.emplace_back(std::move(key), std::move(it->second));
    it = layer_.erase(it);
  }
  for (auto& [key, node] : moved) layer_[key] = std::move(node);
}

// Uses the same run of keys as moveBeneath, but drops the keys instead of moving them.
void CopyOnWrite::eraseBeneath(const Key& directory) {
  auto it = layer_.upper_bound(directory);
  while (it != layer_.end() && it->first.size() > directory.size() &&
         std::equal(directory.begin(), directory.end(), it->first.begin())) {
    it = layer_.erase(it);
  }
}

// Refusals follow DOS: devices and directories cannot be opened, and a read-only file cannot be
// opened for writing.
DosError CopyOnWrite::open(const DosPath& path, Access access, std::unique_ptr<OpenFile>& file) {
  if (DeviceLeaf(path)) return DosError::kAccessDenied;
  uint8_t attributes = 0;
  if (DosError error = lookup(path, attributes); error != DosError::kNone) return error;
  if (attributes & kAttrDirectory) return DosError::kAccessDenied;
  if (access != Access::kRead && (attributes & kAttrReadOnly)) return DosError::kAccessDenied;
  Place place;
  locate(path, place);
  // Reading what the run has not touched needs no copy.
  if (access == Access::kRead && !place.inLayer && place.basePath == path) {
    std::unique_ptr<OpenFile> base;
    if (DosError error = base_->open(path, Access::kRead, base); error != DosError::kNone) return error;
    // The path is captured by value, so a later stamp can copy the file up after this call has
    // returned.
    file = std::make_unique<BaseFile>(std::move(base), [this, path](DosStamp stamp) {
      std::shared_ptr<Node> node;
      if (DosError error = layerNode(path, node); error != DosError::kNone) return error;
      node->stamp = stamp;
      return DosError::kNone;
    });
    return DosError::kNone;
  }
  std::shared_ptr<Node> node;
  if (DosError error = layerNode(path, node); error != DosError::kNone) return error;
  // kWrite opens the file write-only and kRead read-only; any other access gets both.
  file = std::make_unique<MemoryFile>(path, node, access != Access::kWrite, access != Access::kRead);
  return DosError::kNone;
}

// Checks the name and whether the parent is a directory. The node is not entered in the layer
// here: `publish` enters it when the handle closes, and until then any earlier file at the path
// stays visible. The archive bit is always set on the new file.
DosError CopyOnWrite::createFile(const DosPath& path, uint8_t attributes, bool exclusive,
                                 std::unique_ptr<OpenFile>& file) {
  if (DeviceLeaf(path)) return DosError::kAccessDenied;
  if (attributes & (kAttrLabel | kAttrDirectory)) return DosError::kAccessDenied;
  if (path.parts.empty()) return DosError::kPathNotFound;
  if (DosError error = checkDirectory(path.parent()); error != DosError::kNone) return error;
  uint8_t existing = 0;
  const DosError lookupError = lookup(path, existing);
  if (lookupError == DosError::kNone) {
    if (exclusive) return DosError::kFileExists;
    // A create never empties a directory or a protected file.
    if (existing & (kAttrDirectory | kAttrReadOnly | kAttrHidden | kAttrSystem)) return DosError::kAccessDenied;
  } else if (lookupError != DosError::kFileNotFound) {
    return lookupError;
  }
  auto node = std::make_shared<Node>();
  node->attributes = uint8_t((attributes & kStorableAttributes) | kAttrArchive);
  node->stamp = Now();
  file = std::make_unique<MemoryFile>(path, node, [this, path, node, exclusive] { return publish(path, node, exclusive); });
  return DosError::kNone;
}

// Checks the name again at close, since another call may have taken it after the create. A
// non-exclusive publish replaces any file at the path but refuses a directory.
DosError CopyOnWrite::publish(const DosPath& path, const std::shared_ptr<Node>& node, bool exclusive) {
  uint8_t taken = 0;
  const DosError lookupError = lookup(path, taken);
  if (lookupError == DosError::kNone) {
    if (exclusive) return DosError::kFileExists;
    if (taken & kAttrDirectory) return DosError::kAccessDenied;
  } else if (lookupError != DosError::kFileNotFound) {
    return lookupError;
  }
  layer_[path.parts] = node;
  return DosError::kNone;
}

DosError CopyOnWrite::create(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  return createFile(path, attributes, false, file);
}

DosError CopyOnWrite::createNew(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  return createFile(path, attributes, true, file);
}

// Tries up to 4096 names of eight hex digits from the counter, so 0x1A2B3C4D gives "1A2B3C4D". A
// name is skipped when the lookup finds it, when the lookup fails some other way, or when `inUse`
// claims it. The counter advances on every attempt, used or not.
DosError CopyOnWrite::createUnique(const DosPath& directory, uint8_t attributes,
                                   const std::function<bool(const DosPath&)>& inUse,
                                   std::unique_ptr<OpenFile>& file) {
  if (attributes & (kAttrLabel | kAttrDirectory)) return DosError::kAccessDenied;
  if (DosError error = checkDirectory(directory); error != DosError::kNone) return error;
  for (int attempt = 0; attempt < 4096; ++attempt) {
    char name[9];
    std::snprintf(name, sizeof name, "%08X", nextUnique_++);
    DosPath path = directory;
    path.parts.push_back(name);
    uint8_t taken = 0;
    if (lookup(path, taken) == DosError::kFileNotFound && !inUse(path)) return createFile(path, attributes, true, file);
  }
  return DosError::kAccessDenied;
}

// The null entry hides any medium file of that name. Directories and read-only files are refused.
DosError CopyOnWrite::remove(const DosPath& path) {
  if (DeviceLeaf(path)) return DosError::kAccessDenied;
  uint8_t attributes = 0;
  if (DosError error = lookup(path, attributes); error != DosError::kNone) return error;
  if (attributes & (kAttrDirectory | kAttrReadOnly)) return DosError::kAccessDenied;
  layer_[path.parts] = nullptr;
  return DosError::kNone;
}

// Any answer for `to` other than not found refuses the rename, lookup errors included. The node is
// copied up first, so a renamed directory still shows the medium's entries through its origin.
// Layer entries beneath it move with it, and `from` is then marked removed.
DosError CopyOnWrite::rename(const DosPath& from, const DosPath& to) {
  if (from.parts.empty() || to.parts.empty()) return DosError::kPathNotFound;
  if (DeviceLeaf(from) || DeviceLeaf(to)) return DosError::kAccessDenied;
  uint8_t attributes = 0;
  if (DosError error = lookup(from, attributes); error != DosError::kNone) return error;
  if (DosError error = checkDirectory(to.parent()); error != DosError::kNone) return error;
  uint8_t taken = 0;
  if (lookup(to, taken) != DosError::kFileNotFound) return DosError::kAccessDenied;
  // DOS renames a directory in its own parent only.
  if ((attributes & kAttrDirectory) && from.parent() != to.parent()) return DosError::kAccessDenied;
  std::shared_ptr<Node> node;
  if (DosError error = layerNode(from, node); error != DosError::kNone) return error;
  moveBeneath(from.parts, to.parts);
  layer_[to.parts] = node;
  layer_[from.parts] = nullptr;
  return DosError::kNone;
}

DosError CopyOnWrite::attributes(const DosPath& path, uint8_t& out) {
  if (DeviceLeaf(path)) return DosError::kFileNotFound;
  return lookup(path, out);
}

DosError CopyOnWrite::setAttributes(const DosPath& path, uint8_t attributes) {
  // Only storable bits are accepted, and they replace all the entry's old attributes.
  if (attributes & ~kStorableAttributes) return DosError::kAccessDenied;
  if (DeviceLeaf(path)) return DosError::kFileNotFound;
  uint8_t old = 0;
  // The lookup comes first, so a missing path gets its error before anything is copied up.
  if (DosError error = lookup(path, old); error != DosError::kNone) return error;
  std::shared_ptr<Node> node;
  if (DosError error = layerNode(path, node); error != DosError::kNone) return error;
  node->attributes = attributes;
  return DosError::kNone;
}

DosError CopyOnWrite::checkDirectory(const DosPath& path) {
  Place place;
  // A missing last part means the directory is not there, so kFileNotFound becomes kPathNotFound.
  if (DosError error = locate(path, place); error != DosError::kNone) {
    return error == DosError::kFileNotFound ? DosError::kPathNotFound : error;
  }
  if (!place.inLayer) return base_->checkDirectory(place.basePath);
  return place.node->directory ? DosError::kNone : DosError::kPathNotFound;
}

// Asks the medium for the directory's entries, from its origin or from its medium path. It drops
// every entry the layer holds a key for in this directory, removals included, and adds the layer's
// own living children that match the pattern. The result is sorted by name. Layer keys use the
// path asked for, not the path where the medium holds it.
DosError CopyOnWrite::list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out) {
  out.clear();
  Place place;
  if (DosError error = locate(directory, place); error != DosError::kNone) {
    return error == DosError::kFileNotFound ? DosError::kPathNotFound : error;
  }
  if (place.inLayer && !place.node->directory) return DosError::kPathNotFound;
  const std::optional<DosPath> shows = place.inLayer ? place.node->origin : place.basePath;
  if (shows) {
    if (DosError error = base_->list(*shows, pattern, out); error != DosError::kNone) return error;
  }
  // What the layer holds in the directory takes the place of the medium's.
  Key key = directory.parts;
  key.emplace_back();
  std::erase_if(out, [&](const DosEntry& entry) {
    key.back() = entry.name;
    return layer_.count(key) != 0;
  });
  key.pop_back();
  for (auto it = layer_.upper_bound(key); it != layer_.end() && it->first.size() > key.size() &&
                                          std::equal(key.begin(), key.end(), it->first.begin());
       ++it) {
    const std::shared_ptr<Node>& node = it->second;
    const std::string& name = it->first.back();
    // Keys beneath this directory include deeper ones; only direct children are listed.
    if (it->first.size() != key.size() + 1 || !node || !MatchesPattern(name, pattern)) continue;
    const uint8_t attributes = uint8_t(node->attributes | (node->directory ? kAttrDirectory : 0));
    out.push_back(DosEntry{name, attributes, node->stamp, node->directory ? 0 : uint32_t(node->bytes.size())});
  }
  std::sort(out.begin(), out.end(), [](const DosEntry& a, const DosEntry& b) { return a.name < b.name; });
  return DosError::kNone;
}

// An existing entry refuses the call as access denied, and other lookup errors pass through.
DosError CopyOnWrite::makeDirectory(const DosPath& path) {
  if (DeviceLeaf(path)) return DosError::kAccessDenied;
  if (path.parts.empty()) return DosError::kPathNotFound;
  if (DosError error = checkDirectory(path.parent()); error != DosError::kNone) return error;
  uint8_t taken = 0;
  const DosError lookupError = lookup(path, taken);
  if (lookupError != DosError::kFileNotFound) {
    return lookupError == DosError::kNone ? DosError::kAccessDenied : lookupError;
  }
  auto node = std::make_shared<Node>();
  node->directory = true;
  node->stamp = Now();
  // A new directory has no origin, so it shows only what the run puts in it. Any layer entries
  // left beneath the path are dropped first.
  eraseBeneath(path.parts);
  layer_[path.parts] = node;
  return DosError::kNone;
}

DosError CopyOnWrite::removeDirectory(const DosPath& path) {
  if (DeviceLeaf(path) || path.parts.empty()) return DosError::kPathNotFound;
  uint8_t attributes = 0;
  if (DosError error = lookup(path, attributes); error != DosError::kNone) {
    return error == DosError::kFileNotFound ? DosError::kPathNotFound : error;
  }
  if (!(attributes & kAttrDirectory)) return DosError::kPathNotFound;
  std::vector<DosEntry> entries;
  // Emptiness is judged by the merged view. If the run removed every file in a medium directory,
  // the directory can be removed even though the medium still holds them.
  if (DosError error = list(path, "*.*", entries); error != DosError::kNone) return error;
  const bool empty = std::all_of(entries.begin(), entries.end(),
                                 [](const DosEntry& entry) { return entry.name == "." || entry.name == ".."; });
  if (!empty) return DosError::kAccessDenied;
  // The removals recorded beneath it are dropped, and the directory is marked removed.
  eraseBeneath(path.parts);
  layer_[path.parts] = nullptr;
  return DosError::kNone;
}

// Comes straight from the medium; what the layer holds is not taken off.
DosError CopyOnWrite::freeSpace(DosSpace& out) { return base_->freeSpace(out); }

DosError CopyOnWrite::undoRun() {
  layer_.clear();
  return DosError::kNone;
}

}  // namespace hv::machine
