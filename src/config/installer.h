// The driver file installer: brings the copy of one driver file in the
// driver directory (rootPath) in line with what the configuration stages
// decided, copying it from programDir or removing it, with the previous copy
// kept under a .BAK name.
#pragma once

#include <cstdint>

namespace hv {

// 0 go on (also after a declined copy or removal), 1 failed or the source
// was not found, -1 Esc.
int16_t InstallDriverFile(const char* name);
// 0 copied or declined, 1 failed (the previous copy back in place), -1 Esc.
int16_t CopyDriverFile(const char* name);
// 0 removed, declined or left on a diskette, 1 the delete failed, -1 Esc.
int16_t RemoveDriverFile(const char* name);
// The source in programDir open for reading, asking for the product
// diskette while it does not open; 0 when the user gave up.
int16_t OpenDriverSource(const char* name);

}  // namespace hv
