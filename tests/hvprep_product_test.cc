// The product directory of the hvprep command: found beside the executable
// wherever it is installed, drive A: of the default machine, write-protected
// there so that no run changes the product's files, and never drive C:.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_tree.h"
#include "support/hvprep_run.h"
#include "support/temp_directory.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

const char* const kProductFiles[] = {"HVDRVR.BIN", "TROVA.OVL", "HVPREP.QTX"};

void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A hard-disk image whose first partition has the given type.
void WriteDisk(const fs::path& path, uint8_t type) {
  std::string image(4 * 16 * 63 * 512, '\0');
  image[0x1BE] = char(0x80);
  image[0x1C2] = char(type);
  image[0x1FE] = char(0x55);
  image[0x1FF] = char(0xAA);
  Write(path, image);
}

// Every file of a directory with its bytes and modification time.
struct FileState {
  std::string bytes;
  fs::file_time_type modified;
  bool operator==(const FileState&) const = default;
};
std::map<std::string, FileState> DirectoryState(const fs::path& directory) {
  std::map<std::string, FileState> state;
  for (const auto& entry : fs::directory_iterator(directory)) {
    state[entry.path().filename().string()] = {test::ReadHostFile(entry.path()), entry.last_write_time()};
  }
  return state;
}

// A copy of the built hvprep in an installed layout (PREFIX/bin/hvprep with
// PREFIX/share/hvprep) or a build tree's (BUILD/hvprep with BUILD/product),
// and the drives of a run beside it.
class HvprepProductTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::ScratchPath("hvprep_product_" +
                              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    for (const char* d : {"c", "elsewhere"}) fs::create_directories(root_ / d);
    WriteDisk(root_ / "needed.img", 0x51);
    WriteDisk(root_ / "not_needed.img", 0x06);
    install("prefix/bin", "prefix/share/hvprep");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Puts a copy of hvprep in binDir and the product's files in productDir;
  // the binary's path.
  fs::path install(const std::string& binDir, const std::string& productDir) {
    fs::create_directories(root_ / binDir);
    fs::create_directories(root_ / productDir);
    fs::copy_file(HVPREP_BINARY, root_ / binDir / "hvprep");
    for (const char* file : kProductFiles) {
      fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / file, root_ / productDir / file);
    }
    return root_ / binDir / "hvprep";
  }

  test::HvprepResult run(const std::vector<std::string>& args, const std::string& workingDirectory = "elsewhere") {
    return test::RunHvprepAt(binary(), args, (root_ / workingDirectory).string());
  }
  std::string binary() const { return (root_ / "prefix/bin/hvprep").string(); }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(HvprepProductTest, InstalledHvprepTakesShareHvprepBesideItsBinAsA) {
  Write(root_ / "c/CONFIG.SYS", "FILES=30\r\n");
  const auto result = run({"--drive", "C=" + path("c"), "--disk", "80=" + path("needed.img"), "--keys", "y,y,y"});
  EXPECT_EQ(result.status, 3) << result.out << result.err;
  for (const char* file : {"HVDRVR.BIN", "TROVA.OVL"}) {
    EXPECT_EQ(test::ReadHostFile(root_ / "c" / file), test::ReadHostFile(root_ / "prefix/share/hvprep" / file)) << file;
  }
}

