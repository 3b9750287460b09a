/*
 * Builds the INT 21h dispatcher: the constructor resets the arena, lets each service group
 * register its functions in a table keyed by AH and routes interrupt 21h to dispatch. dispatch
 * gives a planted fault the first chance at a call, then serve runs the table entry and turns its
 * DosError into carry and AX. Drives are kept as owned objects found by letter.
 */
#include "machine/dos/dos.h"

#include "machine/dos/console_output.h"
#include "machine/dos/drive_services.h"
#include "machine/dos/overlay_services.h"
#include "machine/dos/program_runner.h"
#include "machine/dos/program_start.h"
#include "machine/machine.h"

namespace hv::machine {

Dos::Dos(Machine& machine, HostStreams streams)
    : machine_(machine), streams_(std::move(streams)), arena_(machine.memory()) {
  arena_.reset();
  InstallMemoryServices(*this);
  InstallDriveServices(*this);
  InstallProgramServices(*this);
  InstallProgramTermination(*this);
  InstallConsoleOutput(*this);
  InstallVectorServices(*this);
  machine_.setNative(0x21, [this](Regs& regs) { dispatch(regs); });
  // setService replaces earlier entries, so these two, registered last, win over any entry the
  // installers above set for 30h or 44h.
  setService(0x30, [this](Regs& regs) { return getVersion(regs); });
  setService(0x44, [this](Regs& regs) { return ioctl(regs); });
}

void Dos::setService(uint8_t ah, Service service) { services_[ah] = std::move(service); }

void Dos::setIoctlService(uint8_t al, Service service) { ioctlServices_[al] = std::move(service); }

void Dos::dispatch(Regs& regs) {
  // nextCall sees every call with its AH; a fault that takes the call's place skips the service
  // entirely.
  if (const auto fault = faults_.nextCall(regs.ah()); fault && injectFault(*fault, regs)) return;
  machine_.safePoint();
  serve(regs);
}

void Dos::serve(Regs& regs) {
  const Service& service = services_[regs.ah()];
  if (!service) {
    // DOS answers a function it does not know with AL = 0 and no carry.
    regs.setAl(0);
    return;
  }
  const DosError error = service(regs);
  regs.setCarry(error != DosError::kNone);
  // Success clears carry and leaves the registers as the service set them; an error overwrites AX
  // with its code.
  if (error != DosError::kNone) regs.ax = uint16_t(error);
}

void Dos::writeStandard(uint16_t handle, const uint8_t* data, size_t size) {
  // Handle 2 goes to the error stream and any other handle to the output one; an unset stream
  // drops the bytes.
  const auto& sink = handle == 2 ? streams_.err : streams_.out;
  if (sink) sink(data, size);
}

DosError Dos::getVersion(Regs& regs) {
  // AL holds the major and AH the minor version: 6.22 gives AX 1606h.
  regs.ax = uint16_t((minor_ << 8) | major_);
  regs.bx = 0;
  regs.cx = 0;
  return DosError::kNone;
}

DosError Dos::ioctl(Regs& regs) {
  const Service& service = ioctlServices_[regs.al()];
  return service ? service(regs) : DosError::kInvalidFunction;
}

}  // namespace hv::machine

namespace hv::machine {

Drive& Dos::addDrive(char letter, Drive::Kind kind, std::vector<std::string> mediaDirectories) {
  for (auto& existing : drives_) {
    if (existing->letter() == letter) {
      // Replacing keeps the drive's place in the list but destroys the old Drive, so pointers to
      // it from drive() no longer hold.
      existing = std::make_unique<Drive>(letter, kind, std::move(mediaDirectories));
      return *existing;
    }
  }
  drives_.push_back(std::make_unique<Drive>(letter, kind, std::move(mediaDirectories)));
  return *drives_.back();
}

Drive* Dos::drive(char letter) {
  for (auto& d : drives_) {
    if (d->letter() == letter) return d.get();
  }
  return nullptr;
}

Drive* Dos::driveNumbered(uint8_t number) {
  if (number > 26) return nullptr;
  // Example: 3 gives 'A'+2 = 'C'; numbers above 26 have no letter.
  return drive(number == 0 ? currentDrive_ : char('A' + number - 1));
}

}  // namespace hv::machine
