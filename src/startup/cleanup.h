// Clean-up at the end of every run: the pieces folder, the language file, the
// extension library and the run's memory.
#pragma once

#include "base/run_state.h"

// Safe to call more than once; always 0.
int CleanUp();
// Removes a "kvl" temporary folder (path ending with '\') and its contents:
// the count of files that could not be deleted.
int RemoveTempFolder(const char* folder);
bool HasTempPrefix(const char* path);
int DeleteAtRestart(const char* path);
