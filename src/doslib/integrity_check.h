// The check that a file of the product is intact before the program trusts
// it: its own executable at start, the overlay before it is loaded.
#pragma once

namespace hv {

// Returns when the file is intact; reports and ends the program otherwise.
void CheckFileIntegrity(const char* path);

}  // namespace hv
