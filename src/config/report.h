// Messages of the configuration stages, formatted in messageBuffer and
// printed through the console.
#pragma once

namespace hv {

// Formats into messageBuffer and returns it, for a question.
const char* FormatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into messageBuffer and prints it.
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "\n\n%s %s": a failure word and the path concerned.
void ReportFailure(const char* what, const char* path);

}  // namespace hv
