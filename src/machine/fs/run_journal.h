// The run journal of a host directory: each run is all or nothing on the
// drive. Before the run's first change the journal is made in the drive's
// root, under a name DOS cannot see, and before each change a record of how
// to undo it is appended and synced. A file or directory removed or replaced
// is set aside under a name DOS cannot see instead of going, and a file's
// bytes are copied aside before the first write to it. A normal end commits:
// what was set aside goes, then the journal. Any other end undoes the records
// newest first, marking each step undone, so a crash while undoing is undone
// again. A run that died before either is undone (or its commit finished) by
// recover() at the next mapping. Afterwards nothing of the run's remains.
//
// Paths are host names from the root joined by '/', as the host directory
// found them; every step walks them afresh and follows no symlink.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "machine/fs/journal_record.h"
#include "machine/fs/unique_fd.h"

namespace hv::machine {

struct JournalPlace;

class RunJournal {
 public:
  enum class Recovery {
    kNothing,         // no journal: the last run ended cleanly
    kUndone,          // a run that died has been undone
    kCommitFinished,  // a run that committed has had its set-aside files removed
    kUnreadable,      // the journal cannot be read whole: kept, nothing touched
    kStuck,           // a step failed: the journal is kept for the next mapping
  };

  // rootFd (the drive's root directory) stays the caller's and must outlive
  // the journal. Nothing is written before the first change.
  explicit RunJournal(int rootFd) : rootFd_(rootFd) {}
  // Neither commits nor undoes: a journal left behind is a run that died.
  ~RunJournal() = default;
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;

  // Deals with the journal a previous run left, before this run touches the
  // drive and under its exclusive lock. error says why when unreadable or
  // stuck.
  Recovery recover(std::string& error);

  // Each records how to undo a change and returns 0 when the change may go
  // ahead, else the errno that forbids it. The first two make the change.
  int removeFile(const std::string& path);
  // Refuses (ENOTEMPTY) a directory holding anything but set-aside files.
  int removeDirectory(const std::string& path);
  // Before a new file is renamed over path.
  int beforeReplace(const std::string& path);
  // Before a new file is made at path.
  int beforeCreate(const std::string& path);
  // Before a temporary is made at path, to be renamed to its name later.
  int beforeTemporary(const std::string& path);
  int beforeMakeDirectory(const std::string& path);
  int beforeRename(const std::string& from, const std::string& to);
  // After a file created or replaced through the journal took its name: the
  // three below then record nothing for it, as undoing its making undoes
  // them too.
  void made(const std::string& path);
  // Before the permission bits or the DOS attribute of path change.
  int beforeAttributes(const std::string& path);
  int beforeTimes(const std::string& path);
  // Before the first write through a handle to an existing file (file: the
  // handle's, which must still be the one at path); a file's bytes are kept
  // once a run.
  int beforeWrite(const std::string& path, const struct stat& file);

  // A file whose bytes or metadata the run changed must be on the disk
  // before the run commits, not sooner: a crash before the commit undoes
  // it. So a journaled run syncs it at commit, with all the others in one
  // go; a run without a journal syncs it now. 0, or the errno of the sync.
  int syncAtCommit(int fd);

  // The program ended normally: the run's changes stay. 0, or the errno that
  // kept the run from committing (undo() then).
  int commit();
  // Any other end: the drive is put back as it was. 0, or the errno of the
  // step that failed; the journal then stays for the next mapping. After a
  // commit record, it finishes the commit instead.
  int undo();
  // Whether the run's commit record is written: its changes stay.
  bool committed() const;

  // Tests: without a journal changes go unrecorded and removals are plain.
  static void SetAvailable(bool on);
  // Tests kill the process here: after each sync that moves the journal or
  // the drive on from one state a crash can leave to the next.
  void setStepHook(std::function<void()> hook) { stepHook_ = std::move(hook); }

 private:
  using Key = std::pair<dev_t, ino_t>;

  enum class Sync { kNow, kLater };

  int start();
  int write(const std::string& bytes, Sync sync = Sync::kNow);
  int append(std::vector<JournalRecord> batch, Sync sync = Sync::kNow);
  int noteDirectory(const JournalPlace& place, std::vector<JournalRecord>& batch);
  int record(const JournalPlace& place, JournalRecord record, Sync sync = Sync::kNow);
  // Records that path is made (a file or a temporary).
  int created(const std::string& path, Sync sync);
  bool fresh(const std::string& path) const;
  int syncWaiting();
  void forgetFresh(const std::string& path);
  int freeAside(const JournalPlace& place, std::string& aside);
  int keepCopy(const JournalPlace& place, const std::string& path);
  int removeSetAside();
  int closeJournal(bool restoreRoot);
  void step();
  int stepped(int error);

  int rootFd_;
  UniqueFd journal_;
  off_t end_ = 0;
  std::vector<JournalRecord> records_;
  std::set<Key> timed_;           // directories whose times are recorded
  std::set<Key> copied_;          // files whose bytes are kept
  std::set<std::string> fresh_;   // paths whose files the run made
  std::vector<UniqueFd> touched_;  // directories the run changed, synced at commit
  std::vector<UniqueFd> unsynced_;  // files the run changed, synced at commit
  std::set<Key> waiting_;           // the files of unsynced_
  unsigned asides_ = 0;
  int broken_ = 0;  // an append failed: no further change is allowed
  std::function<void()> stepHook_;
};

}  // namespace hv::machine
