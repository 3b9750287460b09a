// Faults a test can plant in the machine's DOS: the Nth INT 21h call fails
// with a chosen error, meets a drive that is not ready or write-protected,
// writes short as on a full disk, kills the process, or stops it for a test
// to act while the run holds its drives. Counts the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/dos/dos_error.h"

namespace hv::machine {

struct Fault {
  enum class Kind {
    kError,         // the call returns error without doing anything
    kNotReady,      // every drive is not ready for the call (INT 24h)
    kWriteProtect,  // every drive is write-protected for the call (INT 24h)
    kShortWrite,    // a write (40h) to a file writes half its bytes
    kKill,          // the process dies by SIGKILL before the call
    kHold,          // the process stops (SIGSTOP) before the call, and goes on when continued
  };
  uint64_t call = 0;  // 1 for the first INT 21h call of the run
  Kind kind = Kind::kError;
  DosError error = DosError::kNone;
};

// "N:KIND": KIND is a name of the list below or a DOS error number.
std::optional<Fault> ParseFault(std::string_view text, std::string& error);
// The names ParseFault takes, for its own message and the manual.
std::string FaultKindNames();

class FaultSeam {
 public:
  void plant(const Fault& fault) { faults_.push_back(fault); }
  uint64_t calls() const { return calls_; }
  // The function (AH) of every call so far, in order: a sweep plants on each
  // call only the faults that call can meet.
  const std::vector<uint8_t>& functions() const { return functions_; }

  // Counts one call and returns the fault planted on it, if any.
  std::optional<Fault> nextCall(uint8_t function);
  // Whether the call in progress was told to write short.
  bool shortWrite() const { return shortWrite_; }
  void setShortWrite(bool on) { shortWrite_ = on; }

 private:
  std::vector<Fault> faults_;
  std::vector<uint8_t> functions_;
  uint64_t calls_ = 0;
  bool shortWrite_ = false;
};

}  // namespace hv::machine
