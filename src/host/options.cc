#include "host/options.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <sstream>

namespace hv::host {
namespace {

std::optional<char> DriveLetter(const std::string& text) {
  if (text.size() == 1 || (text.size() == 2 && text[1] == ':')) {
    const char c = char(std::toupper(static_cast<unsigned char>(text[0])));
    if (c >= 'A' && c <= 'Z') return c;
  }
  return std::nullopt;
}

std::optional<DriveMapping> ParseMapping(const std::string& value) {
  const auto eq = value.find('=');
  if (eq == std::string::npos || eq + 1 == value.size()) return std::nullopt;
  const auto letter = DriveLetter(value.substr(0, eq));
  if (!letter) return std::nullopt;
  return DriveMapping{*letter, value.substr(eq + 1)};
}

bool ParseUnsigned(std::string_view text, unsigned& out, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<DiskMapping> ParseDisk(const std::string& value) {
  const auto eq = value.find('=');
  if (eq == std::string::npos || eq + 1 == value.size()) return std::nullopt;
  DiskMapping disk;
  if (!ParseUnsigned(std::string_view(value).substr(0, eq), disk.number, 16) || disk.number < 0x80 ||
      disk.number > 0xFF) {
    return std::nullopt;
  }
  std::string rest = value.substr(eq + 1);
  const auto chs = rest.rfind(",chs=");
  if (chs != std::string::npos) {
    const std::string geometry = rest.substr(chs + 5);
    rest.resize(chs);
    const auto s1 = geometry.find('/');
    const auto s2 = geometry.find('/', s1 == std::string::npos ? s1 : s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos) return std::nullopt;
    const std::string_view g(geometry);
    if (!ParseUnsigned(g.substr(0, s1), disk.cylinders) || !ParseUnsigned(g.substr(s1 + 1, s2 - s1 - 1), disk.heads) ||
        !ParseUnsigned(g.substr(s2 + 1), disk.sectors) || disk.cylinders == 0 || disk.cylinders > 1024 ||
        disk.heads == 0 || disk.heads > 255 || disk.sectors == 0 || disk.sectors > 63) {
      return std::nullopt;
    }
  }
  if (rest.empty()) return std::nullopt;
  disk.image = rest;
  return disk;
}

// The help's option column, and the width its descriptions are filled to.
constexpr size_t kHelpMargin = 23;
constexpr size_t kHelpWidth = 75;

// An option's help: its name, then its description filled to kHelpWidth
// columns, the lines after the first indented to the margin.
std::string OptionHelp(const std::string& option, const std::string& description) {
  std::string text = "  " + option;
  text.resize(kHelpMargin, ' ');
  size_t column = kHelpMargin;
  std::istringstream words(description);
  for (std::string word; words >> word;) {
    if (column > kHelpMargin && column + 1 + word.size() > kHelpWidth) {
      text += "\n" + std::string(kHelpMargin, ' ');
      column = kHelpMargin;
    }
    if (column > kHelpMargin) {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
  }
  return text + "\n";
}

// The error names come from the fault seam, so the list is the one --fault takes.
std::string FaultHelp() {
  return OptionHelp("--fault N:KIND",
                    "for tests: the Nth INT 21h call of the run meets a fault; KIND is " +
                        machine::FaultKindNames(machine::Fault::Kind::kError) +
                        " or a DOS error number (the call fails with it), short-write (a write to a file writes "
                        "half its bytes, as on a full disk), not-ready or write-protect (every drive is so for the "
                        "call: a critical error through INT 24h), kill (the process dies by SIGKILL before the "
                        "call); repeatable");
}

bool ParseVersion(const std::string& value, unsigned& major, unsigned& minor) {
  const auto dot = value.find('.');
  if (dot == std::string::npos || value.size() - dot - 1 != 2) return false;
  return ParseUnsigned(std::string_view(value).substr(0, dot), major) && major <= 255 &&
         ParseUnsigned(std::string_view(value).substr(dot + 1), minor);
}

}  // namespace

std::optional<HostOptions> ParseHostOptions(const std::vector<std::string>& args, std::string& error) {
  HostOptions options;
  using Setter = std::function<bool(HostOptions&, const std::string&)>;
  const std::map<std::string, Setter> withValue = {
      {"--drive", [](HostOptions& o, const std::string& v) {
         auto m = ParseMapping(v);
         if (m) o.drives.push_back(*m);
         return m.has_value();
       }},
      {"--remote", [](HostOptions& o, const std::string& v) {
         auto m = ParseMapping(v);
         if (m) o.remotes.push_back(*m);
         return m.has_value();
       }},
      {"--not-ready", [](HostOptions& o, const std::string& v) {
         auto l = DriveLetter(v);
         if (l) o.notReady.push_back(*l);
         return l.has_value();
       }},
      {"--write-protect", [](HostOptions& o, const std::string& v) {
         auto l = DriveLetter(v);
         if (l) o.writeProtected.push_back(*l);
         return l.has_value();
       }},
      {"--disk", [](HostOptions& o, const std::string& v) {
         auto d = ParseDisk(v);
         if (d) o.disks.push_back(*d);
         return d.has_value();
       }},
      {"--program", [](HostOptions& o, const std::string& v) {
         o.programPath = v;
         return !v.empty();
       }},
      {"--cwd", [](HostOptions& o, const std::string& v) {
         o.cwd = v;
         return !v.empty();
       }},
      {"--dos-version", [](HostOptions& o, const std::string& v) {
         return ParseVersion(v, o.dosMajor, o.dosMinor);
       }},
      {"--keys", [](HostOptions& o, const std::string& v) {
         o.keys = v;
         return true;
       }},
      {"--preload", [](HostOptions& o, const std::string& v) {
         o.preload.push_back(v);
         return !v.empty();
       }},
      {"--fault", [](HostOptions& o, const std::string& v) {
         std::string ignored;
         auto f = machine::ParseFault(v, ignored);
         if (f) o.faults.push_back(*f);
         return f.has_value();
       }},
  };
  const std::map<std::string, bool HostOptions::*> flags = {
      {"--trace", &HostOptions::trace},
      {"--count-dos-calls", &HostOptions::countDosCalls},
      {"--help", &HostOptions::help},
      {"--version", &HostOptions::version}};

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.rfind("--", 0) != 0) break;
    std::string name = arg, value;
    bool inlineValue = false;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    if (auto flag = flags.find(name); flag != flags.end() && !inlineValue) {
      options.*(flag->second) = true;
      continue;
    }
    auto setter = withValue.find(name);
    if (setter == withValue.end()) {
      error = "unknown option " + name;
      return std::nullopt;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return std::nullopt;
      }
      value = args[++i];
    }
    if (!setter->second(options, value)) {
      error = "bad value for " + name + ": " + value;
      return std::nullopt;
    }
  }
  options.programArgs.assign(args.begin() + long(i), args.end());
  return options;
}

