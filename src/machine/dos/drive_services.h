// The drive table's services: select and report the current drive (0Eh,
// 19h), whether a block device is remote (4409h), and critical errors put
// to the INT 24h handler.
#pragma once

#include "dosapi/pc.h"
#include "machine/dos/dos_error.h"

namespace hv::machine {

class Dos;

// Device attribute bits that 4409h reports in DX.
constexpr uint16_t kDeviceRemote = 0x1000;
constexpr uint16_t kDeviceNoDirectAccess = 0x0200;
constexpr uint16_t kDeviceLocalDisk = 0x0842;  // a disk driver's usual attributes

// What DOS passes the INT 24h handler in AH and DI, and what it answers in AL.
constexpr uint8_t kCriticalWrite = 0x01;
constexpr uint8_t kCriticalDataArea = 0x06;  // bits 1-2: 3, the files area
constexpr uint8_t kCriticalMayFail = 0x08;
constexpr uint8_t kCriticalMayRetry = 0x10;
constexpr uint8_t kCriticalMayIgnore = 0x20;
constexpr uint16_t kErrorWriteProtect = 0x0000;
constexpr uint16_t kErrorNotReady = 0x0002;
enum class CriticalAnswer : uint8_t { kIgnore = 0, kRetry = 1, kAbort = 2, kFail = 3 };

// 0Eh, 19h, 4409h, and the machine's own INT 24h handler, which answers Fail.
void InstallDriveServices(Dos& dos);

}  // namespace hv::machine
