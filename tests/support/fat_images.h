// Disk images for the FAT tests, made and checked with tools that are not
// ours: mkfs.fat and sfdisk make them, fsck.fat and mtools judge what the
// engine wrote. Images live in a scratch directory that goes with the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hv::test {

class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// Runs a shell command with MTOOLS_SKIP_CHECK=1; its exit status, with
// stdout and stderr in output.
int Shell(const std::string& command, std::string& output);
// Single quotes for the shell.
std::string Quoted(const std::string& text);

// A sparse image file of bytes.
void MakeEmptyImage(const std::string& image, uint64_t bytes);
// Partitions an image with an sfdisk script.
void PartitionImage(const std::string& image, const std::string& sfdiskScript);
// mkfs.fat of kib KiB at byte offset of an existing image; options such as
// "-F 16 -s 1".
void FormatFat(const std::string& image, uint64_t offset, uint64_t kib, const std::string& options);

// "IMAGE@@OFFSET" for mtools' -i.
std::string MtoolsTarget(const std::string& image, uint64_t offset);
// mtype of a file, by its DOS path ("::/DIR/NAME.EXT").
std::string Mtype(const std::string& image, uint64_t offset, const std::string& dosPath);
// mattrib's letters (A, R, S, H) for a file.
std::string Mattrib(const std::string& image, uint64_t offset, const std::string& dosPath);
// mdir -a of a directory.
std::string Mdir(const std::string& image, uint64_t offset, const std::string& dosPath);
// mcopy of host bytes to a DOS path (a long name makes long-name entries).
void Mcopy(const std::string& image, uint64_t offset, const std::string& bytes, const std::string& dosPath);

// What fsck.fat -n finds in the volume of length bytes at offset (copied
// out first: it has no offset option): its lines, without its banner,
// summary and "Leaving filesystem unchanged". "" when clean.
std::string FsckFindings(const std::string& image, uint64_t offset, uint64_t length);

std::vector<uint8_t> ReadBytes(const std::string& file, uint64_t offset, uint64_t length);
void WriteBytes(const std::string& file, uint64_t offset, const std::vector<uint8_t>& bytes);

// Holds a read lock on byte 100 of an image through an open file
// description of its own, as a virtual machine using the image does: the
// descriptor to close to let go, or -1.
int HoldImageAsAVirtualMachine(const std::string& image);

}  // namespace hv::test