std::string HostUsage() {
  return R"(Usage: hvprep [host options] [--] [drive:] [/U | /R] [/X] [/Q] [/F]

Runs the HVPREP configuration utility on a virtual PC whose drives are host
directories and whose BIOS hard disks are images (opened read-only).

Host options (long options only, before the program's arguments):
  --drive L=DIR        drive L: is host directory DIR; repeated for A: or B:,
                       further diskettes, in order (the first is inserted)
  --remote L=DIR       drive L: is a network drive over DIR
  --not-ready L        drive L: has no medium (not ready)
  --write-protect L    drive L:'s medium is write-protected
  --disk NN=IMAGE[,chs=C/H/S]
                       BIOS hard disk NNh (80, 81, ...) is IMAGE, read-only
  --program PATH       DOS path of the program's own file (default A:\HVPREP.EXE)
  --cwd PATH           current DOS drive and directory (default: the
                       program's drive, root)
  --dos-version X.YY   version DOS reports (default 6.22)
  --keys LIST          key script: comma-separated y, Y, n, N, esc, enter,
                       space, f1..f12, letters, digits, 0xNNNN codes, and
                       swap:L (drive L: gets its next diskette)
  --preload FILE       load FILE as a resident disk service before the run
  --trace              print each interrupt the program issues to stderr
)" + FaultHelp() + R"(  --count-dos-calls    print the number of INT 21h calls and their functions
                       (AH) to stderr at the end
  --help, --version    this text; the version
  --                   ends the host options

Default machine: A: is the product directory, C: the current directory,
the current drive is A:. Without --keys, keys come from the terminal
(raw input; Ctrl-C ends the run; F12 at a prompt swaps the diskette in A:).

Exit status: the program's own (0-3); 64 a bad host option; 65 a key was
needed and none could be had; 66 a directory or image that cannot be opened;
70 guest code faulted or ran past its instruction budget; 128+N a signal.
)";
}

}  // namespace hv::host
