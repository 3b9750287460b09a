#include "host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

namespace hv::host {
namespace {

int ttyFd = -1;
bool rawActive = false;
struct termios savedState;

// How long a lone Esc waits for the rest of an escape sequence.
constexpr int kEscapeWaitMs = 50;
// How long a poll for a waiting key blocks, so that a program that polls in a
// loop does not spin the host.
constexpr int kPollWaitMs = 20;

void RestoreOnSignal(int sig) {
  RestoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void EnterRaw() {
  if (tcgetattr(ttyFd, &savedState) != 0) return;
  struct termios raw = savedState;
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO);  // ISIG stays: Ctrl-C still ends the run
  raw.c_iflag &= ~tcflag_t(ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(ttyFd, TCSANOW, &raw) != 0) return;
  rawActive = true;
  std::atexit(RestoreTerminal);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, RestoreOnSignal);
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
    SequenceKey{"\x1b[24~", "f12"},  SequenceKey{"\x1b[A", "up"},     SequenceKey{"\x1b[B", "down"},
    SequenceKey{"\x1b[C", "right"},  SequenceKey{"\x1b[D", "left"},   SequenceKey{"\x1b[H", "home"},
    SequenceKey{"\x1b[F", "end"},    SequenceKey{"\x1b[2~", "ins"},   SequenceKey{"\x1b[3~", "del"},
    SequenceKey{"\x1b[5~", "pgup"},  SequenceKey{"\x1b[6~", "pgdn"},
};

class TerminalKeys final : public machine::KeySource {
 public:
  std::optional<uint16_t> poll(bool wait) override {
    for (;;) {
      DecodedKey key = DecodeTerminalKey(pending_, true);
      if (key.used == 0 && !pending_.empty() && !readByte(kEscapeWaitMs)) {
        key = DecodeTerminalKey(pending_, false);  // nothing followed: take what is there
      }
      if (key.used > 0) {
        pending_.erase(0, key.used);
        if (key.code) return key.code;
        continue;
      }
      if (pending_.empty() && !readByte(wait ? -1 : kPollWaitMs)) {
        if (wait) return std::nullopt;  // the terminal has gone
        return std::nullopt;
      }
    }
  }

 private:
  bool readByte(int timeoutMs) {
    struct pollfd p {ttyFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    if (read(ttyFd, &c, 1) != 1) return false;
    pending_.push_back(c);
    return true;
  }

  std::string pending_;
};

// Length of the escape sequence at the start of bytes: 0 when only the Esc
// has come, npos when it is incomplete, 1 when the Esc stands alone.
size_t SequenceEnd(std::string_view bytes) {
  if (bytes.size() == 1) return 0;
  if (bytes[1] == 'O') return bytes.size() >= 3 ? 3 : std::string_view::npos;
  if (bytes[1] != '[') return 1;
  for (size_t i = 2; i < bytes.size(); ++i) {
    if (bytes[i] >= 0x40 && bytes[i] <= 0x7E) return i + 1;  // the final byte of a control sequence
  }
  return std::string_view::npos;
}

}  // namespace

DecodedKey DecodeTerminalKey(std::string_view bytes, bool moreMayFollow) {
  if (bytes.empty()) return {};
  const unsigned char first = static_cast<unsigned char>(bytes[0]);
  if (first == 0x1B) {
    for (const auto& seq : kSequences) {
      if (bytes.substr(0, seq.bytes.size()) == seq.bytes) return {machine::KeyCodeByName(seq.key), seq.bytes.size()};
    }
    const size_t end = SequenceEnd(bytes);
    if (end == 0) return moreMayFollow ? DecodedKey{} : DecodedKey{uint16_t(0x011B), 1};
    if (end == std::string_view::npos) return moreMayFollow ? DecodedKey{} : DecodedKey{std::nullopt, bytes.size()};
    if (end == 1) return {uint16_t(0x011B), 1};  // Esc, then an ordinary key
    return {std::nullopt, end};                   // a sequence of a key we do not know
  }
  if (first == '\r' || first == '\n') return {uint16_t(0x1C0D), 1};
  if (first == ' ') return {uint16_t(0x3920), 1};
  if (first == 0x7F || first == 0x08) return {uint16_t(0x0E08), 1};
  if (first == '\t') return {uint16_t(0x0F09), 1};
  if (auto code = machine::KeyCodeByName(std::string_view(bytes.data(), 1))) return {code, 1};
  return {uint16_t(first), 1};  // a character without a known key position
}

void RestoreTerminal() {
  if (rawActive) {
    tcsetattr(ttyFd, TCSANOW, &savedState);
    rawActive = false;
  }
}

std::unique_ptr<machine::KeySource> OpenTerminalKeys() {
  ttyFd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (ttyFd < 0) return nullptr;
  EnterRaw();
  return std::make_unique<TerminalKeys>();
}

}  // namespace hv::host
