// The package's extension library: loading, binding and the start and end
// calls. The per-file call belongs to the extraction client.
#include "startup/extension.h"

#include "startup/package_open.h"
#include "base/texts.h"

#include <cstring>

namespace {

template <typename Proc>
bool Bind(const char* name, Proc& entry) {
    // GetProcAddress hands back a generic pointer; the export's real type is
    // the contract of the extension interface.
    entry = reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(gSettings.extensionLibrary, name)));
    return entry != nullptr;
}

void ForgetEntries() {
    gSettings.packageStartup = nullptr;
    gSettings.unpackFile = nullptr;
    gSettings.packageShutdown = nullptr;
}

}  // namespace

int LoadExtensionLibrary(const uint8_t* item, uint32_t length) {
    // A second record 14 replaces the first library; its bound entry points
    // would dangle, and it has not been started, so it is freed quietly.
    if (gSettings.extensionLibrary) {
        FreeLibrary(gSettings.extensionLibrary);
        gSettings.extensionLibrary = nullptr;
        ForgetEntries();
    }
    if (gSettings.extensionLibraryPath == nullptr) {
        const char* temp = SystemFolder(FolderTemp);
        if (temp == nullptr) return 1;
        char path[PathBufferSize];
        if (lstrlenA(temp) + 9 >= PathBufferSize) return 1;
        lstrcpyA(path, temp);
        lstrcatA(path, "\\ext.dll");
        gSettings.extensionLibraryPath = CopyText(path, strlen(path));
        if (gSettings.extensionLibraryPath == nullptr) return 1;
    }
    if (ExpandItemToFile(gSettings.extensionLibraryPath, item, length) > 0)
        gSettings.extensionLibrary = LoadLibraryA(gSettings.extensionLibraryPath);
    if (gSettings.extensionLibrary == nullptr) {
        // Clean-up only removes a library that is loaded; a file that could
        // not be loaded must not stay in the temporary folder.
        DeleteFileA(gSettings.extensionLibraryPath);
        return 1;
    }
    return 0;
}

MessageId BindExtensionEntries(uint8_t entryBits) {
    // A later record replaces what an earlier one bound.
    ForgetEntries();
    if (gSettings.extensionLibrary == nullptr) return MessageExtensionInit;
    if ((entryBits & EntryPackageStartup) && !Bind("PackageStartup", gSettings.packageStartup))
        return MessageExtensionInit;
    if ((entryBits & EntryUnpackFile) && !Bind("UnpackFile", gSettings.unpackFile))
        return MessageExtensionInit;
    if ((entryBits & EntryPackageShutdown) && !Bind("PackageShutdown", gSettings.packageShutdown))
        return MessageExtensionInit;
    return 0;
}

MessageId CallPackageStartup() {
    if (gSettings.packageStartup && gSettings.packageStartup() != 0) return ResultExtensionVeto;
    return 0;
}

int UnloadExtension() {
    if (gSettings.extensionLibrary == nullptr) return 0;
    if (gSettings.packageShutdown) gSettings.packageShutdown();
    FreeLibrary(gSettings.extensionLibrary);
    gSettings.extensionLibrary = nullptr;
    ForgetEntries();
    if (gSettings.extensionLibraryPath) DeleteFileA(gSettings.extensionLibraryPath);
    return 0;
}
