// Everything one configuration run knows: the options, the target's path
// texts, the tables that pass from stage to stage, and the exit status.
// One program-wide record, filled stage by stage, never copied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dosapi/pc.h"
#include "overlay/overlay_loader.h"

namespace hv {

// One entry of PrecedenceList, DeviceTable or RequiredDrivers. Does not own
// its texts.
struct LineRef {
  const char* pathText = nullptr;  // a directory text from a CONFIG.SYS line, or null
  const char* text = nullptr;      // the entry's subject; never null once filled
  int16_t lineKey = 0;             // a line number, a negated one (remark it out), or 0
};

struct DriverFileStamp {
  const char* name;
  uint16_t time = 0;  // DOS time and date words of the copy in rootPath;
  uint16_t date = 0;  // 0 and 0: no copy
};

struct RunOptions {
  char targetDrive = 'C';
  bool unconditional = false;      // /U
  bool quiet = false;              // /Q
  bool removeDrivers = false;      // /R
  bool allowFloppyRemove = false;  // /F
  bool skipOverlay = false;        // /X
};

constexpr int kPrecedenceCapacity = 30;
constexpr int kDeviceCapacity = 30;
constexpr int kRequiredCapacity = 3;
constexpr int kRootPathSize = 132;
constexpr int kMessageBufferSize = 256;
constexpr int kProgramDirSize = 132;

extern const char kDriverFileName[];  // "HVDRVR.BIN"; the overlay's is kOverlayFileName
extern const char kListFileName[];    // "HVPREP.QTX"
// 78 blanks: after a "\r" it wipes the screen line.
extern const char kBlankLine[];
extern const char kInsufficientMemory[];  // "\nInsufficient memory to continue\n"

struct RunState {
  RunOptions options;
  char configPath[14] = "C:\\CONFIG.SYS";
  char backupPath[14] = "C:\\CONFIG.BAK";
  char rootPath[kRootPathSize] = "C:\\";
  char programDir[kProgramDirSize] = "";
  char messageBuffer[kMessageBufferSize] = "";
  FarPtr sectorBuffer;

  int16_t driverNeeded = -1;   // cached decisions: -1 not decided yet
  int16_t overlayNeeded = -1;

  LineRef requiredDrivers[kRequiredCapacity];
  uint16_t requiredCount = 0;
  LineRef precedenceList[kPrecedenceCapacity];
  uint16_t precedenceCount = 0;
  char* listText = nullptr;  // holds the names of precedenceList
  LineRef deviceTable[kDeviceCapacity];
  uint16_t deviceCount = 0;
  char* configText = nullptr;  // holds the texts of deviceTable

  // The scan found CONFIG.SYS: the writer modifies it only then, so that a
  // file the scan could not see is never rewritten from an empty plan.
  uint16_t configSeen = 0;
  uint16_t menuBlockSeen = 0;  // number of the first [MENU] line, or 0
  uint16_t buffersSeen = 0;
  uint16_t filesSeen = 0;

  DriverFileStamp driverFileInfo[2] = {{kOverlayFileName}, {kDriverFileName}};

  uint8_t exitStatus = 0;
};

// The one RunState of the program.
RunState& State();
// Puts RunState back to its state at program start (releasing its text blocks).
void ResetRunState();

// Table lookups; none changes a table.
DriverFileStamp* FindByName(DriverFileStamp* table, uint16_t count, const char* name);
LineRef* FindNextContaining(LineRef* table, uint16_t& cursor, uint16_t count, const char* needle);
LineRef* FindFirstContaining(LineRef* table, uint16_t count, const char* needle);
LineRef* FindByKey(LineRef* table, uint16_t count, int16_t key);

// The unused part of a text block (listText, configText): the readers keep
// their texts there one after another. A block is sized from the file as the
// directory search saw it, and a file saved again since can hold more.
struct TextSpace {
  char* next;
  char* end;
};
// Copies length bytes and a terminator to the space and moves past them;
// null, with nothing stored, when they do not fit.
char* KeepText(TextSpace& space, const char* from, size_t length);

// White space of list and CONFIG.SYS lines: space, tab, LF, VT, FF and CR only.
bool IsWhiteSpace(char c);

}  // namespace hv
