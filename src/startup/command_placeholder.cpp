// Placeholder until the package command is built: nothing is started.
#include "startup/command.h"

MessageId RunPackageCommand() { return 0; }

bool IsProgramFile(const char*) { return false; }

INT_PTR CALLBACK SessionWatcher(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
