// Paths and names on a DOS drive, whatever its medium: canonical paths, 8.3
// names, device names and search patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "machine/dos/dos_error.h"

namespace hv::machine {

// A path on a drive in canonical form: upper-case 8.3 components from the
// root, "." dropped, ".." resolved lexically and never above the root.
struct DosPath {
  std::vector<std::string> parts;
  // "\DIR\NAME.EXT", "\" for the root.
  std::string text() const;
  DosPath parent() const;
  const std::string& leaf() const { return parts.back(); }
  friend bool operator==(const DosPath&, const DosPath&) = default;
};

// Makes path (drive letter already taken off) canonical against the drive's
// current directory. Wildcards ? and * are allowed in the last component only
// when wildcardLast; any other name DOS cannot hold gives 3.
DosError MakeDosPath(std::string_view currentDirectory, std::string_view path, bool wildcardLast, DosPath& out);

// The DOS name a medium's name stands for, or "" when DOS cannot see it (not
// a valid 8.3 name: long, dot file, non-ASCII, characters DOS forbids).
std::string DosNameOf(std::string_view name);
// CON, NUL, AUX, PRN, COM1-4, LPT1-3, with or without an extension.
bool IsDeviceName(std::string_view dosName);
// Whether an 8.3 name matches a search pattern, as DOS matches FCB names.
bool MatchesPattern(std::string_view dosName, std::string_view pattern);
// The same for a name already in its 11 FCB characters (as a FAT
// directory entry stores it, "." and ".." included).
bool FcbNameMatches(std::string_view fcbName, std::string_view pattern);
// The 11 characters of a name or pattern in an FCB: base and extension
// padded with spaces, a * filled out with ?.
std::string FcbForm(std::string_view name);
// ASCII letters in upper case, as DOS folds names.
std::string UpperCase(std::string_view text);

}  // namespace hv::machine
