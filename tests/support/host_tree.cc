/*
 * Snapshots host directories for tests to compare. DescribeTree turns a tree into sorted text
 * lines, Leftovers names the entries that start with .hv, and ReadHostFile returns a file's bytes.
 */
#include "support/host_tree.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace hv::test {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string DescribeTree(const fs::path& root) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  // Sorting makes the text the same whatever order the iterator yields, so two snapshots compare
  // line by line.
  std::sort(paths.begin(), paths.end());
  std::ostringstream out;
  for (const auto& path : paths) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    char attribute[64] = "-";
    // One byte is left for the terminator. With no attribute the size is negative, so the string
    // ends at index 1 and keeps the stored "-".
    const ssize_t size = lgetxattr(path.c_str(), "user.DOSATTRIB", attribute, sizeof attribute - 1);
    attribute[size < 0 ? 1 : size] = '\0';
    out << path.lexically_relative(root).generic_string() << (S_ISDIR(st.st_mode) ? "/" : "") << " " << std::oct
        << (st.st_mode & 07777) << std::dec << " owner=" << st.st_uid << ":" << st.st_gid << " attr=" << attribute
        << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      const std::string bytes = ReadHostFile(path);
      // Content is reduced to its size and a std::hash of its bytes, which is enough to tell two
      // states apart within one test process.
      out << " size=" << bytes.size() << " hash=" << std::hex << std::hash<std::string>{}(bytes) << std::dec;
    }
    out << "\n";
  }
  return out.str();
}

std::string Leftovers(const fs::path& root) {
  std::string names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".hv")) {
      names += " " + entry.path().lexically_relative(root).generic_string();
    }
  }
  return names;
}

std::string ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace hv::test
