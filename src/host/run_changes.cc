/*
 * Wraps each filesystem the virtual PC maps in a ChangeRecorder, over a CopyOnWrite in a preview,
 * and keeps a non-owning pointer to each recorder. collect then copies those recorders' changes,
 * and the machine's drives and disks, into plain values that outlive the machine.
 */
#include "host/run_changes.h"

#include "machine/fs/copy_on_write.h"

namespace hv::host {

machine::MediumLayer RunChanges::layer() {
  if (!recorded_) return {};
  return [this](char letter, const std::string& medium, std::unique_ptr<machine::FileSystem> mapped) {
    if (preview_) mapped = std::make_unique<machine::CopyOnWrite>(std::move(mapped));
    auto recorder = std::make_unique<machine::ChangeRecorder>(std::move(mapped));
    // The recorder itself belongs to whoever receives the returned pointer, so this raw pointer is
    // good only until the machine drops its drives, and collect must run before then.
    recorders_.push_back(Recorder{letter, medium, recorder.get()});
    return std::unique_ptr<machine::FileSystem>(std::move(recorder));
  };
}

void RunChanges::collect(VirtualPc& pc) {
  machine_ = MachineFacts{};
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const machine::Drive* drive = pc.dos().drive(letter);
    if (drive == nullptr) continue;
    MachineFacts::Drive& facts = machine_.drives.emplace_back();
    facts.letter = letter;
    facts.network = drive->remote();
    facts.notReady = drive->notReady;
    facts.writeProtected = drive->writeProtected;
    for (size_t i = 0; i < drive->mediumCount(); ++i) facts.media.push_back(drive->mediumName(i));
    facts.inDrive = drive->mediumIndex();
  }
  for (const auto& [number, image] : pc.diskImages()) {
    machine_.disks.push_back(MachineFacts::Disk{number, image, *pc.disks().geometry(number)});
  }
  changes_.clear();
  for (const Recorder& recorded : recorders_) {
    std::vector<machine::Change> changes = recorded.recorder->changes();
    // A medium the run left untouched gets no entry at all.
    if (!changes.empty()) changes_.push_back(MediumChanges{recorded.letter, recorded.medium, std::move(changes)});
  }
  recorders_.clear();  // the drives go with the machine
  collected_ = true;
}

}  // namespace hv::host
