/*
 * Mounts a memory medium as drive C:, makes C: current, and resets file handles.
 */
#include "support/program_drive.h"

#include "doslib/file_handles.h"

namespace hv::test {

ProgramDrive::ProgramDrive() : medium_(MountMemoryDrive(dos(), 'C')) {
  dos().setCurrentDrive('C');
  ResetFileHandles();
}

}  // namespace hv::test
