/*
 * Builds directory layouts under temporary roots and checks which product directory
 * ProductDirectoryOf chooses for each. A second test checks that the running test binary finds the
 * build tree's product directory through /proc/self/exe.
 */
#include "host/product_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_directory.h"

namespace hv::host {
namespace {

namespace fs = std::filesystem;

TEST(ProductDirectoryTest, InstalledShareHvprepFirstThenTheBuildTreesProduct) {
  const struct {
    const char* name;
    std::vector<const char*> directories;  // made under the root
    const char* executable;
    const char* expected;
  } cases[] = {
      {"installed", {"usr/bin", "usr/share/hvprep"}, "usr/bin/hvprep", "usr/share/hvprep"},
      {"build tree", {"build/product"}, "build/hvprep", "build/product"},
      {"installed into a build tree", {"x/bin/product", "x/share/hvprep"}, "x/bin/hvprep", "x/share/hvprep"},
      // Neither: the installed place, which the message about it names.
      {"neither", {"opt/bin"}, "opt/bin/hvprep", "opt/share/hvprep"},
  };
  for (const auto& c : cases) {
    // Each case gets its own empty root, so directories made for one case cannot sway another.
    const test::TempDirectory root;
    for (const char* directory : c.directories) fs::create_directories(root.path() / directory);
    // Only the listed directories are created; the executable file itself never exists, since only
    // its path is used.
    EXPECT_EQ(ProductDirectoryOf(root.path() / c.executable), root.path() / c.expected) << c.name;
  }
}

TEST(ProductDirectoryTest, ThisProcessFindsTheBuildTreesProductBesideIt) {
  std::string error;
  // fs::equivalent compares the files themselves, so differently spelled paths to the same
  // directory still match; it throws if either path does not exist.
  EXPECT_TRUE(fs::equivalent(DefaultProductDirectory(error), HVPREP_BUILD_PRODUCT_DIR)) << error;
}

}  // namespace
}  // namespace hv::host
