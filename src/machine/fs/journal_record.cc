/*
 * Turns journal records into bytes and back. Each record becomes a little-endian payload, and
 * FrameRecord puts it behind a 4-byte length and a CRC-32. SplitJournal checks the magic, then
 * walks the frames. A bad frame with no whole frame anywhere after it is a torn tail; any other
 * bad frame is damage. DecodeJournal then parses each payload with PayloadReader and uses Fits to
 * check that each record may follow those already read. ReadJournalFile loads the whole journal
 * file with pread, after checking its type and size.
 */
#include "machine/fs/journal_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace hv::machine {
namespace {

using Kind = JournalRecord::Kind;

// A record starts with a 4-byte payload length and then a 4-byte CRC of the payload, so the
// payload begins 8 bytes after the record's start.
constexpr size_t kRecordHeader = 8;  // length and CRC, before the payload
// The exclusive upper bound ValidTime applies to tv_nsec.
constexpr long kNanoseconds = 1000000000;

// Appends the low width bytes of value, least significant first, and drops any higher bytes;
// 0x0102 with width 4 becomes 02 01 00 00.
void PutNumber(std::string& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out += char(value >> (8 * i));
}

void PutText(std::string& out, std::string_view text) {
  PutNumber(out, text.size(), 4);
  out += text;
}

// The inverse of PutNumber. Callers keep at + width within bytes; nothing here checks it.
uint64_t GetNumber(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t(uint8_t(bytes[at + i])) << (8 * i);
  return value;
}

// Reads a payload front to back; a read past its end spoils the whole.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view bytes) : bytes_(bytes) {}
  // A short read returns 0 and spoils the reader, so every later field also reads as failed.
  uint64_t number(size_t width) {
    if (bytes_.size() < width) return fail();
    const uint64_t value = GetNumber(bytes_, 0, width);
    bytes_.remove_prefix(width);
    return value;
  }
  // A text is a 4-byte length followed by that many bytes; a length longer than what remains fails
  // the reader.
  std::string text() {
    const uint64_t size = number(4);
    if (bytes_.size() < size) {
      fail();
      return {};
    }
    std::string out(bytes_.substr(0, size));
    bytes_.remove_prefix(size);
    return out;
  }
  // Seconds take 8 bytes and nanoseconds 4; a negative tv_sec such as -86400 comes back through
  // its two's-complement bits.
  timespec time() {
    timespec out{};
    out.tv_sec = time_t(number(8));
    out.tv_nsec = long(number(4));
    return out;
  }
  // Trailing bytes left after the last field make a payload unusable, just as a short one does.
  bool whole() const { return ok_ && bytes_.empty(); }

 private:
  // Emptying bytes_ makes every later read fail too, so one bad length cannot let later fields be
  // read from the wrong offset.
  uint64_t fail() {
    ok_ = false;
    bytes_ = {};
    return 0;
  }
  std::string_view bytes_;
  bool ok_ = true;
};

void PutTime(std::string& out, const timespec& time) {
  PutNumber(out, uint64_t(time.tv_sec), 8);
  PutNumber(out, uint64_t(time.tv_nsec), 4);
}

// Every kind has the same fields; a kind leaves those it does not use empty.
std::string Payload(const JournalRecord& record) {
  // Fixed layout: kind 1 byte, index 8, mode 4, hasAttribute 1, two times of 12 bytes each, then
  // three texts of 4 + n bytes. With empty texts a payload is 50 bytes.
  std::string out;
  PutNumber(out, uint8_t(record.kind), 1);
  PutNumber(out, record.index, 8);
  PutNumber(out, record.mode, 4);
  PutNumber(out, record.hasAttribute, 1);
  PutTime(out, record.atime);
  PutTime(out, record.mtime);
  PutText(out, record.path);
  PutText(out, record.other);
  PutText(out, record.attribute);
  return out;
}

// The kind is cast without checking; an unknown value is left for Fits to reject. hasAttribute is
// kept raw so that any byte other than 0 or 1 can be refused.
bool ParsePayload(std::string_view payload, JournalRecord& record) {
  PayloadReader in(payload);
  record.kind = Kind(in.number(1));
  record.index = in.number(8);
  record.mode = uint32_t(in.number(4));
  const uint64_t hasAttribute = in.number(1);
  record.hasAttribute = hasAttribute == 1;
  record.atime = in.time();
  record.mtime = in.time();
  record.path = in.text();
  record.other = in.text();
  record.attribute = in.text();
  return in.whole() && hasAttribute <= 1;
}

