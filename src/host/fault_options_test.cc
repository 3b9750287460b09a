#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "host/options.h"

namespace hv::host {
namespace {

TEST(FaultOptionsTest, FaultsAndTheCallCountAreHostOptions) {
  std::string error;
  const auto options =
      ParseHostOptions({"--fault", "3:kill", "--fault=7:access-denied", "--count-dos-calls", "C:", "--fault"}, error);
  ASSERT_TRUE(options) << error;
  ASSERT_EQ(options->faults.size(), 2u);
  EXPECT_EQ(options->faults[0].call, 3u);
  EXPECT_EQ(options->faults[0].kind, machine::Fault::Kind::kKill);
  EXPECT_EQ(options->faults[1].error, machine::DosError::kAccessDenied);
  EXPECT_TRUE(options->countDosCalls);
  EXPECT_EQ(options->programArgs, (std::vector<std::string>{"C:", "--fault"}));

  EXPECT_FALSE(ParseHostOptions({"--fault", "3"}, error));
  EXPECT_EQ(error, "bad value for --fault: 3");
  EXPECT_NE(HostUsage().find("  --fault N:KIND "), std::string::npos);
  EXPECT_NE(HostUsage().find("  --count-dos-calls "), std::string::npos);
}

// The help names the error kinds from the list --fault reads.
TEST(FaultOptionsTest, HelpNamesTheErrorKindsFaultTakes) {
  const std::string names = machine::FaultKindNames(machine::Fault::Kind::kError);
  std::istringstream list(names);
  for (std::string name; std::getline(list >> std::ws, name, ',');) {
    SCOPED_TRACE(name);
    std::string error;
    const auto options = ParseHostOptions({"--fault", "1:" + name}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->faults[0].kind, machine::Fault::Kind::kError);
    EXPECT_NE(options->faults[0].error, machine::DosError::kNone);
  }
  EXPECT_NE(names, "");
  std::string flowed = HostUsage();
  for (size_t at; (at = flowed.find("\n" + std::string(23, ' '))) != std::string::npos;) flowed.replace(at, 24, " ");
  EXPECT_NE(flowed.find("KIND is " + names + " or a DOS error number"), std::string::npos);
}

}  // namespace
}  // namespace hv::host
