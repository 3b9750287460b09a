// The diskette dialogue of a run on a machine that may have one diskette
// drive: which kind of drive the target is, and the prompts for the DOS boot
// diskette and the product diskette.
#pragma once

namespace hv {

// 1 go on, -1 Esc.
int PromptProductDiskette();
int PromptBootDiskette();
bool TargetIsFloppy();
// The target is the diskette drive the program itself runs from.
bool TargetIsProgramDiskette();

}  // namespace hv
