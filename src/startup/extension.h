// The extension library a package may carry (record 14): written to
// <temp>\ext.dll, loaded during start-up, bound by record 152, called at the
// start of the main flow, per extracted file and at clean-up.
#pragma once

#include "base/run_state.h"

#include <cstdint>

// Record 14: expands the item to gSettings.extensionLibraryPath and loads it.
// 0 when a library is loaded, else 1.
int LoadExtensionLibrary(const uint8_t* item, uint32_t length);
// Record 152: binds the exports named by the EntryPackageStartup... bits, in
// bit order; 48 with no library or at the first missing export, else 0.
MessageId BindExtensionEntries(uint8_t entryBits);
// The start of the main flow: -1 when a bound PackageStartup answers non-zero
// (the run ends without a message), else 0.
MessageId CallPackageStartup();
// Calls a bound PackageShutdown, frees the library and deletes its file; does
// nothing without a loaded library. Always 0.
int UnloadExtension();
