// The machine's DOS: INT 21h as a table of typed services, with one place
// that turns a service's result into AX and the carry flag.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dosapi/pc.h"
#include "machine/dos/arena.h"
#include "machine/dos/dos_error.h"
#include "machine/dos/drive.h"
#include "machine/dos/fault_seam.h"

namespace hv::machine {

class Machine;

// Where the DOS standard devices lead on the host.
struct HostStreams {
  std::function<void(const uint8_t* data, size_t size)> out;
  std::function<void(const uint8_t* data, size_t size)> err;
  bool outIsTerminal = false;
};

class Dos {
 public:
  // A service leaves its results in the registers and returns kNone, or
  // returns an error code, which becomes AX with the carry set.
  using Service = std::function<DosError(Regs&)>;

  Dos(Machine& machine, HostStreams streams);

  Machine& machine() { return machine_; }
  // The service behind INT 21h function ah; replaces any earlier one.
  void setService(uint8_t ah, Service service);
  // The service behind IOCTL (44h) subfunction al.
  void setIoctlService(uint8_t al, Service service);
  void setVersion(uint8_t major, uint8_t minor) { major_ = major; minor_ = minor; }

  // Runs one INT 21h request as DOS does.
  void dispatch(Regs& regs);
  // Faults planted for tests, and the count of INT 21h calls.
  FaultSeam& faults() { return faults_; }

  // Writes to a standard device handle (1 standard output, 2 standard error).
  void writeStandard(uint16_t handle, const uint8_t* data, size_t size);
  const HostStreams& streams() const { return streams_; }

  // Drives by letter; the current drive.
  Drive& addDrive(char letter, Drive::Kind kind, std::vector<std::string> mediaDirectories);
  Drive* drive(char letter);
  // By the number DOS calls take: 0 the current drive, 1 A:, ...
  Drive* driveNumbered(uint8_t number);
  char currentDrive() const { return currentDrive_; }
  void setCurrentDrive(char letter) { currentDrive_ = letter; }

  // Before an access to a drive's medium: a missing medium, or a write to a
  // write-protected one, is a critical error put to the INT 24h handler.
  enum class MediumCheck {
    kReady,    // go on with the operation
    kIgnored,  // the handler said Ignore: return carry clear, AX 0, do nothing
    kFailed,   // the handler said Fail: return error 83h
  };
  MediumCheck checkMedium(Drive& drive, bool forWrite);

  // Memory blocks (48h, 49h, 4Ah).
  Arena& arena() { return arena_; }

  // Starts the program as DOS starts an EXE: an environment, a PSP with the
  // command tail (as typed after the name, leading blank included) and one
  // block holding a data segment of dataBytes and a stack; the rest of
  // conventional memory stays free. Sets the machine's data segment and stack.
  struct ProgramSegments {
    uint16_t psp = 0;
    uint16_t data = 0;
    uint16_t stack = 0;
  };
  ProgramSegments startProgram(const std::string& programPath, const std::string& commandTail,
                               uint16_t dataBytes);
  // The running program's PSP, which owns the blocks it allocates.
  uint16_t currentPsp() const { return currentPsp_; }
  void setCurrentPsp(uint16_t psp) { currentPsp_ = psp; }
  // The disk transfer area (1Ah, 2Fh); PSP:0080 at start.
  FarPtr dta() const { return dta_; }
  void setDta(FarPtr at) { dta_ = at; }

  // The exit code of the last program that ended (4Ch, or 0 for INT 20h).
  uint8_t exitCode() const { return exitCode_; }
  void setExitCode(uint8_t code) { exitCode_ = code; }

 private:
  void serve(Regs& regs);
  // Returns true when the fault took the place of the call (fault_seam.cc).
  bool injectFault(const Fault& fault, Regs& regs);
  DosError getVersion(Regs& regs);
  DosError ioctl(Regs& regs);

  Machine& machine_;
  HostStreams streams_;
  std::array<Service, 256> services_{};
  std::array<Service, 256> ioctlServices_{};
  uint8_t major_ = 6, minor_ = 22;
  uint8_t exitCode_ = 0;
  std::vector<std::unique_ptr<Drive>> drives_;
  char currentDrive_ = 'A';
  Arena arena_;
  uint16_t currentPsp_ = Arena::kSystemOwner;  // DOS itself until a program starts
  FarPtr dta_{};
  FaultSeam faults_;
};

}  // namespace hv::machine
