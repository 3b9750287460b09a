// --report FILE: one JSON document of what a run changed, checked against
// the files the run left (digests by sha256sum, not by hvprep), for a real
// run, a preview and runs that fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/fat_images.h"
#include "support/hvprep_run.h"
#include "support/temp_directory.h"
#include "support/tree_snapshot.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kOld = "FILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=C:\\HVDRVR.BIN\r\n";

std::string Sha256Sum(const fs::path& file) {
  std::string out;
  FILE* pipe = popen(("sha256sum '" + file.string() + "'").c_str(), "r");
  char chunk[128];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  pclose(pipe);
  return out.substr(0, 64);
}

Json ReadJson(const fs::path& file) {
  std::ifstream in(file);
  return Json::parse(in, nullptr, false);
}

class HvprepReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* machine : {"one", "two"}) {
      const fs::path at = root_.path() / machine;
      fs::create_directories(at / "a");
      fs::create_directories(at / "c");
      std::ofstream(at / "c" / "CONFIG.SYS", std::ios::binary) << kOld;
      std::ofstream(at / "a" / "HVPREP.QTX", std::ios::binary) << "HIMEM.SYS\r\n";
      for (const char* file : {"TROVA.OVL", "HVDRVR.BIN"}) {
        fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / file, at / "a" / file);
      }
    }
  }

  std::vector<std::string> Args(const std::string& machine, const std::vector<std::string>& options,
                                const std::vector<std::string>& program) const {
    const fs::path at = root_.path() / machine;
    std::vector<std::string> args = {"--drive", "A=" + (at / "a").string(), "--drive", "C=" + (at / "c").string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), program.begin(), program.end());
    return args;
  }
  test::HvprepResult Run(const std::vector<std::string>& args) {
    return test::RunHvprepCommand(args, root_.path().string());
  }
  // A 5 MiB hard disk (pc.img): a FAT16 DOS partition with the old
  // CONFIG.SYS, and a partition that needs the driver.
  std::string MakeImage() const {
    const std::string image = (root_.path() / "pc.img").string();
    test::MakeEmptyImage(image, 5 << 20);
    test::PartitionImage(image, "label: dos\n2048,6144,6\n8192,,51\n");
    test::FormatFat(image, 1 << 20, 3 << 10, "-F 16 -s 1");
    test::Mcopy(image, 1 << 20, kOld, "::/CONFIG.SYS");
    return image;
  }
  // The host file a DOS path of drive C: names on a machine.
  fs::path HostFile(const std::string& machine, const std::string& dosPath) const {
    std::string name = dosPath.substr(3);
    std::replace(name.begin(), name.end(), '\\', '/');
    return root_.path() / machine / "c" / name;
  }

  test::TempDirectory root_{"hvreport"};
};

// The report of a real run names what it left: every new digest is the
// digest of the file now there, and the old CONFIG.SYS is its backup.
TEST_F(HvprepReportTest, RealRunReportMatchesTheFilesItLeft) {
  const fs::path reportFile = root_.path() / "one.json";
  const auto args = Args("one", {"--yes", "--report", reportFile.string()}, {"/U", "/X"});
  const std::string oldConfig = Sha256Sum(HostFile("one", "C:\\CONFIG.SYS"));
  const auto result = Run(args);
  ASSERT_EQ(result.status, 3) << result.err;
  const Json report = ReadJson(reportFile);
  ASSERT_TRUE(report.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"arguments", "changes", "dry_run", "exit_meaning", "exit_status",
                                            "machine", "schema", "version"}));
  EXPECT_EQ(report["schema"], 1);
  EXPECT_EQ(report["exit_status"], 3);
  EXPECT_EQ(report["exit_meaning"], "the run completed and CONFIG.SYS or a driver file was changed");
  EXPECT_EQ(report["dry_run"], false);
  EXPECT_EQ(report["arguments"], Json(args));
  const Json& drives = report["machine"]["drives"];
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[1]["letter"], "C");
  EXPECT_EQ(drives[1]["media"][0]["kind"], "directory");
  EXPECT_EQ(drives[1]["media"][0]["path"], (root_.path() / "one" / "c").string());

  std::vector<std::string> paths;
  for (const Json& change : report["changes"]) {
    const std::string path = change["path"];
    paths.push_back(path + " " + change["action"].get<std::string>());
    EXPECT_EQ(change["new_sha256"], Sha256Sum(HostFile("one", path))) << path;
    EXPECT_EQ(change["new_size"], fs::file_size(HostFile("one", path))) << path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\CONFIG.BAK renamed", "C:\\CONFIG.SYS replaced",
                                             "C:\\HVDRVR.BIN created", "C:\\TROVA.OVL created"}));
  const Json& config = report["changes"][1];
  EXPECT_EQ(config["old_sha256"], oldConfig);
  EXPECT_EQ(config["old_size"], kOld.size());
  EXPECT_EQ(config["backup"], "C:\\CONFIG.BAK");
  EXPECT_EQ(Sha256Sum(HostFile("one", "C:\\CONFIG.BAK")), oldConfig);
  EXPECT_EQ(report["changes"][2]["old_sha256"], nullptr);
  EXPECT_EQ(report["changes"][2]["attributes"], (Json{{"old", nullptr}, {"new", "RA"}}));
}

