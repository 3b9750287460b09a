// DOS error codes as INT 21h returns them in AX with the carry set.
#pragma once

#include <cstdint>

namespace hv::machine {

enum class DosError : uint16_t {
  kNone = 0,
  kInvalidFunction = 1,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kArenaTrashed = 7,
  kInsufficientMemory = 8,
  kInvalidBlock = 9,
  kInvalidFormat = 11,
  kInvalidAccess = 12,
  kInvalidData = 13,
  kInvalidDrive = 15,
  kCurrentDirectory = 16,
  kNotSameDevice = 17,
  kNoMoreFiles = 18,
  kWriteProtect = 19,
  kNotReady = 21,
  kFileExists = 80,
  kFail = 83,  // a critical error the handler answered with Fail
};

}  // namespace hv::machine