// /R with the driver loaded from A:\ makes A:\ the driver directory, which is
// also where the copies come from; A: /U writes A:\CONFIG.SYS. The default
// product directory is write-protected and keeps its files; a user who maps
// A: gets what they mapped.
TEST_F(HvprepProductTest, TheDefaultProductDirectoryKeepsItsFilesAndAMappedAGetsTheRun) {
  const struct {
    const char* name;
    std::vector<std::string> programArgs;
    bool mapA;
    bool productKept;
  } cases[] = {
      {"remove, default A:", {"/R"}, false, true},
      {"configure A:, default A:", {"A:", "/U"}, false, true},
      {"remove, mapped A:", {"/R"}, true, false},
  };
  const fs::path product = root_ / "prefix/share/hvprep";
  const auto before = DirectoryState(product);
  for (const auto& c : cases) {
    Write(root_ / "c/CONFIG.SYS", "DEVICE=A:\\HVDRVR.BIN\r\nFILES=30\r\n");
    std::vector<std::string> args = {"--drive", "C=" + path("c"), "--disk", "80=" + path("not_needed.img"), "--yes"};
    if (c.mapA) args.insert(args.end(), {"--drive", "A=" + product.string()});
    args.push_back("--");
    args.insert(args.end(), c.programArgs.begin(), c.programArgs.end());
    const auto result = run(args);
    EXPECT_TRUE(result.status >= 0 && result.status <= 3) << c.name << ": " << result.err;
    EXPECT_EQ(DirectoryState(product) == before, c.productKept) << c.name << ": " << result.out;
  }
  EXPECT_FALSE(fs::exists(product / "HVDRVR.BIN"));
}

TEST_F(HvprepProductTest, ABareRunInTheProductDirectoryIsRefused) {
  const fs::path built = install("build", "build/product");
  const struct {
    std::string binary;
    std::string productDir;
  } layouts[] = {{binary(), "prefix/share/hvprep"}, {built.string(), "build/product"}};
  for (const auto& layout : layouts) {
    const auto before = DirectoryState(root_ / layout.productDir);
    const auto result = test::RunHvprepAt(layout.binary, {}, path(layout.productDir));
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.err, "hvprep: the current directory " + path(layout.productDir) +
                              " is the product directory, which is never drive C:; give the drive to configure "
                              "with --drive C=DIR\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(DirectoryState(root_ / layout.productDir), before);
  }
  // --product names it too; a C: given is no mistake.
  const auto result = run({"--product", path("c"), "--yes"}, "c");
  EXPECT_EQ(result.status, 64);
  const auto mapped = run({"--drive", "C=" + path("c"), "--yes"}, "prefix/share/hvprep");
  EXPECT_LE(mapped.status, 3) << mapped.err;
}

// Before the program starts the host says what the machine is: with
// --verbose, or on a terminal (which the terminal tests show), never under /Q.
TEST_F(HvprepProductTest, VerboseSaysWhatTheMachineIsUnlessTheProgramIsQuiet) {
  Write(root_ / "c/CONFIG.SYS", "DEVICE=HVDRVR.BIN\r\n");
  const std::vector<std::string> machine = {"--drive", "C=" + path("c"), "--drive",  "B=" + path("elsewhere"),
                                            "--drive", "B=" + path("c"), "--disk",   "81=" + path("needed.img"),
                                            "--keys",  "y,y,y,y"};
  const std::string description = "hvprep: drive A: diskette " + path("prefix/share/hvprep") +
                                  ", write-protected\n"
                                  "hvprep: drive B: diskettes " + path("elsewhere") + " (in the drive), " +
                                  path("c") + "\n"
                                  "hvprep: drive C: " + path("c") + "\n"
                                  "hvprep: disk 81h: " + path("needed.img") +
                                  ", 4 cylinders, 16 heads, 63 sectors\n";
  const struct {
    std::vector<std::string> options, programArgs;
    bool said;
  } cases[] = {
      {{"--verbose"}, {"/X"}, true},
      {{}, {"/X"}, false},  // stderr is no terminal
      {{"--verbose"}, {"/X", "/q"}, false},
      {{"--verbose"}, {"C:/X/Q"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), machine.begin(), machine.end());
    args.push_back("--");
    args.insert(args.end(), c.programArgs.begin(), c.programArgs.end());
    const auto result = run(args);
    EXPECT_EQ(result.err.rfind(description, 0) == 0, c.said) << result.err;
    EXPECT_EQ(result.err.find("hvprep: drive "), c.said ? 0 : std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace hv
