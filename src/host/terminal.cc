#include "host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "host/run_signals.h"

namespace hv::host {
namespace {

int ttyFd = -1;
// Raw wanted: from the opening of the terminal to the end of the run. Raw
// active: the terminal is raw now (not while the process is stopped).
volatile sig_atomic_t rawWanted = 0;
volatile sig_atomic_t rawActive = 0;
struct termios savedState;

// How long a lone Esc waits for the rest of an escape sequence.
constexpr int kEscapeWaitMs = 50;
// How long a poll for a waiting key blocks, so that a program that polls in a
// loop does not spin the host.
constexpr int kPollWaitMs = 20;
// No key sends a longer sequence; anything longer is dropped as it comes.
constexpr size_t kLongestSequence = 16;

constexpr uint16_t kEscCode = 0x011B;

void MakeRaw() {
  if (tcgetattr(ttyFd, &savedState) != 0) return;
  struct termios raw = savedState;
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO);  // ISIG stays: Ctrl-C still ends the run, Ctrl-Z stops it
  raw.c_iflag &= ~tcflag_t(ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(ttyFd, TCSANOW, &raw) == 0) rawActive = 1;
}

void LeaveRaw() {
  if (rawActive) {
    tcsetattr(ttyFd, TCSANOW, &savedState);
    rawActive = 0;
  }
}

void Handle(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// Ctrl-Z: the shell gets its terminal back as it was, and the process stops
// as it would without this handler; SIGCONT makes the terminal raw again.
void StopOnSignal(int) {
  const int savedErrno = errno;
  LeaveRaw();
  Handle(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);  // stops here until continued
  Handle(SIGTSTP, StopOnSignal);
  errno = savedErrno;
}

// Raw again only in the foreground: a job continued in the background
// leaves the terminal to the shell until it is brought back.
void ResumeOnSignal(int) {
  const int savedErrno = errno;
  if (rawWanted && !rawActive && tcgetpgrp(ttyFd) == getpgrp()) MakeRaw();
  errno = savedErrno;
}

void EnterRaw() {
  MakeRaw();
  if (!rawActive) return;
  rawWanted = 1;
  std::atexit(RestoreTerminal);
  Handle(SIGTSTP, StopOnSignal);
  Handle(SIGCONT, ResumeOnSignal);
}

// The escape sequences of the keys a terminal sends that way, by the names the
// keyboard knows them under: one table of codes for scripts and terminals.
struct SequenceKey {
  std::string_view bytes;
  std::string_view key;
};

constexpr std::array kSequences = {
    SequenceKey{"\x1bOP", "f1"},     SequenceKey{"\x1bOQ", "f2"},     SequenceKey{"\x1bOR", "f3"},
    SequenceKey{"\x1bOS", "f4"},     SequenceKey{"\x1b[11~", "f1"},   SequenceKey{"\x1b[12~", "f2"},
    SequenceKey{"\x1b[13~", "f3"},   SequenceKey{"\x1b[14~", "f4"},   SequenceKey{"\x1b[15~", "f5"},
    SequenceKey{"\x1b[17~", "f6"},   SequenceKey{"\x1b[18~", "f7"},   SequenceKey{"\x1b[19~", "f8"},
    SequenceKey{"\x1b[20~", "f9"},   SequenceKey{"\x1b[21~", "f10"},  SequenceKey{"\x1b[23~", "f11"},
    SequenceKey{"\x1b[24~", "f12"},  SequenceKey{"\x1b[24;2~", "shift+f12"},
    SequenceKey{"\x1b[A", "up"},     SequenceKey{"\x1b[B", "down"},   SequenceKey{"\x1b[C", "right"},
    SequenceKey{"\x1b[D", "left"},   SequenceKey{"\x1b[H", "home"},   SequenceKey{"\x1b[F", "end"},
    SequenceKey{"\x1b[2~", "ins"},   SequenceKey{"\x1b[3~", "del"},   SequenceKey{"\x1b[5~", "pgup"},
    SequenceKey{"\x1b[6~", "pgdn"},
};

bool IsParameterByte(char c) { return c >= 0x20 && c <= 0x3F; }
bool IsFinalByte(char c) { return c >= 0x40 && c <= 0x7E; }

class TerminalKeys final : public machine::KeySource {
 public:
  std::optional<uint16_t> poll(bool wait) override {
    for (;;) {
      const DecodedKey key = DecodeTerminalKey(pending_, true);
      if (key.used > 0) {
        pending_.erase(0, key.used);
        if (key.code) return key.code;
        continue;
      }
      if (pending_.size() >= kLongestSequence) {
        pending_.clear();
        skipping_ = true;
        continue;
      }
      // Within a sequence, its next byte comes at once or never: the escape
      // wait runs from the last byte, whether the program polls or reads.
      const bool inSequence = !pending_.empty() || skipping_;
      switch (readByte(inSequence ? kEscapeWaitMs : wait ? -1 : kPollWaitMs)) {
        case Read::kByte:
          continue;
        case Read::kNothing:
          if (!inSequence) return std::nullopt;
          if (const auto code = endSequence()) return code;
          continue;
        case Read::kGone:
          return std::nullopt;
      }
    }
  }

 private:
  enum class Read { kByte, kNothing, kGone };

  // Waits up to timeoutMs (-1: without end) for one byte; a signal (Ctrl-Z
  // and fg, a resize) does not cut the wait short, unless it ends the run.
  Read readByte(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      StopIfSignalled();
      int left = timeoutMs;
      if (timeoutMs > 0) {
        const auto now = std::chrono::steady_clock::now();
        left = now >= deadline ? 0 : int(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
      }
      struct pollfd p[2] = {{ttyFd, POLLIN, 0}, {SignalWakeFd(), POLLIN, 0}};
      const int ready = ::poll(p, 2, left);
      if ((ready < 0 && errno == EINTR) || p[1].revents != 0) continue;
      if (ready == 0) return Read::kNothing;
      char c;
      const ssize_t n = ready < 0 ? -1 : read(ttyFd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return Read::kGone;
      take(c);
      return Read::kByte;
    }
  }

  // A byte of an overlong sequence is dropped up to the sequence's final
  // byte; any other byte is kept for decoding.
  void take(char c) {
    if (skipping_) {
      if (IsParameterByte(c)) return;
      skipping_ = false;
      if (IsFinalByte(c)) return;
    }
    pending_.push_back(c);
  }

  // Nothing more came: the start of a sequence is what it is (a lone Esc is Esc).
  std::optional<uint16_t> endSequence() {
    skipping_ = false;
    const DecodedKey key = DecodeTerminalKey(pending_, false);
    pending_.erase(0, key.used);
    return key.code;
  }

  std::string pending_;
  bool skipping_ = false;
};

// Length of the escape sequence at the start of bytes: 0 when only the Esc
// has come, npos when it is incomplete, 1 when the Esc stands alone, 2 for an
// Alt key (Esc and a printable character).
size_t SequenceEnd(std::string_view bytes) {
  if (bytes.size() == 1) return 0;
  if (bytes[1] == 'O') return bytes.size() >= 3 ? 3 : std::string_view::npos;
  if (bytes[1] == '[') {
    for (size_t i = 2; i < bytes.size(); ++i) {
      if (IsFinalByte(bytes[i])) return i + 1;
    }
    return std::string_view::npos;
  }
  return bytes[1] > 0x20 && bytes[1] < 0x7F ? 2 : 1;
}

}  // namespace

DecodedKey DecodeTerminalKey(std::string_view bytes, bool moreMayFollow) {
  if (bytes.empty()) return {};
  const unsigned char first = static_cast<unsigned char>(bytes[0]);
  if (first == 0x1B) {
    for (const auto& seq : kSequences) {
      if (bytes.substr(0, seq.bytes.size()) == seq.bytes) return {machine::KeyCodeByName(seq.key), seq.bytes.size()};
    }
    switch (const size_t end = SequenceEnd(bytes)) {
      case 0:
        return moreMayFollow ? DecodedKey{} : DecodedKey{kEscCode, 1};
      case std::string_view::npos:
        return moreMayFollow ? DecodedKey{} : DecodedKey{std::nullopt, bytes.size()};
      case 1:
        return {kEscCode, 1};  // Esc, then a key of its own
      case 2:
        // Alt and a key: the terminal's way of writing it. An Alt key with no
        // BIOS code is no key at all.
        return {machine::KeyCodeByName("alt+" + std::string(1, bytes[1])), 2};
      default:
        return {std::nullopt, end};  // a sequence of a key we do not know
    }
  }
  if (first == '\r' || first == '\n') return {uint16_t(0x1C0D), 1};
  if (first == ' ') return {uint16_t(0x3920), 1};
  if (first == 0x7F || first == 0x08) return {uint16_t(0x0E08), 1};
  if (first == '\t') return {uint16_t(0x0F09), 1};
  if (auto code = machine::KeyCodeByName(std::string_view(bytes.data(), 1))) return {code, 1};
  return {uint16_t(first), 1};  // a character without a known key position
}

void RestoreTerminal() {
  rawWanted = 0;
  LeaveRaw();
}

std::unique_ptr<machine::KeySource> OpenTerminalKeys() {
  ttyFd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (ttyFd < 0) return nullptr;
  EnterRaw();
  return std::make_unique<TerminalKeys>();
}

}  // namespace hv::host
