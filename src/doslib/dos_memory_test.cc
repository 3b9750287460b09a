#include "doslib/dos_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace hv {
namespace {

TEST(UpperCaseInPlaceTest, FoldsOnlyTheLettersAToZ) {
  const std::pair<std::string, std::string> cases[] = {
      {"c:\\hv\\x.exe", "C:\\HV\\X.EXE"},
      {"", ""},
      {"/u/x", "/U/X"},
      {"\x81\xE4`{@[", "\x81\xE4`{@["},  // bytes above 7Fh and the neighbours of a-z stay
  };
  for (auto [text, expected] : cases) {
    UpperCaseInPlace(text.data());
    EXPECT_EQ(text, expected);
  }
}

}  // namespace
}  // namespace hv
