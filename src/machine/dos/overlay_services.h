// DOS services for programs that bring code of their own into memory: the
// vector table (25h, 35h) and Load Overlay (4Bh, 03h).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "dosapi/pc.h"
#include "machine/dos/dos_error.h"
#include "machine/memory.h"

namespace hv::machine {

class Dos;

// Copies a Load Overlay image to loadSegment:0. An MZ file gives its load
// module, and each word its relocation table lists gets relocationFactor
// added; any other file is copied as it is. blockBytes is the room from
// loadSegment to the end of its memory block: an image that does not fit is
// refused with kInsufficientMemory and nothing is written, and so is a
// relocation outside the block (kInvalidFormat), as is a header that
// contradicts the file.
DosError LoadOverlayImage(std::span<const uint8_t> file, Memory& memory, uint16_t loadSegment,
                          uint16_t relocationFactor, uint32_t blockBytes);

// How Load Overlay reads a file: the whole file named by the DOS path at
// path (DS:DX), or the error DOS gives for it.
using OverlayFileReader = std::function<DosError(FarPtr path, std::vector<uint8_t>& bytes)>;

// INT 21h 25h (set vector) and 35h (get vector).
void InstallVectorServices(Dos& dos);
// INT 21h 4Bh, subfunction 03h, into an allocated block of dos's arena;
// other subfunctions are refused with error 1.
void InstallLoadOverlay(Dos& dos, OverlayFileReader readFile);

}  // namespace hv::machine
