/*
 * Builds FAT disk images with host tools and reads them back for test assertions. Every command
 * goes through Shell, which prefixes MTOOLS_SKIP_CHECK=1 and merges stderr into the output. File
 * names pass through Quoted. The builders go through MustRun, which fails the current test with
 * the command and its output. The mtools readers instead return whatever the tool printed,
 * whatever its status. ScratchDirectory makes a unique temporary directory and removes it,
 * contents included, when it is destroyed.
 */
#include "support/fat_images.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace hv::test {

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hvprep-fat-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  // mkdtemp fills in the XXXXXX in place, so the pattern now names the directory it made.
  root_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing; a failure to remove is ignored.
  std::filesystem::remove_all(root_, ignored);
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  // Each ' becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int Shell(const std::string& command, std::string& output) {
  output.clear();
  // The assignment prefix reaches only the first simple command of the line, not the later parts
  // of a pipe or && chain.
  FILE* pipe = popen(("MTOOLS_SKIP_CHECK=1 " + command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  // Either a failed popen or a child ended by a signal yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

void MustRun(const std::string& command) {
  std::string output;
  const int status = Shell(command, output);
  // In a void helper, ASSERT_EQ returns only from MustRun; the calling test goes on after the
  // recorded failure.
  ASSERT_EQ(status, 0) << command << "\n" << output;
}

}  // namespace

void MakeEmptyImage(const std::string& image, uint64_t bytes) {
  // truncate makes a sparse file of exactly this size, or cuts an existing one to it.
  MustRun("truncate -s " + std::to_string(bytes) + " " + Quoted(image));
}

void PartitionImage(const std::string& image, const std::string& sfdiskScript) {
  // printf '%s' passes the script on as is, without reading backslashes or % in it.
  MustRun("printf '%s' " + Quoted(sfdiskScript) + " | sfdisk -q " + Quoted(image));
}

void FormatFat(const std::string& image, uint64_t offset, uint64_t kib, const std::string& options) {
  // mkfs.fat takes its offset in 512-byte sectors, so an offset that is not a multiple of 512 is
  // rounded down.
  MustRun("mkfs.fat " + options + " --offset=" + std::to_string(offset / 512) + " " + Quoted(image) + " " +
          std::to_string(kib) + " >/dev/null");
}

std::string MtoolsTarget(const std::string& image, uint64_t offset) {
  return Quoted(image + "@@" + std::to_string(offset));
}

std::string Mtype(const std::string& image, uint64_t offset, const std::string& dosPath) {
  std::string output;
  // The status is ignored; a failure shows up as mtools' message in the returned text.
  Shell("mtype -i " + MtoolsTarget(image, offset) + " " + Quoted(dosPath), output);
  return output;
}

std::string Mattrib(const std::string& image, uint64_t offset, const std::string& dosPath) {
  std::string output;
  Shell("mattrib -i " + MtoolsTarget(image, offset) + " " + Quoted(dosPath), output);
  // "  A  R    ::/NAME.EXT": the letters before the path.
  std::string letters;
  // For "  A  R    ::/NAME.EXT" this gives "AR". With no "::", find gives npos and every non-blank
  // character of the output is kept.
  for (char c : output.substr(0, output.find("::"))) {
    if (c != ' ') letters += c;
  }
  return letters;
}

std::string Mdir(const std::string& image, uint64_t offset, const std::string& dosPath) {
  std::string output;
  Shell("mdir -a -i " + MtoolsTarget(image, offset) + " " + Quoted(dosPath), output);
  return output;
}

void Mcopy(const std::string& image, uint64_t offset, const std::string& bytes, const std::string& dosPath) {
  char host[] = "/tmp/hvprep-mcopy-XXXXXX";
  const int fd = mkstemp(host);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  std::string output;
  const int status = Shell("mcopy -i " + MtoolsTarget(image, offset) + " " + host + " " + Quoted(dosPath), output);
  // The temporary file is removed before the status is asserted, so it goes even when mcopy
  // failed.
  unlink(host);
  ASSERT_EQ(status, 0) << output;
}

std::string FsckFindings(const std::string& image, uint64_t offset, uint64_t length) {
  const std::string copy = image + ".fsck";
  std::string output;
  // dd copies length/512 sectors starting at sector offset/512 into IMAGE.fsck. Because of &&,
  // fsck.fat runs only if dd succeeded.
  Shell("dd if=" + Quoted(image) + " of=" + Quoted(copy) + " bs=512 skip=" + std::to_string(offset / 512) +
            " count=" + std::to_string(length / 512) + " status=none && fsck.fat -n " + Quoted(copy),
        output);
  unlink(copy.c_str());
  std::istringstream lines(output);
  std::string findings, line;
  while (std::getline(lines, line)) {
    // Dropped are the version banner, blank lines, "Leaving filesystem unchanged." and the
    // summary, which names the copy's path.
    if (line.rfind("fsck.fat ", 0) == 0 || line.empty() || line == "Leaving filesystem unchanged." ||
        line.find(".fsck: ") != std::string::npos) {
      continue;
    }
    findings += line + "\n";
  }
  return findings;
}

std::vector<uint8_t> ReadBytes(const std::string& file, uint64_t offset, uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(std::streamoff(offset));
  std::vector<uint8_t> bytes(length);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(length));
  // Reading past the end leaves fewer bytes, so the vector is cut to what was read; a start past
  // the end gives none.
  bytes.resize(size_t(in.gcount()));
  return bytes;
}

void WriteBytes(const std::string& file, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Opening with in|out keeps the file's contents but needs the file to exist.
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(std::streamoff(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

int HoldImageAsAVirtualMachine(const std::string& image) {
  // O_CLOEXEC keeps the descriptor, and so the lock, out of processes that later tests start.
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock range {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 100;
  range.l_len = 1;
  // F_OFD_SETLK does not wait: a conflicting lock makes it fail and return -1. The lock belongs to
  // this open file description, not to the process.
  if (fcntl(fd, F_OFD_SETLK, &range) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace hv::test
