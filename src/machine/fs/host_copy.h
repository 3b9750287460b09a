// Copies of host files as DOS sees them, for the run journal (the old bytes
// kept before a write) and for a host directory (a file of its own under a
// name that was one of several hard links).
#pragma once

#include <string>

namespace hv::machine {

// 0 with the value of the extended attribute name, ENODATA when absent (also
// where the host has no extended attributes), or the errno.
int ReadXattr(int fd, const char* name, std::string& value);

// Copies all DOS sees of the regular file open on from into the new, empty
// file open for writing on to: bytes (from the start, wherever from stands),
// permission bits, user extended attributes and times, and the owner where
// the process may give it; synced. 0 or the errno.
int CopyHostFile(int from, int to);

}  // namespace hv::machine
