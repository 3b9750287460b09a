/*
 * Table tests for canonical paths, for which host names DOS can see, and for pattern matching.
 * Each row carries its input text in the failure message.
 */
#include "machine/fs/dos_path.h"

#include <gtest/gtest.h>

namespace hv::machine {
namespace {

TEST(DosPathTest, CanonicalFormTakesBothSeparatorsAndNeverClimbsAboveTheRoot) {
  struct Case {
    const char* current;
    const char* path;
    bool wildcards;
    DosError error;
    const char* canonical;
  };
  // "..\..\..\x" from \SUB climbs only to the root, and a trailing separator adds nothing.
  const Case cases[] = {
      {"\\", "config.sys", false, DosError::kNone, "\\CONFIG.SYS"},
      {"\\", "/a/./b/../c.txt", false, DosError::kNone, "\\A\\C.TXT"},
      {"\\SUB", "..\\..\\..\\x", false, DosError::kNone, "\\X"},
      {"\\SUB", "file", false, DosError::kNone, "\\SUB\\FILE"},
      {"\\SUB", "\\file", false, DosError::kNone, "\\FILE"},
      {"\\", "longfilename.text", false, DosError::kNone, "\\LONGFILE.TEX"},
      {"\\", "", false, DosError::kNone, "\\"},
      {"\\", "dir\\", false, DosError::kNone, "\\DIR"},
      {"\\", "*.*", true, DosError::kNone, "\\*.*"},
      {"\\", "a?b", false, DosError::kPathNotFound, ""},
      {"\\", "d*r\\x.txt", true, DosError::kPathNotFound, ""},
      {"\\", "a.b.c", false, DosError::kPathNotFound, ""},
      {"\\", "...", false, DosError::kPathNotFound, ""},
      {"\\", ".txt", false, DosError::kPathNotFound, ""},
      {"\\", "a b", false, DosError::kPathNotFound, ""},
      {"\\", "caf\xe9", false, DosError::kPathNotFound, ""},
  };
  for (const auto& c : cases) {
    DosPath path;
    EXPECT_EQ(MakeDosPath(c.current, c.path, c.wildcards, path), c.error) << c.path;
    // The canonical text is compared only on success; on failure the parts may be partial.
    if (c.error == DosError::kNone) {
      EXPECT_EQ(path.text(), c.canonical) << c.path;
    }
  }
}

TEST(DosNameTest, OnlyValid83HostNamesAreVisible) {
  // ".hvtmp-1-1-X" fails on its empty base, "file.text" on the truncated extension, and "con" as a
  // device name.
  const std::pair<const char*, const char*> cases[] = {
      {"config.sys", "CONFIG.SYS"}, {"HvDrvr.Bin", "HVDRVR.BIN"}, {"A", "A"},
      {".hidden", ""},              {"longfilename.txt", ""},     {"file.text", ""},
      {"na\xc3\xafve.txt", ""},     {"a b.txt", ""},              {"con", ""},
      {"NUL.TXT", ""},              {"FOO.", ""},                 {"a+b", ""},
      {".hvtmp-1-1-X", ""},
  };
  for (const auto& [host, dos] : cases) EXPECT_EQ(DosNameOf(host), dos) << host;
}

TEST(DosNameTest, PatternsMatchAsDosMatchesNames) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  // "CONFIG.SYS" fails "*" because the pattern's extension is spaces. "ABC" fails "A?" because the
  // third pattern character is a space.
  const Case cases[] = {
      {"CONFIG.SYS", "*.*", true},     {"CONFIG", "*.*", true},       {"CONFIG.SYS", "*", false},
      {"CONFIG", "*", true},           {"CONFIG.SYS", "C*.S?S", true}, {"CONFIG.SYS", "CONFIG.SY", false},
      {"A.B", "????????.???", true},   {"AB", "A?", true},            {"ABC", "A?", false},
      {"CONFIG.SYS", "CONFIG.SYS", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesPattern(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

}  // namespace
}  // namespace hv::machine
