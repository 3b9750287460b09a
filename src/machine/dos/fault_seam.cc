/*
 * Turns "N:KIND" texts into Fault values, counts INT 21h calls, and carries out a planted fault.
 * For each call, FaultSeam::nextCall raises the count, records AH, clears the short-write flag and
 * returns the fault planted on that count. Dos::injectFault then either answers the call itself,
 * returning true, or lets it be served normally, returning false. A short write only sets a flag
 * that the write service reads during that same call.
 */
#include "machine/dos/fault_seam.h"

#include "machine/dos/dos.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <tuple>
#include <utility>

namespace hv::machine {
namespace {

struct KindName {
  std::string_view name;
  Fault::Kind kind;
  DosError error;
};

// The order here is the order FaultKindNames lists. Only kError names carry a DosError; all the
// others leave kNone.
constexpr KindName kKindNames[] = {
    {"file-not-found", Fault::Kind::kError, DosError::kFileNotFound},
    {"path-not-found", Fault::Kind::kError, DosError::kPathNotFound},
    {"too-many-files", Fault::Kind::kError, DosError::kTooManyOpenFiles},
    {"access-denied", Fault::Kind::kError, DosError::kAccessDenied},
    {"invalid-handle", Fault::Kind::kError, DosError::kInvalidHandle},
    {"no-more-files", Fault::Kind::kError, DosError::kNoMoreFiles},
    {"file-exists", Fault::Kind::kError, DosError::kFileExists},
    {"short-write", Fault::Kind::kShortWrite, DosError::kNone},
    {"not-ready", Fault::Kind::kNotReady, DosError::kNone},
    {"write-protect", Fault::Kind::kWriteProtect, DosError::kNone},
    {"kill", Fault::Kind::kKill, DosError::kNone},
    {"hold", Fault::Kind::kHold, DosError::kNone},
};

// Succeeds only when the whole text is a number that fits T. Empty text, trailing characters as in
// "12x", and overflow all fail.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<Fault> ParseFault(std::string_view text, std::string& error) {
  const auto colon = text.find(':');
  Fault fault;
  // Call numbers count from 1, so "0:kill" is rejected, as is any text without a colon.
  if (colon == std::string_view::npos || !ParseNumber(text.substr(0, colon), fault.call) || fault.call == 0) {
    error = "a fault is N:KIND with N counted from 1";
    return std::nullopt;
  }
  const std::string_view kind = text.substr(colon + 1);
  for (const auto& known : kKindNames) {
    if (known.name == kind) {
      fault.kind = known.kind;
      fault.error = known.error;
      return fault;
    }
  }
  // A bare number as KIND gives a kError fault with that error code. Zero is refused because kNone
  // would mean no error, and a number above 65535 fails to parse.
  uint16_t code = 0;
  if (ParseNumber(kind, code) && code != 0) {
    fault.error = DosError(code);
    return fault;
  }
  error = "unknown fault kind " + std::string(kind) + "; KIND is " + FaultKindNames() + " or a DOS error number";
  return std::nullopt;
}

std::string FaultKindNames() {
  std::string names;
  for (const auto& known : kKindNames) names += (names.empty() ? "" : ", ") + std::string(known.name);
  return names;
}

std::optional<Fault> FaultSeam::nextCall(uint8_t function) {
  ++calls_;
  functions_.push_back(function);
  // Cleared on every call, so a short-write fault affects only the call it was planted on.
  shortWrite_ = false;
  // When several faults are planted on one call, only the first one planted is returned.
  for (const auto& fault : faults_) {
    if (fault.call == calls_) return fault;
  }
  return std::nullopt;
}

// A member of Dos kept here, beside the seam it serves.
bool Dos::injectFault(const Fault& fault, Regs& regs) {
  switch (fault.kind) {
    case Fault::Kind::kKill:
      // As a crash would: no destructor, no flush, no close.
      kill(getpid(), SIGKILL);
      return true;
    case Fault::Kind::kError:
      regs.setCarry(true);
      regs.ax = uint16_t(fault.error);
      return true;
    // SIGSTOP suspends the process. Once it is continued, the call is served normally, which is
    // why this returns false.
    case Fault::Kind::kHold:
      kill(getpid(), SIGSTOP);
      return false;
    case Fault::Kind::kShortWrite:
      faults_.setShortWrite(true);
      return false;
    case Fault::Kind::kNotReady:
    case Fault::Kind::kWriteProtect:
      break;
  }
  // The call meets every drive in that state, so the medium check raises a
  // real critical error through INT 24h; the drives recover after it.
  std::vector<std::pair<bool, bool>> saved;
  for (auto& drive : drives_) {
    saved.emplace_back(drive->notReady, drive->writeProtected);
    (fault.kind == Fault::Kind::kNotReady ? drive->notReady : drive->writeProtected) = true;
  }
  // The call is served with the forced state, and its INT 24h answer decides the registers the
  // caller sees.
  serve(regs);
  for (size_t i = 0; i < drives_.size(); ++i) std::tie(drives_[i]->notReady, drives_[i]->writeProtected) = saved[i];
  return true;
}

}  // namespace hv::machine
