#include "machine/dos/drive_services.h"

#include <algorithm>
#include <optional>

#include "machine/dos/dos.h"
#include "machine/dos/psp.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

constexpr uint8_t kDefaultLastDrive = 5;  // E:, as without a LASTDRIVE line

uint8_t DriveNumber(char letter) { return uint8_t(letter - 'A'); }

uint8_t LastDrive(Dos& dos) {
  uint8_t last = kDefaultLastDrive;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (dos.drive(letter) != nullptr) last = std::max(last, uint8_t(DriveNumber(letter) + 1));
  }
  return last;
}

DosError SelectDrive(Dos& dos, Regs& regs) {
  const char letter = char('A' + regs.dl());
  // A drive that does not exist leaves the current one; DOS says nothing.
  if (regs.dl() < 26 && dos.drive(letter) != nullptr) dos.setCurrentDrive(letter);
  regs.setAl(LastDrive(dos));
  return DosError::kNone;
}

// The error word of the critical error an access would meet, if any; read
// afresh each time, so a Retry sees a medium put in meanwhile.
std::optional<uint16_t> MediumError(const Drive& drive, bool forWrite) {
  if (drive.notReady) return kErrorNotReady;
  if (forWrite && drive.writeProtected) return kErrorWriteProtect;
  return std::nullopt;
}

// 4409h for drive BL (0 the current drive, 1 A:, ...).
DosError QueryBlockDeviceRemote(Dos& dos, Regs& regs) {
  Drive* drive = dos.driveNumbered(regs.bl());
  if (drive == nullptr) return DosError::kInvalidDrive;
  switch (dos.checkMedium(*drive, false)) {
    case Dos::MediumCheck::kFailed: return DosError::kFail;
    case Dos::MediumCheck::kIgnored: regs.ax = 0; break;
    case Dos::MediumCheck::kReady: break;
  }
  uint16_t attributes = drive->remote() ? kDeviceRemote : kDeviceLocalDisk;
  if (drive->directAccessForbidden) attributes |= kDeviceNoDirectAccess;
  regs.dx = attributes;
  return DosError::kNone;
}

}  // namespace

void InstallDriveServices(Dos& dos) {
  dos.setService(0x0E, [&dos](Regs& regs) { return SelectDrive(dos, regs); });
  dos.setService(0x19, [&dos](Regs& regs) {
    regs.setAl(DriveNumber(dos.currentDrive()));
    return DosError::kNone;
  });
  dos.setIoctlService(0x09, [&dos](Regs& regs) { return QueryBlockDeviceRemote(dos, regs); });
  dos.machine().setNative(kCriticalErrorVector,
                          [](Regs& regs) { regs.setAl(uint8_t(CriticalAnswer::kFail)); });
}

Dos::MediumCheck Dos::checkMedium(Drive& drive, bool forWrite) {
  for (;;) {
    const auto error = MediumError(drive, forWrite);
    if (!error) return MediumCheck::kReady;
    Regs regs;
    const uint8_t flags = uint8_t((forWrite ? kCriticalWrite : 0) | kCriticalDataArea | kCriticalMayFail |
                                  kCriticalMayRetry | kCriticalMayIgnore);
    regs.ax = uint16_t((flags << 8) | DriveNumber(drive.letter()));
    regs.di = *error;
    machine_.int86x(kCriticalErrorVector, regs);
    switch (CriticalAnswer(regs.al())) {
      case CriticalAnswer::kIgnore: return MediumCheck::kIgnored;
      case CriticalAnswer::kRetry: continue;
      // Abort would end the program; here it fails the request like Fail.
      case CriticalAnswer::kAbort:
      case CriticalAnswer::kFail: return MediumCheck::kFailed;
    }
    return MediumCheck::kFailed;  // an answer DOS does not know
  }
}

}  // namespace hv::machine
