// The program's standard output on its way to the host: byte for byte when
// redirected; on a terminal, shown as a PC's 80-column screen would show it,
// whatever the terminal's width.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "machine/dos/dos.h"

namespace hv::host {

// The console's current row as the screen holds it, and the terminal bytes
// that show what the program writes. A line the program wipes with blanks is
// erased instead (blanks to the end of an 80-column row would wrap on a
// narrower terminal), a return goes to the start of the row however many
// terminal lines it takes, and a row wraps at column 80.
class ConsoleScreen {
 public:
  static constexpr size_t kColumns = 80;

  // The terminal bytes for bytes written to the console, on a terminal width
  // columns wide (0: 80).
  std::string show(std::string_view bytes, size_t width);
  // The bytes that end the current row with a line feed when it shows
  // anything, so that what follows starts a line of its own.
  std::string endLine(size_t width);

 private:
  void put(char c);
  void blank();
  void print(char c);
  void carriageReturn();
  void lineFeed();
  // Blanks written but not shown yet, at a return, a line feed or the end:
  // shown when text follows them on the row, else the row is erased there.
  void settleBlanks();
  void showBlanks();
  size_t cursorLine() const;
  size_t lastLine() const;

  std::string row_;        // the row's characters up to its last non-blank
  size_t column_ = 0;      // the console's cursor
  size_t shown_ = 0;       // the terminal's cursor, as a column of the row
  size_t drawn_ = 0;       // how much of the row the terminal shows
  bool wrapPending_ = false;  // the terminal's cursor waits past its last column
  size_t width_ = kColumns;
  std::string out_;
};

// Standard output and standard error of the process, as the DOS standard
// devices lead to them.
class StandardOutput {
 public:
  StandardOutput();

  machine::HostStreams streams();
  // On a terminal: the program's last row ends with a line feed, so that a
  // host message or the shell's prompt starts a line of its own.
  void endLine();
  // A host message while the program runs: one line on stderr, "hvprep: " first.
  void note(const std::string& line);

 private:
  void write(const uint8_t* data, size_t size);

  bool terminal_;
  ConsoleScreen screen_;
};

}  // namespace hv::host
