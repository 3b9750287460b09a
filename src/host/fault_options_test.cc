#include <gtest/gtest.h>

#include "host/options.h"

namespace hv::host {
namespace {

TEST(FaultOptionsTest, FaultsAndTheCallCountAreHostOptions) {
  std::string error;
  const auto options =
      ParseHostOptions({"--fault", "3:kill", "--fault=7:access-denied", "--count-dos-calls", "--", "C:", "--fault"},
                       error);
  ASSERT_TRUE(options) << error;
  ASSERT_EQ(options->faults.size(), 2u);
  EXPECT_EQ(options->faults[0].call, 3u);
  EXPECT_EQ(options->faults[0].kind, machine::Fault::Kind::kKill);
  EXPECT_EQ(options->faults[1].error, machine::DosError::kAccessDenied);
  EXPECT_TRUE(options->countDosCalls);
  EXPECT_EQ(options->programArgs, (std::vector<std::string>{"C:", "--fault"}));

  EXPECT_FALSE(ParseHostOptions({"--fault", "3"}, error));
  EXPECT_EQ(error, "bad value for --fault: 3");
  // Options for tests, not for users: the help leaves them out.
  EXPECT_EQ(HostUsage().find("--fault"), std::string::npos);
  EXPECT_EQ(HostUsage().find("--count-dos-calls"), std::string::npos);
}

}  // namespace
}  // namespace hv::host
