// Clean-up at the end of every run: nothing of the program stays in the
// temporary folder.
#include "startup/cleanup.h"
#include "base/owners.h"

#include "startup/extension.h"
#include "base/package_settings.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD WininitSectionSize = 31999;
constexpr int CleanUpWaitSeconds = 7;

void DeleteLanguageFile() {
    if (gSettings.languageFilePath && gSettings.languageFilePath[0]) DeleteFileA(gSettings.languageFilePath);
}

bool IsDotEntry(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Files unpacked into the temporary folder keep the read-only attribute of
// the cabinet; they are the program's own and go all the same.
bool DeleteOwnFile(const char* path) {
    if (DeleteFileA(path)) return true;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return false;
    SetFileAttributesA(path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return DeleteFileA(path) != 0;
}

bool JoinPath(char* out, const char* folder, const char* name, const char* tail) {
    size_t a = strlen(folder), b = strlen(name), c = strlen(tail);
    if (a + b + c >= size_t(PathBufferSize)) return false;
    memcpy(out, folder, a);
    memcpy(out + a, name, b);
    memcpy(out + a + b, tail, c + 1);
    return true;
}

}  // namespace

bool HasTempPrefix(const char* path) {
    for (const char* p = path; *p; p = CharNextA(p))
        if (p[0] == 'k' && p[1] == 'v' && p[2] == 'l') return true;
    return false;
}

int DeleteAtRestart(const char* path) {
    if (MoveFileExA(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return 0;
    // Systems without delayed deletion read the "rename" section of
    // wininit.ini at their next start; earlier entries must stay.
    char* section = static_cast<char*>(calloc(WininitSectionSize + 1, 1));
    if (section == nullptr) return 0;
    DWORD used = GetPrivateProfileSectionA("rename", section, WininitSectionSize, "wininit.ini");
    char shortPath[PathBufferSize];
    DWORD length = GetShortPathNameA(path, shortPath, PathBufferSize);
    if (length == 0 || length >= DWORD(PathBufferSize)) lstrcpynA(shortPath, path, PathBufferSize);
    if (used == 0) {
        WritePrivateProfileStringA("rename", "NUL", shortPath, "wininit.ini");
    } else if (used + 4 + strlen(shortPath) + 2 <= WininitSectionSize) {
        // Behind the last entry's terminator; the zeroed rest ends the section.
        wsprintfA(section + used, "NUL=%s", shortPath);
        WritePrivateProfileSectionA("rename", section, "wininit.ini");
    }
    free(section);
    return 0;
}

int RemoveTempFolder(const char* folder) {
    if (!HasTempPrefix(folder)) return 1;
    DeleteLanguageFile();
    int failed = 0;
    char pattern[PathBufferSize];
    if (JoinPath(pattern, folder, "*.*", "")) {
        WIN32_FIND_DATAA entry;
        // Closed at the end of this block, before the folder is removed.
        FindHandle search(FindFirstFileA(pattern, &entry));
        if (search) {
            do {
                char path[PathBufferSize];
                bool isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                if (IsDotEntry(entry.cFileName) || !JoinPath(path, folder, entry.cFileName, isFolder ? "\\" : ""))
                    continue;
                if (isFolder) {
                    failed += RemoveTempFolder(path);
                } else if (!DeleteOwnFile(path)) {
                    ++failed;
                    if (gRun.sessionEnding) DeleteAtRestart(path);
                }
            } while (FindNextFileA(search.Get(), &entry));
        }
    }
    char self[PathBufferSize];
    lstrcpynA(self, folder, PathBufferSize);
    StripBackslash(self);
    if (!RemoveDirectoryA(self) && gRun.sessionEnding) DeleteAtRestart(self);
    return failed;
}

int CleanUp() {
    // A session-end notice during the wait below runs the clean-up again,
    // inside this one; the outer run finishes the work.
    static bool running = false;
    if (running) return 0;
    running = true;
    if (gRun.richEditLibrary) {
        FreeLibrary(gRun.richEditLibrary);
        gRun.richEditLibrary = nullptr;
    }
    if (gRun.piecesFolder && gRun.piecesFolder[0]) {
        // A command started from the unpacked files may have handed over to
        // another process, or opened a document through the shell, that
        // still reads them for a moment. Without such a command nothing can
        // hold them, and the folder goes at once.
        if (gRun.commandFromTemp) PumpMessages(CleanUpWaitSeconds);
        RemoveTempFolder(gRun.piecesFolder);
        gRun.piecesFolder[0] = 0;
    }
    DeleteLanguageFile();
    UnloadExtension();
    FreePackageSettings();
    // The typed password does not stay in freed memory.
    if (gRun.passwordBuffer) SecureZeroMemory(gRun.passwordBuffer, PasswordBufferSize);
    char** buffers[] = {&gRun.scratchText, &gRun.passwordBuffer, &gRun.piecesFolder, &gRun.extractFolder,
                        &gRun.extractRoot};
    for (char** buffer : buffers) FreeText(*buffer);
    running = false;
    return 0;
}
