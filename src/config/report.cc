/*
 * Formats every configuration message into RunState's one messageBuffer, then either returns it
 * (FormatMessage) or prints it through PrintMessage (Report, ReportFailure). All three share that
 * buffer, so a returned text lasts only until the next call.
 */
#include "config/report.h"

#include <cstdarg>
#include <cstdio>

#include "config/run_state.h"
#include "doslib/console.h"

namespace hv {
namespace {

const char* FormatList(const char* format, va_list args) {
  char* buffer = State().messageBuffer;
  // vsnprintf stops at kMessageBufferSize bytes, terminator included, so a longer message is cut
  // to 255 characters.
  std::vsnprintf(buffer, kMessageBufferSize, format, args);
  return buffer;
}

}  // namespace

const char* FormatMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const char* text = FormatList(format, args);
  va_end(args);
  return text;
}

void Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintMessage(FormatList(format, args));
  va_end(args);
}

// ReportFailure("Error reading", kListFileName) prints two line breaks, then "Error reading
// HVPREP.QTX".
void ReportFailure(const char* what, const char* path) { Report("\n\n%s %s", what, path); }

}  // namespace hv
