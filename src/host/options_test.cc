/*
 * Checks ParseHostOptions, HostUsage and QuietSwitchGiven against tables of command lines. A
 * refused command line must yield no options and exactly the expected error text. An accepted one
 * is checked field by field: flags, the drive, remote and disk lists, the DOS version split into
 * major and minor, and the program's arguments. The help text is searched for fixed fragments, and
 * each of its lines is held to 80 characters.
 */
#include "host/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::host {
namespace {

// The error is compared whole, so any change to a message's wording must be made here as well.
struct RefusedCase {
  std::vector<std::string> args;
  std::string error;
};

TEST(HostOptionsTest, BadCommandLinesSayWhatIsWrong) {
  // The cases show the order rule: once a program argument such as "C:" is seen, a later host
  // option is refused, even "--" itself. Drive letters collide across --drive and --remote and
  // regardless of case or a trailing colon, so "C" and "c" clash, as do "D" and "D:". Disk numbers
  // collide in the same way.
  const RefusedCase cases[] = {
      // A host option among the program's arguments would reach the program as one of its own.
      {{"C:", "--keys", "y"},
       "host option --keys after the program's arguments: host options go first; after -- it goes to the program"},
      {{"--yes", "/U", "--trace"},
       "host option --trace after the program's arguments: host options go first; after -- it goes to the program"},
      {{"C:", "--"}, "host option -- after the program's arguments: host options go first; after -- it goes to the "
                     "program"},
      // Drives other than A: and B: have one medium; a disk has one image.
      {{"--drive", "C=c1", "--drive", "c=c2"}, "drive C: given twice"},
      {{"--drive", "D=d", "--remote", "D:=n"}, "drive D: given twice"},
      {{"--remote", "N=n1", "--remote", "N=n2"}, "drive N: given twice"},
      {{"--disk", "80=a.img", "--disk", "81=b.img", "--disk", "80=c.img"}, "disk 80h given twice"},
      // Flags take no value, and --help and --version no arguments.
      {{"--help=x"}, "option --help takes no value"},
      {{"--yes=1"}, "option --yes takes no value"},
      {{"--version", "x"}, "--version takes no arguments: x"},
      {{"--help", "--", "C:"}, "--help takes no arguments: C:"},
      {{"--yes", "--keys", "y"}, "--yes and --keys do not go together: --yes answers every key"},
      // Values
      {{"--disk", "80=a.img,chs=0/16/63"}, "bad value for --disk: 80=a.img,chs=0/16/63 (cylinders must be 1 to 1024)"},
      {{"--disk", "80=a.img,chs=1025/16/63"},
       "bad value for --disk: 80=a.img,chs=1025/16/63 (cylinders must be 1 to 1024)"},
      {{"--disk=80=a.img,chs=10/256/63"}, "bad value for --disk: 80=a.img,chs=10/256/63 (heads must be 1 to 255)"},
      {{"--disk", "80=a.img,chs=10/16/64"}, "bad value for --disk: 80=a.img,chs=10/16/64 (sectors must be 1 to 63)"},
      {{"--disk", "80=a.img,chs=10/16"},
       "bad value for --disk: 80=a.img,chs=10/16 (chs= takes three numbers, cylinders/heads/sectors)"},
      {{"--disk", "80=a.img,chs=x/y/z"},
       "bad value for --disk: 80=a.img,chs=x/y/z (chs= takes three numbers, cylinders/heads/sectors)"},
      {{"--disk", "7F=a.img"}, "bad value for --disk: 7F=a.img (the disk number is hexadecimal, 80 to FF)"},
      {{"--disk", "a.img"}, "bad value for --disk: a.img (it takes NN=IMAGE[,chs=C/H/S])"},
      {{"--disk", "80=,chs=1/1/1"}, "bad value for --disk: 80=,chs=1/1/1 (no image)"},
      {{"--dos-version", "6.222"}, "bad value for --dos-version: 6.222 (a DOS version is written 6, 6.2 or 6.22)"},
      {{"--dos-version", "6."}, "bad value for --dos-version: 6. (a DOS version is written 6, 6.2 or 6.22)"},
      {{"--dos-version", "six"}, "bad value for --dos-version: six (a DOS version is written 6, 6.2 or 6.22)"},
      {{"--drive", "C"}, "bad value for --drive: C"},
      {{"--drive", "C=disk.img,partition=0"},
       "bad value for --drive: C=disk.img,partition=0 (partition= takes the number of a partition: 1-4 primary, 5 on "
       "logical)"},
      {{"--drive", "C=disk.img,partition=x"},
       "bad value for --drive: C=disk.img,partition=x (partition= takes the number of a partition: 1-4 primary, 5 on "
       "logical)"},
      {{"--drive", "C=,partition=1"},
       "bad value for --drive: C=,partition=1 (partition= takes the number of a partition: 1-4 primary, 5 on "
       "logical)"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--keys"}, "option --keys needs a value"},
  };
  // Each case gets a fresh error string, so a message left over from an earlier case cannot make a
  // later one pass.
  for (const auto& c : cases) {
    std::string error;
    // The expected message is streamed as the failure note, so a failing check names its own case.
    EXPECT_FALSE(ParseHostOptions(c.args, error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

// The part after the dot is read as hundredths, so one digit counts as tens: "6.2" gives minor 20,
// "3.3" gives 30, and "6" alone gives minor 0.
TEST(HostOptionsTest, DosVersionsAsTheyAreWritten) {
  const struct {
    const char* text;
    unsigned major, minor;
  } cases[] = {{"6", 6, 0}, {"6.2", 6, 20}, {"6.22", 6, 22}, {"5.0", 5, 0}, {"7.10", 7, 10}, {"3.3", 3, 30}};
  for (const auto& c : cases) {
    std::string error;
    const auto options = ParseHostOptions({"--dos-version", c.text}, error);
    ASSERT_TRUE(options) << c.text << ": " << error;
    EXPECT_EQ(options->dosMajor, c.major) << c.text;
    EXPECT_EQ(options->dosMinor, c.minor) << c.text;
  }
}

TEST(HostOptionsTest, GoodCommandLinesAreTakenAsTheySay) {
  std::string error;
  // After -- everything is the program's, host options' look-alikes too.
  auto options = ParseHostOptions({"--trace", "--", "--x", "C:", "--keys"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_TRUE(options->trace);
  EXPECT_EQ(options->programArgs, (std::vector<std::string>{"--x", "C:", "--keys"}));

  // A: and B: take several diskettes, as local or network drives.
  options = ParseHostOptions({"--drive", "A=p", "--drive", "A=b", "--remote", "B=n1", "--remote", "B=n2", "--drive",
                              "C=c.img,partition=5", "--disk", "80=a.img,chs=1024/255/63", "--disk", "81=b.img",
                              "--yes", "A:", "/U"},
                             error);
  ASSERT_TRUE(options) << error;
  // Two entries for A= plus one for C= make three; the two B= remotes go to remotes only, so
  // --drive entries alone fill drives.
  EXPECT_EQ(options->drives.size(), 3u);
  // The ",partition=5" suffix is checked but kept in the stored directory text, not split off.
  EXPECT_EQ(options->drives[2].directory, "c.img,partition=5");
  EXPECT_EQ(options->remotes.size(), 2u);
  // 1024/255/63 is the highest value allowed for each of the three fields, and it is accepted.
  EXPECT_EQ(options->disks[0].cylinders, 1024u);
  EXPECT_TRUE(options->yes);
  // Program arguments start at "A:", the first argument that is not a host option; "--yes" before
  // it stays a host flag.
  EXPECT_EQ(options->programArgs, (std::vector<std::string>{"A:", "/U"}));

  // --help with nothing after it is accepted, unlike the refused "--help=x" and "--help -- C:".
  options = ParseHostOptions({"--help"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_TRUE(options->help);
}

TEST(HostOptionsTest, HelpExplainsTheProgramsSwitchesAndTheDefaults) {
  const std::string help = HostUsage();
  // Most fragments begin with a newline and two spaces, so each matches only at the start of an
  // indented help line.
  for (const char* line : {"\n  drive:               the drive to configure (default C:)\n",
                           "\n  /U  ", "\n  /R  ", "\n  /X  ", "\n  /Q  ", "\n  /F  ",
                           "A: is the product directory", "C: is the current directory", "\n  --yes  ",
                           "alt+LETTER", "\n  --product DIR  ", "\n  --verbose  "}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
  size_t start = 0;
  // Each pass measures one newline-terminated line, from start up to end, which excludes the
  // newline itself; any text after the final newline is not measured.
  for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
  }
}

// The host keeps quiet about the machine when the program is to be quiet:
// /Q wherever the program's own scan takes it for a switch.
TEST(HostOptionsTest, QuietSwitchIsFoundAsTheProgramFindsIt) {
  // Case matters not: "/q" counts. The letter must directly follow a slash, so "/UQ" is not quiet,
  // and a slash and letter split across two arguments ("/", "Q") are not either. "C:/X/q" is quiet
  // because the scan looks inside each argument.
  const struct {
    std::vector<std::string> args;
    bool quiet;
  } cases[] = {
      {{"/Q"}, true},          {{"/q"}, true},           {{"C:", "/U", "/Q"}, true}, {{"C:/X/q"}, true},
      {{"/UQ"}, false},        {{"//Q"}, false},         {{"Q:"}, false},            {{"/", "Q"}, false},
      {{}, false},             {{"/X/R"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined text only labels a failing case; it is never passed to QuietSwitchGiven.
    for (const auto& arg : c.args) joined += arg + " ";
    EXPECT_EQ(QuietSwitchGiven(c.args), c.quiet) << joined;
  }
}

}  // namespace
}  // namespace hv::host
