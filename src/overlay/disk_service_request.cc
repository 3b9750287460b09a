/*
 * Fills AH with the service function, DL with the drive and ES:BX with the record, then issues INT
 * 13h.
 */
#include "overlay/disk_service_request.h"

#include "dosapi/dos.h"

namespace hv {

Regs SendDiskServiceRequest(FarPtr record, uint8_t drive) {
  Regs regs;
  regs.ax = uint16_t(kDiskServiceFunction << 8);
  regs.setDl(drive);
  regs.es = record.seg;
  regs.bx = record.off;
  int86x(0x13, regs);
  return regs;
}

}  // namespace hv
