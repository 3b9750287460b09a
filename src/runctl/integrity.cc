#include "runctl/integrity.h"

namespace hv {

// No verification method is defined for the product's files yet; every file
// counts as intact.
void CheckFileIntegrity(const char*) {}

}  // namespace hv
