// The fault sweep's drives on FAT disk images: a scenario's drive
// directories become volumes that mkfs.fat makes and mcopy fills, and what a
// run leaves is judged with tools that are not ours: mcopy reads the files
// back, fsck.fat judges each volume, and every byte of an image outside its
// volume is compared with what was planted.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/fault_sweep.h"

namespace hv::test {

// The scenario with its drives on images: "c" on a partition of a hard-disk
// image between two others, every other drive directory on a diskette
// image; its --drive options name them.
SweepScenario OnImages(SweepScenario scenario);

// Puts the scenario's files on its images under root (images made once for
// each tree, then copied), the files outside the drives on the host.
void PlantImages(const SweepScenario& scenario, const FileTree& files, const std::filesystem::path& root);
// The files of the image drives under their directories' names, beside the
// host files of root other than the images and their journals.
FileTree ReadImages(const SweepScenario& scenario, const std::filesystem::path& root);
// Each host file's path and bytes, for a comparison byte for byte (an
// image written back keeps its bytes, not its time stamps).
std::string DescribeImages(const std::filesystem::path& root);
// Host options that map every volume of the scenario as a drive.
std::vector<std::string> EveryImageDrive(const SweepScenario& scenario);

// What fsck.fat -n may find in a volume.
enum class Findings {
  kNone,
  kLostClusters,
  // What a run that died mid-way may leave without a journal: lost
  // clusters, the dirty flag, FAT copies that differ only there.
  kInterrupted,
};
// "" when every image is as planted outside its volume and fsck.fat finds
// nothing in a volume beyond what allowed lets pass; else what is wrong.
std::string CheckImages(const SweepScenario& scenario, const std::filesystem::path& root, Findings allowed);
// fsck.fat -a on every volume, as its user does when the dirty flag says so.
void RepairImages(const SweepScenario& scenario, const std::filesystem::path& root);

}  // namespace hv::test
