// The manual page and the bash completion keep up with the host options:
// every option --help names, and the options for tests that it leaves out.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "host/options.h"

namespace hv {
namespace {

std::string SourceFile(const std::string& path) {
  std::ifstream in(std::string(HVPREP_SOURCE_DIR) + "/" + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ManualTest, ManualPageAndCompletionNameEveryHostOption) {
  std::set<std::string> options = {"--fault", "--image-fault", "--no-image-journal", "--count-dos-calls"};
  const std::string help = host::HostUsage();
  const std::regex option("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
    options.insert(it->str());
  }
  ASSERT_GT(options.size(), 10u);
  const std::string manual = SourceFile("docs/hvprep.1.scd");
  const std::string completion = SourceFile("dist/hvprep.bash-completion");
  for (const std::string& name : options) {
    EXPECT_NE(manual.find("\n*" + name + "*"), std::string::npos) << name << " is not an entry of the manual page";
    EXPECT_TRUE(std::regex_search(completion, std::regex("[ '|]" + name + "[ '|\n]")))
        << name << " is not in the bash completion";
  }
}

}  // namespace
}  // namespace hv
