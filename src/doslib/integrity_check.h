// The check that a file of the product is intact before the program trusts
// it: its own executable at start, the overlay before it is started. A file
// is checked against the check record at its end (check_record.h).
#pragma once

namespace hv {

// True when the file may be used: its record matches its bytes, or it has
// no record, or it cannot be opened or read (whoever uses it next fails the
// same way). A file whose record does not match is reported ("<path> is
// corrupted") and false comes back: the caller ends the run.
bool CheckFileIntegrity(const char* path);

}  // namespace hv
