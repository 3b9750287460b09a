#include "host/preload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "machine/dos/overlay_services.h"
#include "machine/fs/unique_fd.h"
#include "machine/machine.h"
#include "overlay/overlay_header.h"

namespace hv::host {
namespace {

using machine::DosError;
using machine::MachineStop;
using machine::Memory;

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw MachineStop{machine::kExitNoInput, "cannot preload " + path + ": " + why};
}

// More than the PC's first megabyte never fits in its memory.
constexpr size_t kLargestPreload = 1024 * 1024;

// The bytes of a regular file. Anything else is refused at once (the open
// does not wait for a FIFO's writer), and no more than fits in the PC is
// read, however much the file holds or grows.
std::vector<uint8_t> ReadHostFile(const std::string& path) {
  const machine::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) Refuse(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) Refuse(path, "not a regular file");
  std::vector<uint8_t> bytes(kLargestPreload + 1);
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Refuse(path, std::strerror(errno));
    if (got == 0) break;
    filled += size_t(got);
  }
  if (filled > kLargestPreload) Refuse(path, "larger than the PC's 1 MiB of memory");
  bytes.resize(filled);
  return bytes;
}

// The largest free block, as the loader asks for it.
uint16_t AllocateLargest(machine::Arena& arena, uint16_t& paragraphs) {
  uint16_t segment = 0;
  if (arena.allocate(0xFFFF, machine::Arena::kSystemOwner, paragraphs) != DosError::kInsufficientMemory ||
      arena.allocate(paragraphs, machine::Arena::kSystemOwner, segment) != DosError::kNone) {
    return 0;
  }
  return segment;
}

// Where the header lies in the block, by the program's loader's rule.
std::optional<uint16_t> FindHeader(const Memory& memory, uint16_t block, uint32_t blockBytes) {
  return FindOverlayHeader(HeaderSearchWindow(blockBytes),
                           [&memory, block](uint16_t at) { return memory.rd8(Memory::Linear(block, at)); });
}

OverlayHeader HeaderAt(const Memory& memory, uint16_t block, uint16_t offset) {
  OverlayHeader header;
  memory.read(Memory::Linear(block, offset), &header, sizeof header);
  return header;
}

}  // namespace

PreloadedService::PreloadedService(machine::Dos& dos, const std::string& hostPath) : dos_(&dos) {
  const std::vector<uint8_t> file = ReadHostFile(hostPath);
  machine::Arena& arena = dos.arena();
  Memory& memory = dos.machine().memory();
  uint16_t paragraphs = 0;
  block_ = AllocateLargest(arena, paragraphs);
  if (block_ == 0) Refuse(hostPath, "no memory for it");
  const uint32_t blockBytes = uint32_t(paragraphs) * 16;
  if (machine::LoadOverlayImage(file, memory, block_, block_, blockBytes) != DosError::kNone) {
    arena.release(block_);
    Refuse(hostPath, "it does not fit in memory, or its header is damaged");
  }
  const auto headerOffset = FindHeader(memory, block_, blockBytes);
  if (!headerOffset) {
    arena.release(block_);
    Refuse(hostPath, "it is not a disk services overlay");
  }
  Regs regs;
  dos.machine().callFar(HeaderFarPtr(HeaderAt(memory, block_, *headerOffset).startEntry), regs);
  running_ = true;
  uint16_t largest = 0;
  arena.resize(block_, regs.cx, largest);
  // The stop entry that the block holds now that the service runs.
  stopEntry_ = HeaderFarPtr(HeaderAt(memory, block_, *headerOffset).stopEntry);
}

void PreloadedService::stop() {
  if (!running_) return;
  running_ = false;
  Regs regs;
  dos_->machine().callFar(stopEntry_, regs);
  dos_->arena().release(block_);
}

}  // namespace hv::host
