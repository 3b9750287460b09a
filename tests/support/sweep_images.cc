/*
 * Puts a fault sweep's drive directories on FAT images and judges what runs leave there. OnImages
 * gives each drive directory an image and rewrites --drive options to name it. PlantImages builds
 * the images once per tree and argument list, copies them under a root, and records them in
 * Planted. The later reads, checks and repairs work from that record: an image still as planted
 * yields its planted files, and a changed one is read back with mcopy and judged by fsck.fat.
 */
#include "support/sweep_images.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "support/fat_images.h"
#include "support/host_tree.h"
#include "support/temp_directory.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSector = 512;

// The hard-disk image: a FAT12 neighbour with a file on it, the FAT16 volume
// of drive C:, and a partition of another system filled with a pattern.
constexpr const char* kDisk = "disk.img";
// Small, as every run plants and reads it whole: FAT16 from 4085 clusters.
constexpr uint64_t kDiskBytes = 5120 * kSector;
// Partition script in sfdisk's dos format, in sectors: 63 for 512, 575 for 4400, and 4975 to the
// disk's end, with types 1, 6 and 51; the byte constants below repeat these numbers.
constexpr const char* kDiskTable = "label: dos\n63,512,1\n575,4400,6\n4975,,51\n";
constexpr uint64_t kNeighbourStart = 63 * kSector, kNeighbourBytes = 512 * kSector;
constexpr uint64_t kDriveStart = 575 * kSector, kDriveBytes = 4400 * kSector;
constexpr uint64_t kOtherSystemStart = 4975 * kSector;
constexpr uint64_t kDisketteBytes = 360 * 1024;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A path belongs to the first image whose directory is its first component followed by '/': "c/X"
// matches dir "c", but "cd/X" does not; host files give null.
const ImageDrive* DriveOf(const SweepScenario& s, const std::string& path) {
  for (const ImageDrive& d : s.images) {
    if (path.rfind(d.dir + "/", 0) == 0) return &d;
  }
  return nullptr;
}

// Runs a command whose failure ends the test's setup.
void MustRun(const std::string& command) {
  std::string output;
  ASSERT_EQ(Shell(command, output), 0) << command << "\n" << output;
}

// The images of a tree, made with the tools: each drive's files copied in
// with one mcopy.
std::map<std::string, std::string> MakeImages(const SweepScenario& s, const FileTree& files) {
  const TempDirectory scratch("hvprep-sweep-images");
  std::map<std::string, std::string> images;
  for (const ImageDrive& d : s.images) {
    const std::string image = (scratch.path() / d.image).string();
    // An image file that several drives name is created only once, and for the hard disk
    // partitioned only once; each drive still formats its own volume below.
    if (!fs::exists(image)) {
      if (d.partition == 0) {
        MakeEmptyImage(image, d.length);
      } else {
        MakeEmptyImage(image, kDiskBytes);
        PartitionImage(image, kDiskTable);
        FormatFat(image, kNeighbourStart, kNeighbourBytes / 1024, "-F 12");
        Mcopy(image, kNeighbourStart, "a file of another drive\r\n", "::/NEIGHBR.TXT");
        // The other system's partition runs from sector 4975 to the end, 145 sectors or 74240
        // bytes; byte i is the low byte of i*7 + i/509, so byte 510 is 3571 mod 256, which is 243.
        std::string pattern(kDiskBytes - kOtherSystemStart, '\0');
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = char(i * 7 + i / 509);
        WriteBytes(image, kOtherSystemStart, std::vector<uint8_t>(pattern.begin(), pattern.end()));
      }
    }
    FormatFat(image, d.offset, d.length / 1024, d.partition == 0 ? "-F 12" : "-F 16 -s 1");
    const fs::path tree = scratch.path() / ("files-" + d.dir);
    fs::create_directories(tree);
    for (const auto& [path, content] : files) {
      // Each file goes into its own drive's tree with "dir/" cut off, so "a/X.TXT" lands as X.TXT
      // under files-a.
      if (DriveOf(s, path) == &d) WriteFile(tree / path.substr(d.dir.size() + 1), content);
    }
    // A drive with no files skips mcopy and stays as formatted; -s copies subdirectories too.
    if (!fs::is_empty(tree)) {
      MustRun("cd " + Quoted(tree.string()) + " && mcopy -s -i " + MtoolsTarget(image, d.offset) + " * ::/");
    }
  }
  // Images are read only after every drive has been filled, so a shared disk image carries every
  // partition's files.
  for (const ImageDrive& d : s.images) images[d.image] = ReadHostFile(scratch.path() / d.image);
  return images;
}

