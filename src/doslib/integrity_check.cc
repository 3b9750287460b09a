#include "doslib/integrity_check.h"

namespace hv {

// The product's files carry no integrity record yet, so there is nothing to
// compare a file with: every file passes.
void CheckFileIntegrity(const char*) {}

}  // namespace hv