// A preview reports the changes the real run makes, and writes nothing to
// the drives (the report goes elsewhere).
TEST_F(HvprepReportTest, PreviewReportsWhatTheRealRunDoes) {
  const fs::path dryFile = root_.path() / "dry.json", realFile = root_.path() / "real.json";
  const auto before = test::SnapshotTree(root_.path() / "one");
  ASSERT_EQ(Run(Args("one", {"--yes", "--dry-run", "--report", dryFile.string()}, {"/U", "/X"})).status, 3);
  ASSERT_EQ(Run(Args("two", {"--yes", "--report", realFile.string()}, {"/U", "/X"})).status, 3);
  EXPECT_EQ(test::SnapshotTree(root_.path() / "one"), before);
  const Json dry = ReadJson(dryFile), real = ReadJson(realFile);
  EXPECT_EQ(dry["dry_run"], true);
  ASSERT_EQ(dry["changes"].size(), real["changes"].size());
  for (size_t i = 0; i < dry["changes"].size(); ++i) {
    Json a = dry["changes"][i], b = real["changes"][i];
    a.erase("time");  // made a moment apart
    b.erase("time");
    EXPECT_EQ(a, b);
  }
}

// The report is written however the run ends, and a report that cannot be
// written is an exit status of its own.
TEST_F(HvprepReportTest, WrittenWhateverTheEnd) {
  const fs::path reportFile = root_.path() / "failed.json";
  const auto noKey = Run(Args("one", {"--report", reportFile.string()}, {"/X"}));
  EXPECT_EQ(noKey.status, 65);
  const Json report = ReadJson(reportFile);
  EXPECT_EQ(report["exit_status"], 65);
  EXPECT_EQ(report["exit_meaning"], "a key was needed and none could be had");
  EXPECT_EQ(report["changes"], Json::array());

  const fs::path nowhere = root_.path() / "no" / "such" / "report.json";
  const auto unwritten = Run(Args("two", {"--yes", "--report", nowhere.string()}, {"/U", "/X"}));
  EXPECT_EQ(unwritten.status, 73);
  EXPECT_NE(unwritten.err.find("hvprep: cannot write the report " + nowhere.string() +
                               ": No such file or directory (the run ended with exit status 3)\n"),
            std::string::npos)
      << unwritten.err;
}

// A report is written over its file's name: one that names a disk image or
// a file a drive holds (a typo, or {} for {}.json in a fleet) would lose it.
// Such a run is refused before it starts; nothing changes.
TEST_F(HvprepReportTest, NeverReplacesAnImageOrAFileOnADrive) {
  const std::string image = MakeImage();
  const std::vector<uint8_t> imageBefore = test::ReadBytes(image, 0, 5 << 20);
  const std::string a = "A=" + (root_.path() / "one" / "a").string();
  const std::string config = (root_.path() / "one" / "c" / "CONFIG.SYS").string();
  const std::string product = (root_.path() / "one" / "a").string();
  const std::string list = product + "/HVPREP.QTX";
  const auto treeBefore = test::SnapshotTree(root_.path() / "one");
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string cwd;
  };
  const Case cases[] = {
      {{"--drive", a, "--disk", "80=" + image, "--report", image},
       "hvprep: --report " + image + " is the image of disk 80h; the report would replace it\n", ""},
      {{"--drive", a, "--drive", "C=" + image + ",partition=1", "--report", image},
       "hvprep: --report " + image + " is the image of drive C:; the report would replace it\n", ""},
      {Args("one", {"--report", config}, {}),
       "hvprep: --report " + config + " is a file on drive C:; the report would replace it\n", ""},
      // Run in the product directory, which is never C:: the machine is
      // refused, and its report would have been written all the same.
      {{"--product", product, "--report", list},
       "hvprep: --report " + list + " is a file on drive A:; the report would replace it\n", product},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    if (args.back() != "--") args.push_back("--");
    args.push_back("/Q");
    const auto run = test::RunHvprepCommand(args, c.cwd.empty() ? root_.path().string() : c.cwd);
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(test::ReadBytes(image, 0, 5 << 20), imageBefore);
    EXPECT_EQ(test::SnapshotTree(root_.path() / "one"), treeBefore);
  }
}

// A run on an image that ends without the keys it needs is undone: the
// image is as it was, and the report lists no change.
TEST_F(HvprepReportTest, UndoneRunOnAnImageChangedNothing) {
  const std::string image = MakeImage();
  const std::vector<uint8_t> before = test::ReadBytes(image, 0, 5 << 20);
  const fs::path reportFile = root_.path() / "undone.json";
  // y to modify CONFIG.SYS, then no key for the first copy.
  const auto run = Run({"--drive", "A=" + (root_.path() / "one" / "a").string(), "--disk", "80=" + image, "--keys",
                        "y", "--report", reportFile.string(), "--", "/X"});
  EXPECT_EQ(run.status, 65) << run.err;
  EXPECT_NE(run.out.find("Modifying C:\\CONFIG.SYS... done"), std::string::npos) << run.out;
  EXPECT_TRUE(test::ReadBytes(image, 0, 5 << 20) == before);
  const Json report = ReadJson(reportFile);
  EXPECT_EQ(report["exit_status"], 65);
  EXPECT_EQ(report["changes"], Json::array());
}

}  // namespace
}  // namespace hv