// What was planted last under a root: each image's bytes, and the files.
struct Plant {
  std::map<std::string, std::string> images;
  FileTree files;
};

// Kept for the whole process and keyed by root, so a later read or check finds what that root was
// last given.
std::map<fs::path, Plant>& Planted() {
  static std::map<fs::path, Plant> planted;
  return planted;
}

// Paths in map order, each followed by its content's std::hash and split by NULs; equal trees give
// equal keys.
std::string TreeKey(const FileTree& files) {
  std::string key;
  for (const auto& [path, content] : files) {
    key += path + '\0' + std::to_string(std::hash<std::string>{}(content)) + '\0';
  }
  return key;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "; ";
  return text;
}

// fsck.fat's lines that allowed lets pass.
bool Allowed(const std::string& line, Findings allowed) {
  // The tests nest: kNone passes nothing, kLostClusters passes only the reclaimed-cluster line,
  // and kInterrupted also passes the dirty-bit and differing-FAT lines.
  if (allowed == Findings::kNone) return false;
  if (line.rfind("Reclaimed ", 0) == 0 && line.find(" unused cluster") != std::string::npos) return true;
  if (allowed == Findings::kLostClusters) return false;
  return line.rfind("Dirty bit is set.", 0) == 0 || line == " Automatically removing dirty bit." ||
         line == "FATs differ but appear to be intact." || line == "  Using first FAT.";
}

// fsck.fat with options on a copy of a volume's bytes (it takes no offset):
// its findings, without its banner, summary and closing line. The copy is
// left with what fsck.fat made of it.
std::string Fsck(const std::string& volume, const std::string& copy, const std::string& options) {
  WriteFile(copy, volume);
  std::string output;
  // The exit status is not looked at; only the lines left after the filter below count as
  // findings.
  Shell("fsck.fat " + options + " " + Quoted(copy), output);
  std::istringstream lines(output);
  std::string findings;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fsck.fat ", 0) == 0 || line.empty() || line == "Leaving filesystem unchanged." ||
        line.find(".fsck: ") != std::string::npos) {
      continue;
    }
    findings += line + "\n";
  }
  return findings;
}

}  // namespace

SweepScenario OnImages(SweepScenario s) {
  s.name += "OnImages";
  std::map<std::string, std::string> options;
  for (const auto& [path, content] : s.files) {
    const std::string dir = path.substr(0, path.find('/'));
    // Files under kOutsideDir stay on the host, and a directory seen before keeps its one image.
    if (dir == kOutsideDir || options.count(dir)) continue;
    ImageDrive d{dir, dir + ".img", 0, 0, kDisketteBytes};
    // "c" becomes partition 2 of disk.img, at sector 575 for 4400 sectors; "a" becomes a.img at
    // offset 0 for 360 KiB.
    if (dir == "c") d = ImageDrive{dir, kDisk, 2, kDriveStart, kDriveBytes};
    options[dir] = d.image + (d.partition != 0 ? ",partition=" + std::to_string(d.partition) : "");
    s.images.push_back(d);
  }
  // Only host options before "--" are rewritten: "--drive C=c" becomes "--drive
  // C=disk.img,partition=2", while a value shorter than three characters or naming no drive
  // directory stays as it is.
  for (size_t i = 0; i + 1 < s.args.size() && s.args[i] != "--"; ++i) {
    const std::string& arg = s.args[i + 1];
    if (s.args[i] != "--drive" || arg.size() < 3) continue;
    if (auto it = options.find(arg.substr(2)); it != options.end()) s.args[i + 1] = arg.substr(0, 2) + it->second;
  }
  return s;
}

void PlantImages(const SweepScenario& s, const FileTree& files, const fs::path& root) {
  // Kept for the process and keyed by tree and arguments, so planting one scenario again copies
  // bytes instead of running the tools.
  static std::map<std::string, std::map<std::string, std::string>> made;
  const std::string key = TreeKey(files) + Join(s.args);
  if (!made.count(key)) made[key] = MakeImages(s, files);
  for (const auto& [path, content] : files) {
    if (!DriveOf(s, path)) WriteFile(root / path, content);
  }
  for (const auto& [image, bytes] : made[key]) WriteFile(root / image, bytes);
  // This record is what ReadImages and CheckImages compare with; planting again under the same
  // root replaces it.
  Planted()[root] = Plant{made[key], files};
}

