/*
 * Turns path text into canonical DosPath parts, and matches names against DOS search patterns.
 * MakeDosPath runs SplitPath over the current directory (for a relative path) and then over the
 * path, appending to the same parts. SplitPath has NormalizeComponent reduce each component to an
 * upper-case 8.3 name. A pattern and a name are each expanded by FcbForm into 11 padded
 * characters, and FcbNameMatches compares them position by position.
 */
#include "machine/fs/dos_path.h"

#include <cctype>
#include <set>

namespace hv::machine {
namespace {

// Dot and space are forbidden inside a component; the separating dot is split off before
// characters are checked.
constexpr std::string_view kForbidden = "\"*+,/:;<=>?[\\]|. ";

// One field of an FCB name, padded with spaces; a * fills the rest with ?.
std::string FcbField(std::string_view field, size_t width) {
  std::string out(field.substr(0, field.find('*')));
  // After the ? fill the string is already at width, so the space padding below adds nothing.
  if (field.find('*') != std::string_view::npos) out.resize(width, '?');
  out.resize(width, ' ');
  return out;
}

bool ValidNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Only printable ASCII above space; bytes from 0x7F up, non-ASCII ones included, are refused.
  return u > 0x20 && u < 0x7F && kForbidden.find(c) == std::string_view::npos;
}

// A DOS path component as DOS takes it: upper case, base and extension
// truncated to 8 and 3, or "" when it cannot be a name.
std::string NormalizeComponent(std::string_view raw, bool wildcards) {
  const auto dot = raw.find('.');
  std::string_view base = raw.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : raw.substr(dot + 1);
  // "a.b.c" fails on the second dot and ".txt" on its empty base.
  if (base.empty() || ext.find('.') != std::string_view::npos) return "";
  for (char c : raw.substr(0, dot == std::string_view::npos ? raw.size() : dot)) {
    if (!ValidNameChar(c) && !(wildcards && (c == '?' || c == '*'))) return "";
  }
  for (char c : ext) {
    if (!ValidNameChar(c) && !(wildcards && (c == '?' || c == '*'))) return "";
  }
  // Truncation comes only after every character passed: "longfilename.text" becomes
  // "LONGFILE.TEX".
  std::string out = UpperCase(base.substr(0, 8));
  if (!ext.empty()) out += "." + UpperCase(ext.substr(0, 3));
  return out;
}

// Appends to parts rather than replacing them, so a ".." in the path can pop a component that came
// from the current directory.
bool SplitPath(std::string_view path, bool wildcardLast, std::vector<std::string>& parts) {
  size_t start = 0;
  // <= runs one last pass after a trailing separator or on empty text; that pass sees an empty
  // component and skips it.
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view raw = path.substr(start, end - start);
    const bool last = end == path.size();
    // ".." at the root pops nothing, so a path never climbs above it.
    if (raw == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!raw.empty() && raw != ".") {
      // Names made only of dots, such as "...", are refused; "." and ".." were taken above.
      if (raw.find_first_not_of('.') == std::string_view::npos) return false;
      // Wildcards are allowed only in the final component, and only when the caller asks for them.
      std::string name = NormalizeComponent(raw, wildcardLast && last);
      if (name.empty()) return false;
      parts.push_back(std::move(name));
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string FcbForm(std::string_view name) {
  const auto dot = name.find('.');
  return FcbField(name.substr(0, dot), 8) +
         FcbField(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1), 3);
}

std::string DosPath::text() const {
  std::string out;
  for (const auto& part : parts) out += "\\" + part;
  // Each part gets a leading backslash; with no parts the root is "\".
  return out.empty() ? "\\" : out;
}

DosPath DosPath::parent() const {
  DosPath up = *this;
  if (!up.parts.empty()) up.parts.pop_back();
  return up;
}

DosError MakeDosPath(std::string_view currentDirectory, std::string_view path, bool wildcardLast, DosPath& out) {
  out.parts.clear();
  const bool absolute = !path.empty() && (path[0] == '\\' || path[0] == '/');
  // A relative path starts from the parts of the current directory.
  if (!absolute && !SplitPath(currentDirectory, false, out.parts)) return DosError::kPathNotFound;
  if (!SplitPath(path, wildcardLast, out.parts)) return DosError::kPathNotFound;
  // No component before the leaf may hold ? or *.
  for (size_t i = 0; i + 1 < out.parts.size(); ++i) {
    if (out.parts[i].find_first_of("?*") != std::string::npos) return DosError::kPathNotFound;
  }
  return DosError::kNone;
}

std::string DosNameOf(std::string_view name) {
  std::string dosName = NormalizeComponent(name, false);
  // A long name would be truncated: DOS cannot reach it by its own name.
  if (dosName.empty() || dosName.size() != name.size() || IsDeviceName(dosName)) return "";
  return dosName;
}

bool IsDeviceName(std::string_view dosName) {
  static const std::set<std::string, std::less<>> kDevices = {"CON",  "NUL",  "AUX",  "PRN",  "COM1", "COM2",
                                                              "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  // Only the base before the first dot counts, so "NUL.TXT" is a device too.
  const std::string base = UpperCase(dosName.substr(0, dosName.find('.')));
  return kDevices.count(base) != 0;
}

bool MatchesPattern(std::string_view dosName, std::string_view pattern) {
  return FcbNameMatches(FcbForm(dosName), pattern);
}

bool FcbNameMatches(std::string_view fcbName, std::string_view pattern) {
  const std::string wanted = FcbForm(pattern);
  for (size_t i = 0; i < wanted.size(); ++i) {
    // A ? matches any character, or none past the end of the name. "*" becomes eight ? and three
    // spaces, so "CONFIG.SYS" (FCB "CONFIG  SYS") fails on its extension.
    if (wanted[i] != '?' && (i >= fcbName.size() || wanted[i] != fcbName[i])) return false;
  }
  return true;
}

}  // namespace hv::machine
