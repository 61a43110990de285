// Interim bodies: the discrete I/O channels are not built yet.
#include "Tavik-Disc-Io.h"

void tavDiscIoReportInit() {}
void tavDiscIoReportProcess(uint32_t) {}
