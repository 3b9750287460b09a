// The run journal as it lies on a host directory: a magic, then records, each
// with its length and a CRC-32, appended and synced one append at a time. A
// record that a crash tore while it was appended is told apart from a journal
// damaged otherwise: no whole record can follow a torn one.
#pragma once

#include <sys/types.h>

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hv::machine {

// What a run leaves on a medium while it runs, under names DOS cannot see.
constexpr std::string_view kJournalName = ".hvjournal";
constexpr std::string_view kAsidePrefix = ".hvold-";
constexpr std::string_view kJournalMagic = "HVJOURN1";

struct JournalRecord {
  enum class Kind : uint8_t {
    kBegin = 1,      // the journal starts; times are the root directory's
    kSetAside,       // path's old self (file or directory) lies at other, in the same directory
    kCreated,        // path is a file the run made
    kRenamed,        // path was renamed to other
    kAttributes,     // path's old permission bits and DOS attribute, or its absence
    kTimes,          // path's old access and modification times
    kMadeDirectory,  // path is a directory the run made
    kCommit,         // the run ended normally: its changes stay
    kUndone,         // the record numbered index (from 0) has been undone
  };

  Kind kind = Kind::kBegin;
  std::string path;   // host names from the root, joined by '/'
  std::string other;  // kSetAside: the set-aside name; kRenamed: the new path
  uint32_t mode = 0;
  bool hasAttribute = false;
  std::string attribute;  // the value of user.DOSATTRIB
  timespec atime{}, mtime{};
  uint64_t index = 0;
};

// Host names beneath the root joined by '/', never "." or "..": nothing a
// journal names can lie outside its drive.
bool BeneathRoot(std::string_view path);

// Whether a record stands for a change to the drive (not a mark of the
// journal's own).
bool IsChange(JournalRecord::Kind kind);

// One record as it is appended.
std::string EncodeRecord(const JournalRecord& record);

enum class JournalRead {
  kWhole,    // every byte belongs to a record
  kTorn,     // whole up to end; what follows is an append a crash cut short
  kDamaged,  // cannot be read whole: problem says where
};

// The framing every run journal shares, whatever its records say: a magic,
// then each record's payload behind its length and CRC-32.
std::string FrameRecord(std::string_view payload);
struct JournalFrame {
  size_t at = 0;  // where the record starts in the journal
  std::string_view payload;
};
// The whole records of a journal that starts with magic, in order; end is
// where the last of them ends.
JournalRead SplitJournal(std::string_view bytes, std::string_view magic, std::vector<JournalFrame>& frames,
                         size_t& end, std::string& problem);

// Reads a journal, its magic included. Records read whole are in records,
// and end is where the last of them ends.
JournalRead DecodeJournal(std::string_view bytes, std::vector<JournalRecord>& records, size_t& end,
                          std::string& problem);

// The whole of the journal file open at fd, if it is a regular file of at
// most largest bytes; else false, with why in error.
bool ReadJournalFile(int fd, off_t largest, std::string& bytes, std::string& error);

// The CRC-32 of zip and Ethernet.
uint32_t Crc32(std::string_view bytes);

}  // namespace hv::machine
