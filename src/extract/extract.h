// The extraction driver: copies the cabinet pieces out of the program's file
// into the "kvlo" temporary folder, checks and deciphers them, and unpacks
// them into the destination.
#pragma once

#include "startup/run_state.h"

// progressPage: the progress page's window, or null in a silent run. Returns
// 0 on success, a message number, or -10 (declined at a disk-space prompt);
// also stores the result in gRun.lastResult.
MessageId ExtractPackage(HWND progressPage);
