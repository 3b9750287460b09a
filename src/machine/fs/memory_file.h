// A file kept in memory, open for DOS: what a copy-on-write layer holds of
// the files a run changed, and what tests keep their drives in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "machine/fs/file_system.h"

namespace hv::machine {

// The bytes, attributes and time stamp of a file in memory.
struct FileContent {
  uint8_t attributes = 0;  // without kAttrDirectory
  DosStamp stamp;
  std::string bytes;
};

// A file open on its content. A created one takes its name when closed,
// through publish.
class MemoryFile final : public OpenFile {
 public:
  MemoryFile(DosPath path, std::shared_ptr<FileContent> content, bool readable, bool writable);
  MemoryFile(DosPath path, std::shared_ptr<FileContent> content, std::function<DosError()> publish);

  DosError read(uint8_t* data, uint32_t size, uint32_t& done) override;
  DosError write(const uint8_t* data, uint32_t size, uint32_t& done) override;
  DosError truncateHere() override;
  DosError seek(uint8_t origin, int32_t offset, uint32_t& position) override;
  DosError stamp(DosStamp& out) const override;
  DosError setStamp(DosStamp stamp) override;
  DosError close() override;

  const DosPath& path() const override { return path_; }
  bool pending() const override { return publish_ != nullptr; }
  bool readable() const override { return readable_; }
  bool writable() const override { return writable_; }

 private:
  void changed();

  DosPath path_;
  std::shared_ptr<FileContent> content_;
  std::function<DosError()> publish_;  // while created and not closed
  uint32_t position_ = 0;
  bool readable_, writable_;
  bool written_ = false;
  bool stampSet_ = false;
  DosStamp stamp_;
};

}  // namespace hv::machine
