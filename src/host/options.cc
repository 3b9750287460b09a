/*
 * Turns the hvprep command line into HostOptions. ParseHostOptions reads long options from the
 * front until -- or the first argument that is not one. It looks each name up first among the
 * flags, then among setters that take a value, written after = or as the next argument. The
 * setters validate with the parsers here and leave a reason in a shared string. The remaining
 * arguments go to the program, and CheckTogether then refuses combinations that each parsed alone
 * but conflict.
 */
#include "host/options.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>

#include "machine/dos/drive.h"

namespace hv::host {
namespace {

std::optional<char> DriveLetter(const std::string& text) {
  // Accepts one letter, or a letter and a colon, in either case, and returns it in upper case: "c"
  // and "C:" both give C, while "CD" or "1" give nothing.
  if (text.size() == 1 || (text.size() == 2 && text[1] == ':')) {
    const char c = char(std::toupper(static_cast<unsigned char>(text[0])));
    if (c >= 'A' && c <= 'Z') return c;
  }
  return std::nullopt;
}

std::optional<DriveMapping> ParseMapping(const std::string& value, std::string& why) {
  const auto eq = value.find('=');
  // A value with no = or nothing after it is refused without a reason.
  if (eq == std::string::npos || eq + 1 == value.size()) return std::nullopt;
  const auto letter = DriveLetter(value.substr(0, eq));
  if (!letter) return std::nullopt;
  std::string path;
  unsigned partition = 0;
  // SplitMediumName serves here as a check of the partition suffix; the mapping keeps the whole
  // text after =, suffix included.
  if (!machine::SplitMediumName(value.substr(eq + 1), path, partition)) {
    why = "partition= takes the number of a partition: 1-4 primary, 5 on logical";
    return std::nullopt;
  }
  return DriveMapping{*letter, value.substr(eq + 1)};
}

bool ParseUnsigned(std::string_view text, unsigned& out, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // The whole text must be a number: "12x" stops early and is refused, an empty text is refused,
  // and a value too big for unsigned fails with an out-of-range error.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// On a bad value says in why what is wrong with it.
std::optional<DiskMapping> ParseDisk(const std::string& value, std::string& why) {
  const auto eq = value.find('=');
  // Example: "81=disk.img,chs=615/4/17" gives disk 81h, image disk.img and that geometry; without
  // chs= the geometry fields keep their defaults.
  if (eq == std::string::npos || eq + 1 == value.size()) {
    why = "it takes NN=IMAGE[,chs=C/H/S]";
    return std::nullopt;
  }
  DiskMapping disk;
  // The number is hexadecimal, so "80" is 0x80; anything below 80h or above FFh is refused.
  if (!ParseUnsigned(std::string_view(value).substr(0, eq), disk.number, 16) || disk.number < 0x80 ||
      disk.number > 0xFF) {
    why = "the disk number is hexadecimal, 80 to FF";
    return std::nullopt;
  }
  std::string rest = value.substr(eq + 1);
  // rfind takes the last ",chs=", so an image name containing that text earlier stays whole.
  const auto chs = rest.rfind(",chs=");
  if (chs != std::string::npos) {
    const std::string geometry = rest.substr(chs + 5);
    rest.resize(chs);
    const auto s1 = geometry.find('/');
    // With no first slash, the second search starts at npos and finds nothing either, so geometry
    // without slashes fails below.
    const auto s2 = geometry.find('/', s1 == std::string::npos ? s1 : s1 + 1);
    const std::string_view g(geometry);
    if (s1 == std::string::npos || s2 == std::string::npos || !ParseUnsigned(g.substr(0, s1), disk.cylinders) ||
        !ParseUnsigned(g.substr(s1 + 1, s2 - s1 - 1), disk.heads) || !ParseUnsigned(g.substr(s2 + 1), disk.sectors)) {
      why = "chs= takes three numbers, cylinders/heads/sectors";
      return std::nullopt;
    }
    // Bounds are checked in order, and only the first one broken is reported: cylinders 1-1024,
    // heads 1-255, sectors 1-63.
    const char* outOfRange = disk.cylinders == 0 || disk.cylinders > 1024 ? "cylinders must be 1 to 1024"
                             : disk.heads == 0 || disk.heads > 255       ? "heads must be 1 to 255"
                             : disk.sectors == 0 || disk.sectors > 63    ? "sectors must be 1 to 63"
                                                                         : nullptr;
    if (outOfRange != nullptr) {
      why = outOfRange;
      return std::nullopt;
    }
  }
  // A value like "80=,chs=1/1/1" has no image name left once the geometry is cut off.
  if (rest.empty()) {
    why = "no image";
    return std::nullopt;
  }
  disk.image = rest;
  return disk;
}

// A DOS version as it is written: 6, 6.2 (6.20) or 6.22.
bool ParseVersion(const std::string& value, unsigned& major, unsigned& minor) {
  const auto dot = value.find('.');
  const std::string_view text(value);
  // With no dot, substr(0, npos) is the whole value, so "6" gives major 6 and minor 0.
  if (!ParseUnsigned(text.substr(0, dot), major) || major > 255) return false;
  if (dot == std::string::npos) {
    minor = 0;
    return true;
  }
  const std::string_view fraction = text.substr(dot + 1);
  // At most two fraction digits: "6.2" reads as 6.20, so minor becomes 20, and "6.22" gives 22,
  // while "6.222" and "6." are refused.
  if (fraction.size() > 2 || !ParseUnsigned(fraction, minor)) return false;
  if (fraction.size() == 1) minor *= 10;
  return true;
}

// A drive other than A: or B: (which take several diskettes), or a disk,
// given twice; empty when there is none.
std::string Repeated(const HostOptions& options) {
  std::string letters;
  // --drive and --remote share the letters, so giving C: to both counts as a repeat; A: and B: may
  // repeat, since each repeat is a further diskette.
  for (const auto* mappings : {&options.drives, &options.remotes}) {
    for (const DriveMapping& mapping : *mappings) {
      if (mapping.letter == 'A' || mapping.letter == 'B') continue;
      if (letters.find(mapping.letter) != std::string::npos) return std::string("drive ") + mapping.letter + ":";
      letters += mapping.letter;
    }
  }
  // Each disk number is compared with those before it, and the first repeat is named in hex, as
  // "disk 80h".
  for (size_t i = 0; i < options.disks.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (options.disks[i].number != options.disks[j].number) continue;
      char number[16];
      std::snprintf(number, sizeof number, "disk %02Xh", options.disks[i].number);
      return number;
    }
  }
  return {};
}

// What is wrong with a whole command line whose options each parsed; empty
// when nothing is.
std::string CheckTogether(const HostOptions& options, bool afterDashes) {
  const std::vector<std::string>& rest = options.programArgs;
  // Parsing stops at the first argument not starting with --, so without -- any later argument
  // that starts with -- is a host option written after the program's arguments. After --, such
  // arguments belong to the program.
  if (!afterDashes) {
    for (const std::string& arg : rest) {
      if (arg.rfind("--", 0) == 0) {
        return "host option " + arg + " after the program's arguments: host options go first; after -- it goes "
               "to the program";
      }
    }
  }
  // --help and --version take no program arguments; the message names the first one given.
  if ((options.help || options.version) && !rest.empty()) {
    return std::string(options.help ? "--help" : "--version") + " takes no arguments: " + rest.front();
  }
  if (const std::string repeated = Repeated(options); !repeated.empty()) return repeated + " given twice";
  // --yes and a key script would both supply the keys, so they are refused together.
  if (options.yes && options.keys) return "--yes and --keys do not go together: --yes answers every key";
  return {};
}

}  // namespace

std::optional<HostOptions> ParseHostOptions(const std::vector<std::string>& args, std::string& error) {
  HostOptions options;
  // Cleared before each setter runs, so a reason left by an earlier option never appears in a
  // later error.
  std::string why;  // what a setter found wrong with its value, when it says
  using Setter = std::function<bool(HostOptions&, const std::string&)>;
  // Each setter returns false on a bad value. Single-valued options overwrite, so a later --cwd
  // wins; list-valued ones such as --drive, --disk and --fault append in command-line order, which
  // is the order of further diskettes.
  const std::map<std::string, Setter> withValue = {
      {"--drive", [&why](HostOptions& o, const std::string& v) {
         auto m = ParseMapping(v, why);
         if (m) o.drives.push_back(*m);
         return m.has_value();
       }},
      {"--remote", [&why](HostOptions& o, const std::string& v) {
         auto m = ParseMapping(v, why);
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
      {"--disk", [&why](HostOptions& o, const std::string& v) {
         auto d = ParseDisk(v, why);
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
      {"--product", [](HostOptions& o, const std::string& v) {
         o.product = v;
         return !v.empty();
       }},
      {"--dos-version", [&why](HostOptions& o, const std::string& v) {
         // The reason is set before parsing, so every failure of this option carries it.
         why = "a DOS version is written 6, 6.2 or 6.22";
         return ParseVersion(v, o.dosMajor, o.dosMinor);
       }},
      {"--keys", [](HostOptions& o, const std::string& v) {
         // Any text is taken here, the empty one included; this parser does not check the script's
         // syntax.
         o.keys = v;
         return true;
       }},
      {"--preload", [](HostOptions& o, const std::string& v) {
         o.preload.push_back(v);
         return !v.empty();
       }},
      {"--report", [](HostOptions& o, const std::string& v) {
         o.report = v;
         return !v.empty();
       }},
      {"--fault", [&why](HostOptions& o, const std::string& v) {
         auto f = machine::ParseFault(v, why);
         if (f) o.faults.push_back(*f);
         return f.has_value();
       }},
      {"--image-fault", [&why](HostOptions& o, const std::string& v) {
         auto f = machine::ParseImageFault(v, why);
         if (f) o.imageFaults.push_back(*f);
         return f.has_value();
       }},
  };
  // Flags are pointers to bool members that the loop sets to true; giving one twice changes
  // nothing.
  const std::map<std::string, bool HostOptions::*> flags = {
      {"--trace", &HostOptions::trace},
      {"--verbose", &HostOptions::verbose},
      {"--count-dos-calls", &HostOptions::countDosCalls},
      {"--no-image-journal", &HostOptions::noImageJournal},
      {"--yes", &HostOptions::yes},
      {"--dry-run", &HostOptions::dryRun},
      {"--help", &HostOptions::help},
      {"--version", &HostOptions::version}};

  size_t i = 0;
  bool afterDashes = false;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      afterDashes = true;
      break;
    }
    // The first argument that does not start with -- ends the host options and begins the
    // program's.
    if (arg.rfind("--", 0) != 0) break;
    std::string name = arg, value;
    bool inlineValue = false;
    // --name=value splits at the first =, so the value may itself contain =, as in --drive=C=DIR.
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    if (auto flag = flags.find(name); flag != flags.end()) {
      // A flag written with = is refused, even as --flag= with an empty value.
      if (inlineValue) {
        error = "option " + name + " takes no value";
        return std::nullopt;
      }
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
      // The next argument is the value whatever it looks like, so "--program --trace" sets the
      // program path to "--trace".
      value = args[++i];
    }
    why.clear();
    if (!setter->second(options, value)) {
      error = "bad value for " + name + ": " + value + (why.empty() ? "" : " (" + why + ")");
      return std::nullopt;
    }
  }
  // i points past --, at the first program argument, or at the end; everything from there on goes
  // to the program.
  options.programArgs.assign(args.begin() + long(i), args.end());
  // On success error ends up empty, since it takes the result of the whole-line check.
  error = CheckTogether(options, afterDashes);
  if (!error.empty()) return std::nullopt;
  return options;
}

bool QuietSwitchGiven(const std::vector<std::string>& programArgs) {
  for (const std::string& arg : programArgs) {
    // A slash counts only with a character after it; a trailing slash is ignored.
    for (size_t i = 0; i + 1 < arg.size(); ++i) {
      if (arg[i] != '/') continue;
      // Example: "/X/Q" finds Q after the second slash and gives true, while "/XQ" gives false
      // because its Q does not follow a slash.
      if (std::toupper(static_cast<unsigned char>(arg[i + 1])) == 'Q') return true;
      // So "//Q" gives false: the second slash is taken as the first one's switch letter.
      ++i;  // the letter after a slash is a switch, never the start of one
    }
  }
  return false;
}

// The help text leaves out --fault, --image-fault, --count-dos-calls and --no-image-journal,
// though ParseHostOptions accepts them.
std::string HostUsage() {
  return R"(Usage: hvprep [host options] [--] [drive:] [/U | /R] [/X] [/Q] [/F]

Runs the HVPREP configuration utility on a virtual PC whose drives are host
directories or FAT volumes in disk images, and whose BIOS hard disks are
images (opened read-only).

The program's arguments:
  drive:               the drive to configure (default C:)
  /U                   include the driver whether it is needed or not, and
                       update its files on the drive
  /R                   remove the driver's CONFIG.SYS lines and files, even
                       where it is needed
  /X                   do not load the disk services overlay TROVA.OVL
  /Q                   quiet: print nothing, answer every question Yes
  /F                   allow /R, and the removal of driver files, on a
                       diskette drive (A: or B:)

Host options (long options only, before the program's arguments):
  --drive L=DIR        drive L: is host directory DIR; repeated for A: or B:,
                       further diskettes, in order (the first is inserted)
  --drive L=IMAGE[,partition=N]
                       drive L: is the FAT volume of disk image IMAGE (a
                       file or block device; raw or fixed VHD): for A: or B:
                       a diskette image, else a hard-disk image's partition
                       N (1-4 primary, 5 on logical; without it, the first
                       FAT partition); edited in place, locked for the run,
                       its old bytes kept in .IMAGE[.pN].hvjournal beside
                       it until the run ends
  --remote L=DIR       drive L: is a network drive over DIR
  --not-ready L        drive L: has no medium (not ready)
  --write-protect L    drive L:'s medium is write-protected
  --disk NN=IMAGE[,chs=C/H/S]
                       BIOS hard disk NNh (80, 81, ...) is IMAGE, read-only
  --program PATH       DOS path of the program's own file
                       (default A:\HVPREP.EXE)
  --cwd PATH           current DOS drive and directory, which must exist
                       (default: the program's drive, root)
  --dos-version V      the version DOS reports: 6, 6.2 (6.20) or 6.22 (the
                       default)
  --keys LIST          key script: comma-separated y, Y, n, N, esc, enter,
                       space, f1..f12, letters, digits, alt+LETTER, 0xNNNN
                       codes, and swap:L (drive L: gets its next diskette);
                       keys left unused are named on stderr at the end
  --yes                the key y for every key the program waits for
  --preload FILE       load FILE as a resident disk service before the run
  --product DIR        the product directory (default: share/hvprep beside
                       the bin/ directory hvprep is in)
  --verbose            say what the machine is before the program starts (on
                       a terminal it is said anyway, unless /Q is given)
  --dry-run            run as always, but write nothing to any drive: every
                       change stays in memory, and what the run would have
                       changed is listed at the end (a diff for each text
                       file); the exit status is the one the run would return
  --report FILE        write what the run changed (or, with --dry-run, would
                       have changed) to FILE as JSON, whatever the run's end;
                       never over an image or a file of the machine
  --trace              print each interrupt the program issues to stderr
  --help, --version    this text; the version
  --                   ends the host options

Default machine: A: is the product directory (the product's DOS files),
write-protected; C: is the current directory, which must not be the product
directory (with --disk 80=IMAGE, IMAGE's first FAT partition, as on a PC that
boots it); the current drive is A:, and the program configures C:.
Without --keys or --yes, keys come from the terminal (raw input; Ctrl-C
ends the run; F12 at a prompt puts the next diskette in the drive that has
several, Shift+F12 in B: when A: and B: both have).

Each drive's medium is locked for the run, so runs never interleave on it. A
run is all or nothing on each drive: its changes stay when the program ends
with its own status, and are undone when the run ends any other way; a run
that died without a chance is undone by the next run on the drive.

Exit status: the program's own (0-3); 64 a bad host option; 65 a key was
needed and none could be had; 66 a directory or image that cannot be opened
or used (a foreign image format, no FAT volume, a volume that needs checking,
a journal of a run that did not end that cannot be used); 70 guest code
faulted or ran past its instruction budget, or the host failed; 73 the
--report file could not be written; 74 a drive could not keep the run's
changes (they were undone); 75 a drive's directory or image is in use by
another run, or an image by a virtual machine, or (--dry-run) a drive holds a
run that did not end; 128+N the signal N (SIGINT, SIGTERM, SIGHUP or
SIGQUIT), the run undone.
)";
}

}  // namespace hv::host
