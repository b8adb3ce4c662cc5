// Free disk space: the roots of paths, the platform's space queries (with
// network shares connected for the older one) and the prompts that ask the
// user to make room.
#include "extract/extract.h"
#include "base/owners.h"
#include "base/package_settings.h"
#include "base/texts.h"
#include "cabinet/cabinet_format.h"
#include "codecs/little_endian.h"

#include <winnetwk.h>

#include <cstring>

namespace {

using DiskFreeSpaceExProc = BOOL(WINAPI*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
using UseConnectionProc = DWORD(WINAPI*)(HWND, LPNETRESOURCEA, LPCSTR, LPCSTR, DWORD, LPSTR, LPDWORD, LPDWORD);
using CancelConnectionProc = DWORD(WINAPI*)(LPCSTR, BOOL);

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The next character of an ANSI text, a double-byte character being one.
char* NextCharacter(char* p) { return (IsDBCSLeadByte(BYTE(*p)) && p[1]) ? p + 2 : p + 1; }

// The platform functions of the space queries are looked up where they are
// needed: the extended query and the network library do not exist on every
// system this program serves.
FARPROC NetworkFunction(const char* name) {
    static HMODULE network = LoadLibraryA("MPR.DLL");
    return network ? GetProcAddress(network, name) : nullptr;
}

uint32_t Saturated32(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(value); }

// One of the texts 314, 318 and 324: the language file's when it has one.
void PackageString(int number, char* buffer, int size) {
    buffer[0] = 0;
    LookupTextWithOverride(number, buffer, size);
}

}  // namespace

void DriveRootOf(const char* path, char* out) {
    lstrcpynA(out, path, PathBufferSize);
    char* p = out;
    while (*p && !(IsSeparator(p[0]) && IsSeparator(p[1]))) p = NextCharacter(p);
    if (*p) {
        p += 2;
        while (*p && !IsSeparator(*p)) p = NextCharacter(p);
        if (*p) ++p;
        while (*p && !IsSeparator(*p)) p = NextCharacter(p);
        if (*p) p[1] = 0;
        return;
    }
    for (p = out; *p; p = NextCharacter(p)) {
        if (IsSeparator(*p)) {
            p[1] = 0;
            return;
        }
    }
}

uint32_t SaturatingProduct(uint32_t a, uint32_t b, uint32_t n) {
    uint32_t x = a * b;
    if (x == 0) return 0;
    if (0xFFFFFFFFu / x < n) return 0xFFFFFFFFu;
    return x * n;
}

bool ConnectShare(char* sharePath, char* localName, DWORD size) {
    auto use = reinterpret_cast<UseConnectionProc>(reinterpret_cast<void*>(NetworkFunction("WNetUseConnectionA")));
    if (use == nullptr) return false;
    StripBackslash(sharePath);
    NETRESOURCEA resource = {};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpRemoteName = sharePath;
    DWORD result = 0;
    return use(nullptr, &resource, nullptr, nullptr, CONNECT_REDIRECT, localName, &size, &result) == 0;
}

bool DisconnectShare(const char* localName) {
    auto cancel =
        reinterpret_cast<CancelConnectionProc>(reinterpret_cast<void*>(NetworkFunction("WNetCancelConnectionA")));
    if (cancel == nullptr) return false;
    cancel(localName, TRUE);
    return true;
}

bool QueryDiskSpace(const char* root, uint64_t* freeForCaller, uint64_t* total, uint64_t* totalFree) {
    auto extended = reinterpret_cast<DiskFreeSpaceExProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetDiskFreeSpaceExA")));
    bool share = root[0] == '\\' && root[1] == '\\';
    char sharePath[PathBufferSize] = "";
    char driveRoot[PathBufferSize] = "";
    // A root of neither form (a relative destination) lies on the current
    // drive, which the queries take as no root at all.
    const char* queried = nullptr;
    if (share) {
        // The root of a share may already end with its separator; the
        // queries want exactly one.
        lstrcpynA(sharePath, root, PathBufferSize - 1);
        AppendBackslash(sharePath);
        queried = sharePath;
    } else if (root[0] && root[1] == ':') {
        driveRoot[0] = root[0];
        driveRoot[1] = ':';
        driveRoot[2] = '\\';
        driveRoot[3] = 0;
        queried = driveRoot;
    }
    if (extended) {
        ULARGE_INTEGER available, size, free;
        if (extended(queried, &available, &size, &free)) {
            *freeForCaller = available.QuadPart;
            *total = size.QuadPart;
            *totalFree = free.QuadPart;
            return true;
        }
        if (GetLastError() != ERROR_CALL_NOT_IMPLEMENTED) return false;
    }
    if (share) {
        if (!ConnectShare(sharePath, driveRoot, PathBufferSize)) return false;
        queried = driveRoot;
    }
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    bool ok = GetDiskFreeSpaceA(queried, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters);
    if (ok) {
        *total = SaturatingProduct(sectorsPerCluster, bytesPerSector, totalClusters);
        *totalFree = SaturatingProduct(sectorsPerCluster, bytesPerSector, freeClusters);
        *freeForCaller = *totalFree;
    }
    if (share) DisconnectShare(driveRoot);
    return ok;
}

bool HasRoomFor(const char* root, uint32_t needed) {
    uint64_t available = 0, total = 0, totalFree = 0;
    return QueryDiskSpace(root, &available, &total, &totalFree) && available >= needed;
}

double FormatSize(uint32_t bytes, char* unit) {
    if (bytes < 1024) {
        LoadBuiltinText(MessageUnitBytes, unit, PathBufferSize);
        return double(bytes);
    }
    if (bytes < 1048576) {
        LoadBuiltinText(MessageUnitKB, unit, PathBufferSize);
        return double(bytes) / 1024.0;
    }
    LoadBuiltinText(MessageUnitMB, unit, PathBufferSize);
    return double(bytes) / 1048576.0;
}

bool EnsureFreeSpace(HWND window, const char* path, uint32_t needed) {
    char root[PathBufferSize];
    DriveRootOf(path, root);
    while (!HasRoomFor(root, needed)) {
        char unit[PathBufferSize];
        double value = FormatSize(needed, unit);
        // Room for both texts whole, the two line breaks and the terminator.
        char first[PathBufferSize], second[PathBufferSize], joined[2 * PathBufferSize + 2], text[ScratchTextSize];
        PackageString(MessageDiskSpaceDrive, first, PathBufferSize);
        PackageString(MessageFreeUpRetry, second, PathBufferSize);
        wsprintfA(joined, "%s\n\n%s", first, second);
        const char* strings[] = {root, unit};
        FormatPackageText(text, ScratchTextSize, joined, strings, 2, &value, 1);
        if (MessageBoxA(window, text, gSettings.title, MB_ICONERROR | MB_RETRYCANCEL) == IDCANCEL) return false;
    }
    return true;
}

bool CheckRoomForContents(const char* root, HWND window) {
    uint64_t total = 0;
    int32_t status = 0;
    char path[PathBufferSize];
    for (int n = 1; PiecePath(path, n), PathExists(path, 0); ++n) {
        int32_t size = CabinetUnpackedSize(path, &status);
        if (status == CabinetSizeUnreadable) {
            char format[PathBufferSize], systemRoot[PathBufferSize] = "", text[ScratchTextSize];
            if (GetSystemDirectoryA(systemRoot, PathBufferSize) >= 3) systemRoot[3] = 0;
            PackageString(MessageDiskSpaceDrive2, format, PathBufferSize);
            const char* strings[] = {systemRoot};
            FormatPackageText(text, ScratchTextSize, format, strings, 1, nullptr, 0);
            MessageBoxA(window, text, gSettings.title, MB_ICONERROR);
            return false;
        }
        // A piece that is no cabinet counts nothing here; unpacking refuses it.
        if (size > 0) total += uint32_t(size);
    }
    return EnsureFreeSpace(window, root, Saturated32(total));
}

int32_t CabinetUnpackedSize(const char* path, int32_t* status) {
    *status = CabinetSizeUnreadable;
    KernelHandle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return -1;
    DWORD size = GetFileSize(file.Get(), nullptr);
    KernelHandle mapping(CreateFileMappingA(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    MappedView mapped(mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
    if (!mapped || size == INVALID_FILE_SIZE) return -1;
    const uint8_t* view = static_cast<const uint8_t*>(mapped.Get());
    int64_t result = -1;
    constexpr uint32_t headerEnd = CabinetFieldFileCount + 2, fileEntrySize = cabinetFileEntrySize;
    if (size >= 4 && LoadLe32(view) == cabinetSignature) {
        result = 0;
        if (size >= headerEnd) {
            uint32_t offset = LoadLe32(view + CabinetFieldFilesOffset);
            uint32_t count = LoadLe16(view + CabinetFieldFileCount);
            // Only entries that lie whole inside the file count: the table
            // of a cut cabinet may run past its end.
            for (uint32_t i = 0; i < count && offset <= size && size - offset >= fileEntrySize; ++i) {
                uint32_t name = offset + fileEntrySize;
                const void* end = memchr(view + name, 0, size - name);
                if (end == nullptr) break;
                result += LoadLe32(view + offset);
                offset = uint32_t(static_cast<const uint8_t*>(end) - view) + 1;
            }
        }
        if (result > 0x7FFFFFFF) result = 0x7FFFFFFF;
    }
    *status = 0;
    return int32_t(result);
}
