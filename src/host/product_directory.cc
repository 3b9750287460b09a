/*
 * Picks the product directory from the executable's path: share/hvprep one level above it, unless
 * that is missing and a product/ directory sits beside the binary. The running executable's path
 * comes from /proc/self/exe.
 */
#include "host/product_directory.h"

namespace hv::host {

namespace fs = std::filesystem;

fs::path ProductDirectoryOf(const fs::path& executable) {
  const fs::path beside = executable.parent_path();
  // lexically_normal resolves ".." as text only, e.g. /usr/bin/../share/hvprep becomes
  // /usr/share/hvprep.
  const fs::path installed = (beside / ".." / "share" / "hvprep").lexically_normal();
  const fs::path built = beside / "product";
  std::error_code error;
  // The error_code overloads do not throw; a failed check counts as not a directory.
  if (!fs::is_directory(installed, error) && fs::is_directory(built, error)) return built;
  return installed;
}

std::string DefaultProductDirectory(std::string& error) {
  std::error_code failure;
  const fs::path executable = fs::read_symlink("/proc/self/exe", failure);
  if (failure) {
    error = "cannot tell where hvprep is (/proc/self/exe: " + failure.message() + ")";
    return {};
  }
  return ProductDirectoryOf(executable).string();
}

}  // namespace hv::host
