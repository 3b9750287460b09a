/*
 * Builds the text a dry run prints at its end: a heading, each drive's changes one line apiece,
 * then the exit status with its meaning. ListChanges walks the media and hands each Change to
 * ListChange, which words it by its action. For a created or replaced text file, ListChange
 * appends the unified diff that UnifiedDiff makes by splitting both texts with Lines and comparing
 * them with the dtl library. IsDosText decides which contents count as text. Every coloured piece
 * goes through Paint, so the colour flag alone decides whether escape sequences appear.
 */
#include "host/change_listing.h"

#include <dtl/dtl.hpp>

#include <cstdio>
#include <sstream>

#include "host/exit_status.h"

namespace hv::host {
namespace {

using machine::Change;
using machine::PathState;

// ANSI SGR sequences; kPlain resets every attribute, so each painted piece ends its own colour.
constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kCyan = "\033[36m";
constexpr const char* kBold = "\033[1m";
constexpr const char* kPlain = "\033[m";

// Text in a colour when colour is wanted.
std::string Paint(const char* colour, const std::string& text, bool wanted) {
  // Without colour the text comes back unchanged, which is the form the tests compare against.
  return wanted ? colour + text + kPlain : text;
}

// The lines of a DOS text: a line ends at LF, a CR before it is part of the
// end; control bytes show as ^X.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only a CR right before an LF ends a line; a lone CR is a control byte and shows as ^M. So
    // "A\r\nB\r\n" and "A\nB" both split into A and B, which is how UnifiedDiff ignores line ends.
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      // Skip the LF so the CR LF pair ends one line, not two.
      if (c == '\r') ++i;
      lines.push_back(std::move(line));
      line.clear();
    } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      line += '^';
      // Adding '@' turns a control byte into its caret letter: 0x1A (Ctrl-Z) becomes ^Z. Tabs, DEL
      // and bytes from 0x80 up pass through as they are.
      line += char(c + '@');
    } else {
      line += c;
    }
  }
  // A last line without an end still counts; an empty remainder does not, so a trailing line end
  // adds no empty line.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string AttributeText(uint8_t attributes) {
  std::string text;
  // Each set bit adds its letter, always in the order R, H, S, A.
  for (const auto& [bit, letter] : {std::pair{machine::kAttrReadOnly, 'R'}, std::pair{machine::kAttrHidden, 'H'},
                                    std::pair{machine::kAttrSystem, 'S'}, std::pair{machine::kAttrArchive, 'A'}}) {
    if (attributes & bit) text += letter;
  }
  return text.empty() ? "none" : text;
}

std::string StampText(machine::DosStamp stamp) {
  char text[24];
  // Unpacks the FAT date and time words: a year offset from 1980 in the top seven date bits, then
  // month and day; hours, minutes and halved seconds in the time word. The date 0x1C21 gives
  // 1994-01-01 and the time 0x6000 gives 12:00:00, as the test expects.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980u + (stamp.date >> 9),
                (stamp.date >> 5) & 0x0Fu, stamp.date & 0x1Fu, stamp.time >> 11, (stamp.time >> 5) & 0x3Fu,
                (stamp.time & 0x1Fu) * 2);
  return text;
}

// The path text carries its own leading backslash, so C and \HVDRVR.BIN make C:\HVDRVR.BIN.
std::string DosPathOn(char letter, const machine::DosPath& path) { return std::string(1, letter) + ":" + path.text(); }

std::string Size(const PathState& state) {
  return state.directory ? "directory" : std::to_string(state.bytes.size()) + " bytes";
}

// What changed besides the bytes: attributes and time stamp, "" for neither.
std::string MetadataChanges(const Change& change) {
  std::string text;
  // Each part starts with "; " so that it can follow the size text of a replacement; where it
  // leads the line instead, ListChange strips those two characters.
  if (change.before.attributes != change.after.attributes) {
    text += "; attributes " + AttributeText(change.before.attributes) + " -> " + AttributeText(change.after.attributes);
  }
  if (change.before.stamp != change.after.stamp) {
    text += "; time stamp " + StampText(change.before.stamp) + " -> " + StampText(change.after.stamp);
  }
  return text;
}