// An aside name is the prefix plus at least one more character, with no '/' or NUL, so it always
// names an entry in the same directory.
bool AsideName(std::string_view name) {
  return name.size() > kAsidePrefix.size() && name.starts_with(kAsidePrefix) &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool ValidTime(const timespec& time) { return time.tv_nsec >= 0 && time.tv_nsec < kNanoseconds; }

// Whether record can stand after earlier: the kind known, its names beneath
// the root, a begin first and nothing after a commit.
bool Fits(const std::vector<JournalRecord>& earlier, const JournalRecord& record) {
  // A begin record must come first, and only first.
  if (earlier.empty() != (record.kind == Kind::kBegin)) return false;
  if (!earlier.empty() && earlier.back().kind == Kind::kCommit) return false;
  if (!ValidTime(record.atime) || !ValidTime(record.mtime)) return false;
  switch (record.kind) {
    case Kind::kBegin:
    case Kind::kCommit: return true;
    // index must name an earlier change; index 0 names the begin and is refused.
    case Kind::kUndone: return record.index < earlier.size() && IsChange(earlier[record.index].kind);
    case Kind::kSetAside: return BeneathRoot(record.path) && AsideName(record.other);
    case Kind::kRenamed: return BeneathRoot(record.path) && BeneathRoot(record.other);
    case Kind::kCreated:
    case Kind::kAttributes:
    case Kind::kTimes:
    case Kind::kMadeDirectory: return BeneathRoot(record.path);
  }
  return false;  // a kind this version does not know
}

// The payload of a whole record at at: its length fits and its CRC matches.
bool RecordAt(std::string_view bytes, size_t at, std::string_view& payload) {
  // Callers pass at no greater than bytes.size(), so the subtraction cannot wrap.
  if (bytes.size() - at < kRecordHeader) return false;
  const uint64_t size = GetNumber(bytes, at, 4);
  // A zero length is never a record: a real payload has at least 50 bytes, and a run of zero bytes
  // reads as length 0.
  if (size == 0 || size > bytes.size() - at - kRecordHeader) return false;
  payload = bytes.substr(at + kRecordHeader, size);
  return Crc32(payload) == GetNumber(bytes, at + 4, 4);
}

// A torn append is the last thing in a journal: a whole record after a bad
// one means the bad one was damaged where it lay.
bool WholeRecordAfter(std::string_view bytes, size_t at) {
  std::string_view payload;
  // Every byte offset is tried, not only the next frame boundary, because the bad record's length
  // cannot be trusted.
  for (size_t next = at + 1; next < bytes.size(); ++next) {
    if (RecordAt(bytes, next, payload)) return true;
  }
  return false;
}

// Used when the magic is missing. The start counts as torn if it is all zeros or a prefix of the
// magic (an empty file counts too) and no whole record follows it. Sixteen zero bytes are torn;
// "#!/bin/sh" is damaged.
bool TornMagic(std::string_view bytes, std::string_view magic) {
  const std::string_view start = bytes.substr(0, magic.size());
  const bool zeros = std::all_of(start.begin(), start.end(), [](char c) { return c == '\0'; });
  return (zeros || magic.starts_with(start)) && !WholeRecordAfter(bytes, 0);
}

}  // namespace

