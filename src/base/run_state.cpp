// The run-wide records.
#include "base/package_settings.h"
#include "base/run_state.h"

#include <cstring>

RunState gRun;
SystemFolders gSystemFolders;
PackageSettings gSettings;

// The range check keeps the index inside the seven-entry table: 0 and 7 give null, and entry 0 is
// never read.
const char* SystemFolder(int number) {
    if (number < FolderProgramFiles || number > FolderTemp) return nullptr;
    return gSystemFolders.entries[number];
}

// Each of the twelve owned texts goes through FreeText, and then the whole record is zeroed, so
// flags and numbers reset as well. A text field left out of this list is not freed before the
// memset clears its pointer.
void FreePackageSettings() {
    char** texts[] = {
        &gSettings.startPrompt,       &gSettings.licenseText,          &gSettings.title,
        &gSettings.runCommand,        &gSettings.runArguments,         &gSettings.targetFolder,
        &gSettings.passwordCheckText, &gSettings.folderPathsMarker,    &gSettings.extensionLibraryPath,
        &gSettings.languageFilePath,  &gSettings.welcomeText,          &gSettings.extraArguments,
    };
    for (char** text : texts) FreeText(*text);
    memset(&gSettings, 0, sizeof gSettings);
}