FileTree ReadImages(const SweepScenario& s, const fs::path& root) {
  Plant& plant = Planted()[root];
  FileTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = fs::relative(entry.path(), root).generic_string();
    if (!entry.is_regular_file() || plant.images.count(path) || path.ends_with(".hvjournal")) continue;
    tree[path] = ReadHostFile(entry.path());
  }
  const TempDirectory out("hvprep-sweep-read");
  for (const ImageDrive& d : s.images) {
    if (ReadHostFile(root / d.image) == plant.images[d.image]) {
      // An image as planted holds the files planted on it.
      for (const auto& [path, content] : plant.files) {
        if (DriveOf(s, path) == &d) tree[path] = content;
      }
      continue;
    }
    const fs::path into = out.path() / d.dir;
    fs::create_directories(into);
    std::string output;
    // Files land under out/<dir>, so their paths relative to out keep the drive directory, as in
    // "a/X.TXT"; mcopy's status is not checked.
    Shell("mcopy -s -n -i " + MtoolsTarget((root / d.image).string(), d.offset) + " '::/*' " + Quoted(into.string()),
          output);
    for (const auto& entry : fs::recursive_directory_iterator(into)) {
      if (entry.is_regular_file()) tree[fs::relative(entry.path(), out.path()).generic_string()] = ReadHostFile(entry);
    }
  }
  return tree;
}

std::string DescribeImages(const fs::path& root) {
  std::map<std::string, std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = ReadHostFile(entry.path());
    lines[fs::relative(entry.path(), root).generic_string()] =
        " size=" + std::to_string(bytes.size()) + " hash=" + std::to_string(std::hash<std::string>{}(bytes));
  }
  std::string text;
  for (const auto& [path, line] : lines) text += path + line + "\n";
  return text;
}

// Diskettes take letters from A and partitions from D, in image order: images a, b and c give
// A=a.img, B=b.img and D=disk.img,partition=2.
std::vector<std::string> EveryImageDrive(const SweepScenario& s) {
  std::vector<std::string> args;
  char diskette = 'A', drive = 'D';
  for (const ImageDrive& d : s.images) {
    const char letter = d.partition == 0 ? diskette++ : drive++;
    args.insert(args.end(), {"--drive", std::string(1, letter) + "=" + d.image +
                                            (d.partition != 0 ? ",partition=" + std::to_string(d.partition) : "")});
  }
  return args;
}

std::string CheckImages(const SweepScenario& s, const fs::path& root, Findings allowed) {
  for (const ImageDrive& d : s.images) {
    const std::string image = (root / d.image).string();
    const std::string now = ReadHostFile(image);
    const std::string& planted = Planted()[root].images[d.image];
    // Checks run in order and the first difference is returned; for a diskette, offset 0 and a
    // length equal to the image leave the before and after comparisons empty.
    if (now.size() != planted.size()) return d.image + " changed its size";
    if (now.compare(0, d.offset, planted, 0, d.offset) != 0) return d.image + " changed before its volume";
    const uint64_t end = d.offset + d.length;
    if (now.compare(end, std::string::npos, planted, end, std::string::npos) != 0) {
      return d.image + " changed after its volume";
    }
    if (now.compare(d.offset, d.length, planted, d.offset, d.length) == 0) continue;
    // With -n, fsck.fat reports without changing the copy, which is then removed.
    std::istringstream findings(Fsck(now.substr(d.offset, d.length), image + ".fsck", "-n"));
    fs::remove(image + ".fsck");
    for (std::string line; std::getline(findings, line);) {
      if (!Allowed(line, allowed)) return "fsck.fat on " + d.image + ": " + line;
    }
  }
  return "";
}

void RepairImages(const SweepScenario& s, const fs::path& root) {
  for (const ImageDrive& d : s.images) {
    const std::string image = (root / d.image).string(), copy = image + ".fsck";
    // Every volume is mended, changed or not; the repaired copy is written back at the volume's
    // offset, so the rest of the image stays as it was.
    Fsck(ReadHostFile(image).substr(d.offset, d.length), copy, "-a");
    const std::string mended = ReadHostFile(copy);
    WriteBytes(image, d.offset, std::vector<uint8_t>(mended.begin(), mended.end()));
    fs::remove(copy);
  }
}

}  // namespace hv::test