// Each '/'-separated name must be non-empty and neither "." nor "..". So "", "/x", "x/", "a//b"
// and "a/../b" all fail, as does any path holding a NUL.
bool BeneathRoot(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool IsChange(Kind kind) { return kind != Kind::kBegin && kind != Kind::kCommit && kind != Kind::kUndone; }

// Eight bytes a step ("slicing by eight"): a journal keeps tens of
// kilobytes of old bytes in a record, and a byte at a time showed in a run's
// profile. kTables[k][b] is the CRC of byte b followed by k zero bytes.
uint32_t Crc32(std::string_view bytes) {
  // The tables are built at compile time.
  static constexpr auto kTables = [] {
    std::array<std::array<uint32_t, 256>, 8> tables{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t value = i;
      // Bit-by-bit CRC of one byte with the reflected polynomial.
      for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0);
      tables[0][i] = value;
    }
    for (size_t k = 1; k < 8; ++k) {
      // Each further table adds one zero byte: it shifts the previous entry out by 8 bits and
      // folds the dropped byte through table 0.
      for (uint32_t i = 0; i < 256; ++i) tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
    }
    return tables;
  }();
  const auto byte = [&](size_t at) { return uint32_t(uint8_t(bytes[at])); };
  uint32_t crc = 0xFFFFFFFFu;
  size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    // The first four bytes are XORed with the running CRC; the last four bytes enter the lookup
    // without it.
    const uint32_t low = crc ^ (byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24);
    crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][byte(at + 4)] ^ kTables[2][byte(at + 5)] ^ kTables[1][byte(at + 6)] ^
          kTables[0][byte(at + 7)];
  }
  // The 0 to 7 leftover bytes go one at a time; "123456789" takes one 8-byte step and then one
  // byte.
  for (; at < bytes.size(); ++at) crc = kTables[0][(crc ^ byte(at)) & 0xFF] ^ (crc >> 8);
  // With the initial and final inversion, an empty input gives 0.
  return crc ^ 0xFFFFFFFFu;
}

std::string FrameRecord(std::string_view payload) {
  std::string out;
  PutNumber(out, payload.size(), 4);
  PutNumber(out, Crc32(payload), 4);
  out += payload;
  return out;
}

JournalRead SplitJournal(std::string_view bytes, std::string_view magic, std::vector<JournalFrame>& frames,
                         size_t& end, std::string& problem) {
  // Outputs are reset first, so a failed read never leaves frames from an earlier call.
  frames.clear();
  end = 0;
  if (!bytes.starts_with(magic)) {
    if (TornMagic(bytes, magic)) return JournalRead::kTorn;
    problem = "not a run journal";
    return JournalRead::kDamaged;
  }
  // end only moves past a record once that record is whole, so after kTorn it marks where the torn
  // append began.
  end = magic.size();
  while (end < bytes.size()) {
    std::string_view payload;
    if (!RecordAt(bytes, end, payload)) {
      // Nothing whole after the bad frame means a crash cut the last append short.
      if (!WholeRecordAfter(bytes, end)) return JournalRead::kTorn;
      problem = "damaged record at byte " + std::to_string(end);
      return JournalRead::kDamaged;
    }
    // Each payload is a view into bytes and is valid only while the caller's bytes live.
    frames.push_back(JournalFrame{end, payload});
    end += kRecordHeader + payload.size();
  }
  return JournalRead::kWhole;
}

std::string EncodeRecord(const JournalRecord& record) { return FrameRecord(Payload(record)); }

JournalRead DecodeJournal(std::string_view bytes, std::vector<JournalRecord>& records, size_t& end,
                          std::string& problem) {
  records.clear();
  std::vector<JournalFrame> frames;
  const JournalRead read = SplitJournal(bytes, kJournalMagic, frames, end, problem);
  // A torn journal still decodes the whole records before the tear and passes kTorn back.
  if (read == JournalRead::kDamaged) return read;
  for (const JournalFrame& frame : frames) {
    JournalRecord record;
    // Fits sees only the records decoded so far, so order rules such as begin-first and
    // nothing-after-commit are checked as the records are read.
    if (!ParsePayload(frame.payload, record) || !Fits(records, record)) {
      problem = "record at byte " + std::to_string(frame.at) + " cannot be used";
      return JournalRead::kDamaged;
    }
    records.push_back(std::move(record));
  }
  return read;
}

bool ReadJournalFile(int fd, off_t largest, std::string& bytes, std::string& error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // The size limit is checked before the buffer is sized, so a huge file is refused without
  // allocating for it.
  if (!S_ISREG(st.st_mode) || st.st_size > largest) {
    error = S_ISREG(st.st_mode) ? "larger than any run's journal" : "not a file";
    return false;
  }
  bytes.resize(size_t(st.st_size));
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    // An interrupted read is retried at the same offset.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Reading 0 bytes before the size fstat reported means the file shrank during the read.
      error = got < 0 ? std::strerror(errno) : "changed while read";
      return false;
    }
    done += size_t(got);
  }
  return true;
}

}  // namespace hv::machine