// One line that says the change, and its diff when the file is text.
std::string ListChange(char letter, const Change& change, bool colour) {
  const std::string path = DosPathOn(letter, change.path);
  const PathState& before = change.before;
  const PathState& after = change.after;
  std::string line = Paint(kBold, std::string(ActionName(change.action)), colour) + "  ";
  switch (change.action) {
    case Change::Action::kCreated:
      line += path + "  " + Size(after) + ", attributes " + AttributeText(after.attributes) + ", time stamp " +
              StampText(after.stamp);
      break;
    case Change::Action::kRemoved:
      line += path + "  " + Size(before);
      break;
    case Change::Action::kRenamed:
      // A rename names its source and destination; when something already sat at the destination,
      // the line also says that entry is gone, with its size.
      line += DosPathOn(letter, *change.from) + " -> " + path;
      if (before.exists) line += "  (the old " + path + ", " + Size(before) + ", is gone)";
      break;
    case Change::Action::kReplaced:
      line += path + "  " + Size(before) + " -> " + Size(after) + MetadataChanges(change);
      break;
    case Change::Action::kAttributes:
    case Change::Action::kStamp:
      // substr(2) drops the "; " before the first part, giving for instance "time stamp 1994-01-01
      // 00:00:00 -> 2025-01-01 12:00:00".
      line += path + "  " + MetadataChanges(change).substr(2);
      break;
  }
  // A backup copy, when the change left one, is named after the change itself and before any diff.
  if (change.backup) line += "; its old contents are now " + DosPathOn(letter, *change.backup);
  line += '\n';
  const bool diffed = change.action == Change::Action::kCreated || change.action == Change::Action::kReplaced;
  // A diff appears only for a created or replaced file that is not a directory, whose new contents
  // are text and whose old contents, if it had any, are text too; anything else stays one line.
  if (!diffed || after.directory || !IsDosText(after.bytes) || (before.exists && !IsDosText(before.bytes))) {
    return line;
  }
  const std::string diff = UnifiedDiff(before.bytes, after.bytes, colour);
  // Different bytes with an empty diff mean both texts split into the same lines.
  if (diff.empty()) return line + "  (the same lines: only line ends differ)\n";
  // A created file has no old path, so the --- header names "(no file)".
  line += Paint(kBold, "--- " + (before.exists ? path : std::string("(no file)")), colour) + '\n';
  line += Paint(kBold, "+++ " + path, colour) + '\n';
  return line + diff;
}

}  // namespace

// Bytes from 0x80 up pass, so code page letters such as 0x82 are text, and an empty string is
// text. DEL (0x7F) or any control byte besides CR, LF, TAB and the Ctrl-Z end-of-file mark makes
// the contents binary.
bool IsDosText(std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\r' && c != '\n' && c != '\t' && byte != 0x1A) || byte == 0x7F) return false;
  }
  return true;
}

std::string UnifiedDiff(std::string_view before, std::string_view after, bool colour) {
  // Both sides are compared line by line after Lines has removed line ends and turned control
  // bytes into caret pairs, so a trailing Ctrl-Z shows as an added ^Z line.
  dtl::Diff<std::string, std::vector<std::string>> diff(Lines(before), Lines(after));
  diff.compose();
  // compose finds the edit sequence; composeUnifiedHunks then groups it into hunks with context,
  // which getUniHunks returns.
  diff.composeUnifiedHunks();
  // An empty range starts at the line before it, as diff numbers it.
  const auto range = [](long long start, long long count) {
    // A range starting at 5 with 0 lines prints "4,0"; a start of 0, as when the old text is
    // empty, stays "0,0".
    return std::to_string(count == 0 && start > 0 ? start - 1 : start) + "," + std::to_string(count);
  };
  std::ostringstream out;
  for (const auto& hunk : diff.getUniHunks()) {
    out << Paint(kCyan, "@@ -" + range(hunk.a, hunk.b) + " +" + range(hunk.c, hunk.d) + " @@", colour) << '\n';
    // Each hunk prints its leading context, then its change list, then its trailing context; a
    // common line inside the change list prints as context too.
    for (const auto& [text, info] : hunk.common[0]) out << ' ' << text << '\n';
    for (const auto& [text, info] : hunk.change) {
      if (info.type == dtl::SES_ADD) {
        out << Paint(kGreen, "+" + text, colour) << '\n';
      } else if (info.type == dtl::SES_DELETE) {
        out << Paint(kRed, "-" + text, colour) << '\n';
      } else {
        out << ' ' << text << '\n';
      }
    }
    for (const auto& [text, info] : hunk.common[1]) out << ' ' << text << '\n';
  }
  return out.str();
}

std::string ListChanges(const std::vector<MediumChanges>& media, int status, bool colour) {
  std::string text = Paint(kBold, "==== hvprep --dry-run: nothing was written. This run would have changed:", colour);
  text += '\n';
  // With no media the listing says "nothing" rather than leave the section empty.
  if (media.empty()) text += "nothing\n";
  for (const MediumChanges& medium : media) {
    text += Paint(kBold, std::string("drive ") + medium.letter + ": " + medium.medium, colour) + '\n';
    for (const Change& change : medium.changes) text += ListChange(medium.letter, change, colour);
  }
  // The status line always ends the listing; its meaning is added only when ExitMeaning knows the
  // status.
  const std::string meaning = ExitMeaning(status);
  text += Paint(kBold, "==== exit status " + std::to_string(status) + (meaning.empty() ? "" : ": " + meaning),
                colour);
  return text + '\n';
}

}  // namespace hv::host
