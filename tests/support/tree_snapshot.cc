/*
 * Maps each path under a root, relative to it, to one line built from lstat and lgetxattr, so
 * links are described rather than followed; comparing two snapshots shows any change.
 */
#include "support/tree_snapshot.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <sstream>

namespace hv::test {
namespace {

namespace fs = std::filesystem;

std::string Describe(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "unreadable";
  char attribute[32] = {};
  // Reads at most 31 bytes into the zeroed buffer; a missing attribute returns -1, printed as -.
  const ssize_t size = lgetxattr(path.c_str(), "user.DOSATTRIB", attribute, sizeof attribute - 1);
  std::ostringstream line;
  line << "mode " << std::oct << st.st_mode << std::dec << " mtime " << st.st_mtim.tv_sec << "."
       << st.st_mtim.tv_nsec << " attr " << (size >= 0 ? std::string(attribute, size_t(size)) : "-");
  // A directory's own times change with its entries, which are listed apart.
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    // rdbuf copies the raw file contents into the line, so bytes must come last.
    line << " bytes " << in.rdbuf();
  }
  return line.str();
}

}  // namespace

std::map<std::string, std::string> SnapshotTree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  tree[""] = Describe(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    tree[fs::relative(entry.path(), root).string()] = Describe(entry.path());
  }
  return tree;
}

}  // namespace hv::test
