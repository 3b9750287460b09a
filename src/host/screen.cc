#include "host/screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

namespace hv::host {
namespace {

constexpr size_t kTabStop = 8;

std::string CursorMove(size_t lines, char direction) {
  return lines == 0 ? std::string() : "\x1b[" + std::to_string(lines) + direction;
}

// Columns of the terminal on standard output; one that reports none is taken as 80.
size_t TerminalWidth() {
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void Put(std::FILE* stream, const char* data, size_t size) {
  std::fwrite(data, 1, size, stream);
  std::fflush(stream);
}

}  // namespace

std::string ConsoleScreen::show(std::string_view bytes, size_t width) {
  width_ = width == 0 ? kColumns : width;
  for (const char c : bytes) put(c);
  return std::exchange(out_, {});
}

std::string ConsoleScreen::endLine(size_t width) {
  width_ = width == 0 ? kColumns : width;
  settleBlanks();
  if (drawn_ > 0) {
    lineFeed();
  } else {
    column_ = 0;  // only blanks: the row shows nothing, the cursor is at its start
  }
  return std::exchange(out_, {});
}

void ConsoleScreen::put(char c) {
  switch (c) {
    case '\r':
      carriageReturn();
      return;
    case '\n':
      lineFeed();
      return;
    case ' ':
      blank();
      return;
    case '\t':
      do blank();
      while (column_ % kTabStop != 0);
      return;
    case '\a':
      out_ += c;
      return;
    default:
      break;
  }
  // Any other control character would be a command to the terminal; the
  // screen shows a character cell for it.
  const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  showBlanks();
  if (column_ < row_.size()) {
    row_[column_] = control ? '?' : c;
  } else {
    row_ += control ? '?' : c;
  }
  print(control ? '?' : c);
  if (++column_ == kColumns) lineFeed();
}

void ConsoleScreen::blank() {
  if (column_ < row_.size()) {
    row_[column_] = ' ';
    while (!row_.empty() && row_.back() == ' ') row_.pop_back();
  }
  if (++column_ == kColumns) lineFeed();
}

void ConsoleScreen::print(char c) {
  out_ += c;
  ++shown_;
  drawn_ = std::max(drawn_, shown_);
  wrapPending_ = shown_ % width_ == 0;
}

void ConsoleScreen::showBlanks() {
  while (shown_ < column_) print(' ');
}

void ConsoleScreen::settleBlanks() {
  if (shown_ == column_) return;
  if (row_.size() > shown_) {
    showBlanks();
    return;
  }
  if (drawn_ > shown_) {
    if (wrapPending_) {
      out_ += "\r\x1b[B";  // the cursor on the first column of the next line, where the erase begins
      wrapPending_ = false;
    }
    out_ += lastLine() > cursorLine() ? "\x1b[J" : "\x1b[K";
    drawn_ = shown_;
  }
}

void ConsoleScreen::carriageReturn() {
  settleBlanks();
  if (shown_ > 0) out_ += "\r" + CursorMove(cursorLine(), 'A');
  shown_ = column_ = 0;
  wrapPending_ = false;
}

void ConsoleScreen::lineFeed() {
  settleBlanks();
  if (lastLine() > cursorLine()) out_ += CursorMove(lastLine() - cursorLine(), 'B');
  out_ += '\n';
  row_.clear();
  column_ = shown_ = drawn_ = 0;
  wrapPending_ = false;
}

// The terminal line, counted from the row's first, that the cursor is on.
size_t ConsoleScreen::cursorLine() const { return (wrapPending_ ? shown_ - 1 : shown_) / width_; }

// The last terminal line that shows some of the row.
size_t ConsoleScreen::lastLine() const { return drawn_ == 0 ? 0 : (drawn_ - 1) / width_; }

StandardOutput::StandardOutput() : terminal_(isatty(STDOUT_FILENO) == 1) {}

machine::HostStreams StandardOutput::streams() {
  machine::HostStreams streams;
  streams.out = [this](const uint8_t* data, size_t size) { write(data, size); };
  streams.err = [](const uint8_t* data, size_t size) { Put(stderr, reinterpret_cast<const char*>(data), size); };
  streams.outIsTerminal = terminal_;
  return streams;
}

void StandardOutput::write(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  if (!terminal_) {
    Put(stdout, text, size);
    return;
  }
  const std::string shown = screen_.show(std::string_view(text, size), TerminalWidth());
  Put(stdout, shown.data(), shown.size());
}

void StandardOutput::endLine() {
  if (!terminal_) return;
  const std::string end = screen_.endLine(TerminalWidth());
  Put(stdout, end.data(), end.size());
}

void StandardOutput::note(const std::string& line) {
  if (isatty(STDERR_FILENO) == 1) endLine();
  std::cerr << "hvprep: " << line << std::endl;
}

}  // namespace hv::host
