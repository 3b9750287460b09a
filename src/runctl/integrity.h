// The file integrity check: verifies that a file of the product is intact.
#pragma once

namespace hv {

// Returns when the file at path (a DOS path) is intact; a corrupted file
// ends the program with a message.
void CheckFileIntegrity(const char* path);

}  // namespace hv
