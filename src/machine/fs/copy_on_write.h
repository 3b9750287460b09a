// A copy-on-write layer over a drive's medium, whatever its kind: every
// change a run makes lands in the layer, in memory, and every read sees the
// layer over the medium, which is never written. The layer answers DOS as
// the medium does: a path the run has not touched is the medium's to answer
// (its refusals too), one it has touched is the layer's. A file is copied up
// whole when first changed; a directory changed itself (renamed, attributes)
// keeps showing the medium's entries beneath it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "machine/fs/file_system.h"

namespace hv::machine {

class CopyOnWrite final : public FileSystem {
 public:
  explicit CopyOnWrite(std::unique_ptr<FileSystem> base);
  ~CopyOnWrite() override;
  CopyOnWrite(const CopyOnWrite&) = delete;
  CopyOnWrite& operator=(const CopyOnWrite&) = delete;

  DosError open(const DosPath& path, Access access, std::unique_ptr<OpenFile>& file) override;
  DosError create(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) override;
  DosError createNew(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) override;
  DosError createUnique(const DosPath& directory, uint8_t attributes,
                        const std::function<bool(const DosPath&)>& inUse, std::unique_ptr<OpenFile>& file) override;
  DosError remove(const DosPath& path) override;
  DosError rename(const DosPath& from, const DosPath& to) override;
  DosError attributes(const DosPath& path, uint8_t& out) override;
  DosError setAttributes(const DosPath& path, uint8_t attributes) override;
  DosError checkDirectory(const DosPath& path) override;
  DosError list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out) override;
  DosError makeDirectory(const DosPath& path) override;
  DosError removeDirectory(const DosPath& path) override;
  // The medium's: what the layer holds is not counted.
  DosError freeSpace(DosSpace& out) override;
  const std::string& denial() const override { return base_->denial(); }

  // Nothing to keep: the medium is never written. Undo empties the layer,
  // so the medium shows through unchanged.
  DosError undoRun() override;

  struct Node;

 private:
  using Key = std::vector<std::string>;
  // Where an entry is: in the layer (node; the path is removed there when
  // null), or to be asked of the medium at basePath.
  struct Place {
    bool inLayer = false;
    std::shared_ptr<Node> node;
    DosPath basePath;
  };

  DosError locate(const DosPath& path, Place& place) const;
  // The attributes of what is at path, kAttrDirectory for a directory;
  // kFileNotFound when nothing is.
  DosError lookup(const DosPath& path, uint8_t& attributes);
  // The layer's node of the entry at path, copied up from the medium when
  // the layer has none yet.
  DosError layerNode(const DosPath& path, std::shared_ptr<Node>& node);
  DosError createFile(const DosPath& path, uint8_t attributes, bool exclusive, std::unique_ptr<OpenFile>& file);
  // A created file takes its name in the layer when closed.
  DosError publish(const DosPath& path, const std::shared_ptr<Node>& node, bool exclusive);
  // The layer's entries beneath a directory that is renamed or removed.
  void moveBeneath(const Key& from, const Key& to);
  void eraseBeneath(const Key& directory);

  std::unique_ptr<FileSystem> base_;
  std::map<Key, std::shared_ptr<Node>> layer_;
  uint32_t nextUnique_;
};

}  // namespace hv::machine
