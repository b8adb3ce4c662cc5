// Placeholder clean-up until the full one is built: it removes what start-up
// leaves (the language file, the extension library) and frees the run's
// memory, but not yet the pieces folder.
#include "startup/cleanup.h"

#include "startup/extension.h"
#include "startup/package_settings.h"

int CleanUp() {
    if (gRun.richEditLibrary) {
        FreeLibrary(gRun.richEditLibrary);
        gRun.richEditLibrary = nullptr;
    }
    if (gSettings.languageFilePath && gSettings.languageFilePath[0]) DeleteFileA(gSettings.languageFilePath);
    UnloadExtension();
    FreePackageSettings();
    char** buffers[] = {&gRun.scratchText, &gRun.passwordBuffer, &gRun.piecesFolder, &gRun.extractFolder,
                        &gRun.extractRoot};
    for (char** buffer : buffers) FreeText(*buffer);
    return 0;
}

int RemoveTempFolder(const char*) { return 0; }

bool HasTempPrefix(const char*) { return false; }

int DeleteAtRestart(const char*) { return 0; }
