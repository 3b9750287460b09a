/*
 * Ends a run. In a dry run it lists the run's changes on standard output, and when a report path
 * is set it writes a JSON document there through a temporary file. ReportJson flattens every
 * medium's changes into one list, mapping each side of a change to a nullable size, SHA-256,
 * attribute letters and time, and adds the drives and disks only when collect ran. ReportRun keeps
 * the run's status unless the report cannot be written.
 */
#include "host/run_report.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "host/change_listing.h"
#include "host/exit_status.h"

namespace hv::host {
namespace {

using Json = nlohmann::ordered_json;
using machine::Change;
using machine::PathState;

// Letters come in the fixed order R, H, S, A, and any other bit is dropped: read-only plus archive
// gives "RA", and 0 gives an empty string.
std::string AttributeLetters(uint8_t attributes) {
  std::string letters;
  for (const auto& [bit, letter] : {std::pair{machine::kAttrReadOnly, 'R'}, std::pair{machine::kAttrHidden, 'H'},
                                    std::pair{machine::kAttrSystem, 'S'}, std::pair{machine::kAttrArchive, 'A'}}) {
    if (attributes & bit) letters += letter;
  }
  return letters;
}

// DOS date and time words as ISO 8601 local time, without a zone: DOS keeps none.
std::string StampIso(machine::DosStamp stamp) {
  char text[24];
  // Years since 1980 are in date bits 15-9, the month in 8-5 and the day in 4-0; hours, minutes
  // and halved seconds are in time bits 15-11, 10-5 and 4-0, so low bits of 29 print as 58
  // seconds.
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", 1980u + (stamp.date >> 9),
                (stamp.date >> 5) & 0x0Fu, stamp.date & 0x1Fu, stamp.time >> 11, (stamp.time >> 5) & 0x3Fu,
                (stamp.time & 0x1Fu) * 2);
  return text;
}

std::string DosPathOn(char letter, const machine::DosPath& path) { return std::string(1, letter) + ":" + path.text(); }

// What one side of a change says of the path: null where nothing is.
Json Size(const PathState& state) { return state.exists && !state.directory ? Json(state.bytes.size()) : Json(); }
// A directory has no size or digest, only attributes and a time, so these two are null for it as
// they are for a missing path.
Json Digest(const PathState& state) {
  return state.exists && !state.directory ? Json(Sha256Hex(state.bytes)) : Json();
}
Json Attributes(const PathState& state) { return state.exists ? Json(AttributeLetters(state.attributes)) : Json(); }
Json Time(const PathState& state) { return state.exists ? Json(StampIso(state.stamp)) : Json(); }

// "directory" is true when either side is a directory, so a removed directory still reads as one,
// and "from" and "backup" are null unless the change carries them.
Json ChangeJson(char letter, const Change& change) {
  return Json{
      {"path", DosPathOn(letter, change.path)},
      {"action", std::string(ActionName(change.action))},
      {"directory", change.before.directory || change.after.directory},
      {"from", change.from ? Json(DosPathOn(letter, *change.from)) : Json()},
      {"old_size", Size(change.before)},
      {"new_size", Size(change.after)},
      {"old_sha256", Digest(change.before)},
      {"new_sha256", Digest(change.after)},
      {"attributes", {{"old", Attributes(change.before)}, {"new", Attributes(change.after)}}},
      {"time", {{"old", Time(change.before)}, {"new", Time(change.after)}}},
      {"backup", change.backup ? Json(DosPathOn(letter, *change.backup)) : Json()},
  };
}

std::string AbsolutePath(const std::string& name) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(name, error);
  // On error the name comes back as given; otherwise "." and ".." parts are folded, so a/./b/../c
  // becomes <cwd>/a/c.
  return error ? name : absolute.lexically_normal().string();
}

// A directory, or an image with the partition the options named (null for
// the first FAT partition, or a diskette).
Json MediumJson(const std::string& name) {
  std::string path;
  unsigned partition = 0;
  machine::SplitMediumName(name, path, partition);
  std::error_code error;
  const bool directory = std::filesystem::is_directory(path, error);
  return Json{{"kind", directory ? "directory" : "image"},
              {"path", AbsolutePath(path)},
              {"partition", partition != 0 ? Json(partition) : Json()}};
}

