// The run journal of a disk image: before the run first overwrites a byte of
// the image, the old contents of its byte range go into a journal beside the
// image (".NAME.hvjournal" in the image's directory), synced before the
// write. A run that ends well drops the journal once the image is synced;
// any other end, and a run that died before either, writes the old contents
// back, so that the image is byte for byte what it was. Each byte is kept
// once, the first time the run overwrites it, so writing back needs no order
// and repeating it changes nothing: a crash while undoing is undone again.
//
// The journal: a magic, then records framed as every run journal's (length,
// CRC-32, payload). The first names the image (inode and size); each further
// one is an offset in the image and the bytes that lay there. The journal is
// the only thing that says a run is in progress: its name is made durable
// before the first write, and removing it commits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "machine/fs/unique_fd.h"

namespace hv::machine {

constexpr std::string_view kImageJournalMagic = "HVIMGJ01";

class ImageJournal {
 public:
  enum class Recovery {
    kNothing,     // no journal: the last run ended
    kUndone,      // a run that died has been undone
    kUnreadable,  // the journal cannot be read whole: kept, the image not touched
    kForeign,     // the journal was made for another file: kept, the image not touched
    kStuck,       // writing back failed: the journal stays for the next mapping
  };

  // image: the image's path (its canonical form, so every path to one image
  // finds one journal); partition: the volume's (0 for a volume that fills
  // the image), each of which keeps a journal of its own,
  // ".NAME.pN.hvjournal"; fd: the image open (for writing, if the run writes
  // or a journal is to be undone), not owned. A block device keeps no
  // journal.
  ImageJournal(const std::string& image, unsigned partition, int fd);
  ImageJournal(const ImageJournal&) = delete;
  ImageJournal& operator=(const ImageJournal&) = delete;

  const std::string& path() const { return path_; }
  // A journal lies beside the image: a run died, or this one is writing.
  bool present() const;

  // Undoes the run a journal left, before anything reads the image, under
  // its exclusive lock. error says why when not undone.
  Recovery recover(std::string& error);

  // Before the image's bytes [offset, offset + size) are overwritten: the
  // old contents the run has not kept yet go into the journal, synced. 0
  // when the write may go ahead, else the errno that forbids it (the journal
  // could not record it, so the write would not be undone). A journal that
  // cannot be started at all (off(), with the reason) lets writes go ahead.
  int keep(uint64_t offset, size_t size);
  bool off() const { return !offReason_.empty(); }
  const std::string& offReason() const { return offReason_; }
  // Whether the run has kept anything (and so changed the image).
  bool started() const { return journal_.get() >= 0; }
  // Bytes of the image read to keep them, for benchmarks.
  uint64_t bytesKept() const { return bytesKept_; }

  // The run ended well and the image is synced: the journal goes. false
  // with the reason in error.
  bool commit(std::string& error);
  // Writes every kept byte back, syncs the image, then drops the journal;
  // false with the reason in error, and the journal stays for the next
  // mapping.
  bool undo(std::string& error);

  // Tests: without a journal no image keeps its old bytes, as where the
  // image's directory cannot be written.
  static void SetAvailable(bool on);

 private:
  int start(const std::string& records);
  int append(const std::string& bytes);
  int drop();

  std::string path_;  // the journal's
  std::string name_;  // the journal's name in its directory
  int imageFd_;
  UniqueFd dir_;       // the image's directory; -1 when there is none to keep a journal in
  UniqueFd journal_;   // while the run keeps one
  off_t end_ = 0;
  int broken_ = 0;  // an append failed: nothing more may be written
  std::string offReason_;
  std::map<uint64_t, uint64_t> kept_;  // ranges kept, start -> end, disjoint
  uint64_t bytesKept_ = 0;
};

}  // namespace hv::machine
