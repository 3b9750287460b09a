// The fleet recipe (scripts/fleet.sh): 20 small hard-disk images configured
// by GNU parallel two at a time, each with its report, and the summary of
// the exit statuses. Every report is checked against its image, read with
// mtools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fat_images.h"
#include "support/host_tree.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

constexpr int kImages = 20;
constexpr uint64_t kOffset = 1 << 20;
const std::string kConfig = "FILES=30\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\n";

// A 5 MiB disk: a FAT16 DOS partition, and a Halvik partition that needs the driver.
void MakeFleetDisk(const std::string& path) {
  test::MakeEmptyImage(path, 5 << 20);
  test::PartitionImage(path, "label: dos\n2048,6144,6\n8192,,51\n");
  test::FormatFat(path, kOffset, 3 << 10, "-F 16 -s 1");
  test::Mcopy(path, kOffset, kConfig, "::/CONFIG.SYS");
}

// Runs the recipe in the scratch directory, with more environment and
// redirections if given; the output is what it printed.
int RunFleet(const test::ScratchDirectory& scratch, const std::string& images, std::string& output,
             const std::string& redirections = "", const std::string& environment = "") {
  return test::Shell("cd " + test::Quoted(scratch.path("")) + " && { " + environment + " PARALLEL=-j2 HVPREP=" +
                         test::Quoted(HVPREP_BINARY) + " FLEET_LOG=fleet.log " +
                         test::Quoted(std::string(HVPREP_SOURCE_DIR) + "/scripts/fleet.sh") + images +
                         redirections + "; }",
                     output);
}

TEST(FleetTest, TwentyImagesTwoAtATimeEachWithItsReport) {
  const test::ScratchDirectory scratch;
  const std::string master = scratch.path("master.img");
  MakeFleetDisk(master);
  std::string images;
  for (int i = 1; i <= kImages; ++i) {
    const std::string image = scratch.path("pc" + std::to_string(i) + ".img");
    fs::copy_file(master, image);
    images += " " + test::Quoted(image);
  }

  std::string output;
  const int status = RunFleet(scratch, images, output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "exit status 3: 20 image(s)\n");

  for (int i = 1; i <= kImages; ++i) {
    const std::string image = scratch.path("pc" + std::to_string(i) + ".img");
    SCOPED_TRACE(image);
    std::ifstream in(image + ".json");
    const nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["exit_status"], 3);
    EXPECT_EQ(report["dry_run"], false);
    EXPECT_EQ(report["machine"]["disks"][0]["image"], image);
    const nlohmann::json& c = report["machine"]["drives"][1];
    EXPECT_EQ(c["letter"], "C");
    EXPECT_EQ(c["media"][0]["kind"], "image");
    std::vector<std::string> paths;
    for (const nlohmann::json& change : report["changes"]) {
      const std::string path = change["path"];
      paths.push_back(path);
      // The file as mtools reads it, digested by sha256sum.
      const std::string copy = scratch.path("copy");
      std::ofstream(copy, std::ios::binary) << test::Mtype(image, kOffset, "::/" + path.substr(3));
      std::string digest;
      test::Shell("sha256sum " + test::Quoted(copy), digest);
      EXPECT_EQ(change["new_sha256"], digest.substr(0, 64)) << path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"C:\\CONFIG.BAK", "C:\\CONFIG.SYS", "C:\\HVDRVR.BIN",
                                               "C:\\TROVA.OVL"}));
    EXPECT_EQ(test::Mtype(image, kOffset, "::/CONFIG.BAK"), kConfig);
  }
}

// Images hvprep cannot open: each message carries the image's name, the
// summary counts them, and the fleet fails (a host error).
TEST(FleetTest, ImagesThatCannotBeOpenedAreNamedCountedAndFailTheFleet) {
  const test::ScratchDirectory scratch;
  MakeFleetDisk(scratch.path("good.img"));
  std::ofstream(scratch.path("short.img"), std::ios::binary) << std::string(100, '\0');

  std::string output;
  const int status = RunFleet(scratch, " good.img short.img missing.img", output, " 2>errors.txt");
  EXPECT_EQ(status, 1) << output;
  EXPECT_EQ(output, "exit status 3: 1 image(s)\nexit status 66: 2 image(s)\n");
  const std::string errors = test::ReadHostFile(scratch.path("errors.txt"));
  for (const std::string line :
       {"short.img\thvprep: cannot open disk 80h image short.img: the image is shorter than one sector\n",
        "missing.img\thvprep: cannot open disk 80h image missing.img: No such file or directory\n"}) {
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
  }
}

// A preview of the fleet: every run says what it would change, each line
// tagged with its image, and reports it; no image changes by a byte.
TEST(FleetTest, DryRunOverTheFleetShowsEveryRunAndChangesNoImage) {
  const test::ScratchDirectory scratch;
  const std::string master = scratch.path("master.img");
  MakeFleetDisk(master);
  const std::string pristine = test::ReadHostFile(master);
  const std::vector<std::string> images = {"pc1.img", "pc2.img", "pc3.img"};
  for (const std::string& image : images) fs::copy_file(master, scratch.path(image));

  std::string output;
  const int status = RunFleet(scratch, " pc1.img pc2.img pc3.img", output, "", "HVPREP_OPTIONS=--dry-run");
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(output.ends_with("\nexit status 3: 3 image(s)\n")) << output;
  for (const std::string& image : images) {
    SCOPED_TRACE(image);
    EXPECT_NE(output.find(image + "\t==== hvprep --dry-run: nothing was written."), std::string::npos);
    EXPECT_NE(output.find(image + "\t+DEVICE=HVDRVR.BIN\n"), std::string::npos);
    EXPECT_TRUE(test::ReadHostFile(scratch.path(image)) == pristine);
    std::ifstream in(scratch.path(image + ".json"));
    const nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["dry_run"], true);
    EXPECT_EQ(report["exit_status"], 3);
    EXPECT_EQ(report["changes"].size(), 4u);
  }
}

}  // namespace
}  // namespace hv