Json MachineJson(const MachineFacts& facts) {
  Json drives = Json::array();
  for (const MachineFacts::Drive& drive : facts.drives) {
    Json media = Json::array();
    for (const std::string& medium : drive.media) media.push_back(MediumJson(medium));
    drives.push_back(Json{{"letter", std::string(1, drive.letter)},
                          {"diskette", drive.letter == 'A' || drive.letter == 'B'},
                          {"network", drive.network},
                          {"write_protected", drive.writeProtected},
                          {"not_ready", drive.notReady},
                          {"media", media},
                          {"in_drive", drive.inDrive}});
  }
  Json disks = Json::array();
  for (const MachineFacts::Disk& disk : facts.disks) {
    char number[8];
    // The number prints as at least two upper-case hex digits and an h, so 0x80 gives "80h".
    std::snprintf(number, sizeof number, "%02Xh", disk.number);
    disks.push_back(Json{{"number", number},
                         {"image", AbsolutePath(disk.image)},
                         {"cylinders", disk.geometry.cylinders},
                         {"heads", disk.geometry.heads},
                         {"sectors", disk.geometry.sectors}});
  }
  return Json{{"drives", drives}, {"disks", disks}};
}

// Writes text to path whole or not at all: a temporary beside it, synced,
// renamed over it. "" or why not.
std::string WriteWhole(const std::string& path, const std::string& text) {
  // Beside path, the rename stays on one filesystem; the process id keeps concurrent runs from
  // sharing a temporary.
  const std::string temporary = path + ".tmp-" + std::to_string(getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += size_t(n);
  }
  // errno is read before close so that close cannot overwrite it, and fsync runs only once every
  // byte was written.
  const int error = done < text.size() || fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) == 0) return "";
  // When the writes and fsync succeeded but rename failed, error is 0 and rename's errno is
  // reported.
  const std::string why = std::strerror(error != 0 ? error : errno);
  ::unlink(temporary.c_str());
  return why;
}

}  // namespace

// Each digest byte becomes two lower-case hex digits, high nibble first, so 0xA5 gives "a5" and
// the result is always 64 characters long.
std::string Sha256Hex(std::string_view bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  std::string hex;
  for (const uint8_t byte : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

std::string ReportJson(const HostOptions& options, const std::vector<std::string>& args, const RunChanges& changes,
                       int status) {
  Json list = Json::array();
  for (const MediumChanges& medium : changes.changes()) {
    for (const Change& change : medium.changes) list.push_back(ChangeJson(medium.letter, change));
  }
  const std::string meaning = ExitMeaning(status);
  // ordered_json keeps the keys in the order written here; "machine" is null when collect never
  // ran.
  const Json report = {
      {"schema", 1},
      {"version", HVPREP_VERSION},
      {"machine", changes.collected() ? MachineJson(changes.machine()) : Json()},
      {"arguments", args},
      {"exit_status", status},
      {"exit_meaning", meaning.empty() ? Json() : Json(meaning)},
      {"dry_run", options.dryRun},
      {"changes", list},
  };
  return report.dump(2) + '\n';
}

int ReportRun(const HostOptions& options, const std::vector<std::string>& args, const RunChanges& changes,
              int status) {
  // Flushing first puts everything the program already wrote ahead of the listing.
  std::fflush(stdout);
  if (options.dryRun && changes.collected()) {
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    // The listing is set off by one newline on a terminal and by two otherwise, and it is shown
    // only once collect has run.
    const std::string listing = (terminal ? "\n" : "\n\n") + ListChanges(changes.changes(), status, terminal);
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    std::fflush(stdout);
  }
  if (!options.report) return status;
  const std::string why = WriteWhole(*options.report, ReportJson(options, args, changes, status));
  if (why.empty()) return status;
  std::fprintf(stderr, "hvprep: cannot write the report %s: %s (the run ended with exit status %d)\n",
               options.report->c_str(), why.c_str(), status);
  // From here on, the run's own status survives only in the message above.
  return kExitNoReport;
}

}  // namespace hv::host
