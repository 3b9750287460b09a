// Text files as the program reads and writes CONFIG.SYS and the precedence
// list: CR LF on disk, LF in memory, Ctrl-Z ends the text. Built on the file
// handle services, so an ignored critical error is a failure and never a
// success.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hv {

struct TextFile;

// Opens an existing file for reading, or creates a new one for writing. A
// create never empties a file that is there (one the directory search did
// not see, say a hidden one): it fails instead.
TextFile* TextOpenRead(const char* path);
TextFile* TextCreate(const char* path);
// Reads one line of at most max bytes into line (up to and including a line
// feed; a CR directly before the LF dropped), terminated with NUL. Returns the
// number of bytes stored, 0 when nothing was read (end or failure). Lines are
// bytes: a NUL read from the file is data and counted.
size_t TextReadLine(TextFile* file, char* line, size_t max);
// Set only when a read ran into the end of the text (or a Ctrl-Z).
bool TextAtEnd(const TextFile* file);
bool TextFailed(const TextFile* file);
// Writes bytes, each LF stored as CR LF. False on failure.
bool TextWrite(TextFile* file, const char* data, size_t size);
bool TextWriteString(TextFile* file, const char* text);
// Closes; a failed close (of a written file) is a failed write. Null is fine.
bool TextClose(TextFile* file);

// Directory search for ordinary files (not hidden, system, directories).
bool FindOrdinaryFile(const char* path, uint32_t* size);
// The DOS version, major * 256 + minor.
uint16_t DosVersion();
// Frees every text file and forgets where its buffer was placed.
void ResetTextFiles();

}  // namespace hv
