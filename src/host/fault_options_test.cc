#include <gtest/gtest.h>

#include <sstream>
#include <string>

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
  EXPECT_EQ(error, "bad value for --fault: 3 (a fault is N:KIND with N counted from 1)");
  // Options for tests, not for users: the help leaves them out.
  EXPECT_EQ(HostUsage().find("--fault"), std::string::npos);
  EXPECT_EQ(HostUsage().find("--count-dos-calls"), std::string::npos);
}

// A kind --fault does not know is refused with the list of those it does,
// and every name of that list is taken.
TEST(FaultOptionsTest, AnUnknownKindIsRefusedWithTheKindsFaultTakes) {
  std::string error;
  EXPECT_FALSE(ParseHostOptions({"--fault", "1:sneeze"}, error));
  const std::string names = machine::FaultKindNames();
  EXPECT_EQ(error, "bad value for --fault: 1:sneeze (unknown fault kind sneeze; KIND is " + names +
                       " or a DOS error number)");
  std::istringstream list(names);
  for (std::string name; std::getline(list >> std::ws, name, ',');) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ParseHostOptions({"--fault", "1:" + name}, error)) << error;
  }
}

// The image seams are host options for tests too: faults at the writes and
// syncs of images, and images without a run journal.
TEST(FaultOptionsTest, ImageFaultsAndNoJournalAreHostOptions) {
  std::string error;
  const auto options = ParseHostOptions(
      {"--image-fault", "5:kill", "--image-fault=2:power-cut", "--no-image-journal", "--", "C:"}, error);
  ASSERT_TRUE(options) << error;
  ASSERT_EQ(options->imageFaults.size(), 2u);
  EXPECT_EQ(options->imageFaults[0].at, 5u);
  EXPECT_EQ(options->imageFaults[1].kind, machine::ImageFault::Kind::kPowerCut);
  EXPECT_TRUE(options->noImageJournal);

  EXPECT_FALSE(ParseHostOptions({"--image-fault", "5:drop"}, error));
  EXPECT_EQ(error,
            "bad value for --image-fault: 5:drop (unknown image fault kind drop; KIND is kill, power-cut or power-cut:K)");
  EXPECT_EQ(HostUsage().find("--image-fault"), std::string::npos);
  EXPECT_EQ(HostUsage().find("--no-image-journal"), std::string::npos);
}

}  // namespace
}  // namespace hv::host
