// Placeholder until the extraction driver is built: nothing is extracted.
#include "extract/extract.h"

MessageId ExtractPackage(HWND) {
    gRun.lastResult = 0;
    return 0;
}
