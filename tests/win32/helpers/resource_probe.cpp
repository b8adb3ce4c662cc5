// Reads a program's icon, version information and manifest the way Windows
// and Explorer do, for the end-to-end tests of `karvello build`.
//
//   resource_probe PROGRAM
//
// Output, one line each, tab-separated:
//   fixed <file version> <product version>     from VS_FIXEDFILEINFO
//   string <name> <value>                       from \StringFileInfo\040904B0
//   icons <count>                               ExtractIconEx's count of icon groups
//   image <width> <height> <bits>               each image of the first group, loaded at its size
//   manifest <execution level>                  resource type 24, number 1
//   dpiaware <value>                            the manifest's dpiAware setting, as the
//                                               activation context made from it reads it
//   error <text>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Asks for the block size first, then reads the whole block into a buffer of that size, so both
// the fixed-info query and the string queries below read from that one copy.
void PrintVersion(const char* path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0) {
        std::printf("error\tno version information (%lu)\n", GetLastError());
        return;
    }
    std::vector<char> data(size);
    if (!GetFileVersionInfoA(path, 0, size, data.data())) {
        std::printf("error\tGetFileVersionInfoA failed\n");
        return;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root path "\\" gives VS_FIXEDFILEINFO, whose 32-bit words each hold two 16-bit parts,
    // high part first: dwFileVersionMS 0x00010002 with dwFileVersionLS 0x00030004 prints 1.2.3.4.
    if (VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && fixed)
        std::printf("fixed\t%u.%u.%u.%u\t%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                    HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS),
                    LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                    LOWORD(fixed->dwProductVersionLS));
    // A name missing from the string table prints no line, so tests see only the strings the
    // program actually carries.
    for (const char* name : {"CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
                             "OriginalFilename", "ProductName", "ProductVersion"}) {
        const std::string query = std::string("\\StringFileInfo\\040904B0\\") + name;
        char* value = nullptr;
        if (VerQueryValueA(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) && value)
            std::printf("string\t%s\t%s\n", name, value);
    }
}

// Name of the first icon group. FirstName writes it during the enumeration in PrintIcons, and
// PrintIcons then uses it for both FindResourceA and LoadImageA.
char first[256];

// Numeric IDs are written as "#N", a string form that the resource functions accept for an integer
// ID. Returning FALSE stops the enumeration after the first group.
BOOL CALLBACK FirstName(HMODULE, LPCSTR, LPSTR name, LONG_PTR) {
    if (IS_INTRESOURCE(name))
        std::snprintf(first, sizeof first, "#%u", unsigned(reinterpret_cast<ULONG_PTR>(name)));
    else
        std::snprintf(first, sizeof first, "%s", name);
    return FALSE;
}

void PrintIcons(const char* path) {
    // Index -1 with null arrays asks for the number of icons in the file rather than extracting
    // any.
    std::printf("icons\t%u\n", ExtractIconExA(path, -1, nullptr, nullptr, 0));
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
        std::printf("error\tcannot load the program as data\n");
        return;
    }
    // The first group, as Explorer takes it.
    first[0] = 0;
    EnumResourceNamesA(module, RT_GROUP_ICON, FirstName, 0);
    HRSRC found = FindResourceA(module, first, RT_GROUP_ICON);
    const BYTE* group = found ? static_cast<const BYTE*>(LockResource(LoadResource(module, found))) : nullptr;
    if (!group) {
        std::printf("error\tno icon group\n");
        return;
    }
    // The group resource has a 6-byte header with the entry count in bytes 4-5, little-endian,
    // followed by 14-byte entries; for example, entry i=2 starts at byte 6+28=34.
    const unsigned count = group[4] | group[5] << 8;
    for (unsigned i = 0; i < count; ++i) {
        const BYTE* e = group + 6 + 14 * i;
        // A width or height byte of 0 stands for 256 pixels.
        const int width = e[0] ? e[0] : 256, height = e[1] ? e[1] : 256;
        // Loading at the entry's own size makes the system choose that image out of the group.
        HICON icon = static_cast<HICON>(LoadImageA(module, first, IMAGE_ICON, width, height, 0));
        ICONINFO info{};
        BITMAP bitmap{};
        if (!icon || !GetIconInfo(icon, &info) ||
            !GetObjectA(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap)) {
            std::printf("error\timage %u (%dx%d) does not load\n", i + 1, width, height);
            continue;
        }
        // The bit count comes from bytes 6-7 of the group entry, not from the loaded bitmap.
        std::printf("image\t%ld\t%ld\t%u\n", bitmap.bmWidth, info.hbmColor ? bitmap.bmHeight : bitmap.bmHeight / 2,
                    unsigned(e[6] | e[7] << 8));
        // GetIconInfo creates bitmaps that the caller must delete.
        if (info.hbmColor) DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
    FreeLibrary(module);
}

void PrintManifest(const char* path) {
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC found = module ? FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24)) : nullptr;
    if (!found) {
        std::printf("error\tno manifest\n");
        return;
    }
    const char* text = static_cast<const char*>(LockResource(LoadResource(module, found)));
    // The resource has no terminator, so its length is taken from SizeofResource.
    const std::string manifest(text, SizeofResource(module, found));
    // This is a plain text match: it finds the level only when it is written exactly this way,
    // with a double quote straight after the equals sign.
    const size_t at = manifest.find("requestedExecutionLevel level=\"");
    if (at == std::string::npos) {
        std::printf("error\tthe manifest names no execution level\n");
    } else {
        const size_t start = at + std::strlen("requestedExecutionLevel level=\"");
        // Takes the text up to the next double quote; if there is none, find returns npos and
        // substr takes the rest of the manifest.
        std::printf("manifest\t%s\n", manifest.substr(start, manifest.find('"', start) - start).c_str());
    }
    FreeLibrary(module);
}

// What the system makes of the manifest's DPI awareness: the setting read
// back from an activation context built from the program's manifest.
void PrintDpiAwareness(const char* path) {
    ACTCTXA request = {};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = path;
    request.lpResourceName = MAKEINTRESOURCEA(1);
    // Builds the context from manifest resource 1 inside the program itself.
    HANDLE context = CreateActCtxA(&request);
    using Query = BOOL(WINAPI*)(DWORD, HANDLE, PCWSTR, PCWSTR, PWSTR, SIZE_T, SIZE_T*);
    // The function is looked up at run time; if kernel32 lacks it, query is null and the error
    // line is printed instead.
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "QueryActCtxSettingsW")));
    WCHAR value[64] = {};
    SIZE_T written = 0;
    if (context == INVALID_HANDLE_VALUE || !query ||
        !query(0, context, L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware", value, 64, &written)) {
        std::printf("error	no dpiAware setting (%lu)\n", GetLastError());
    } else {
        char text[64];
        // Converts the wide setting to UTF-8 so the output stays narrow text.
        WideCharToMultiByte(CP_UTF8, 0, value, -1, text, sizeof text, nullptr, nullptr);
        std::printf("dpiaware\t%s\n", text);
    }
    if (context != INVALID_HANDLE_VALUE) ReleaseActCtx(context);
}

}  // namespace

// Each probe prints its own lines or error lines. The exit code is 2 only for wrong usage and
// otherwise 0, even when probes report errors.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: resource_probe PROGRAM\n");
        return 2;
    }
    PrintVersion(argv[1]);
    PrintIcons(argv[1]);
    PrintManifest(argv[1]);
    PrintDpiAwareness(argv[1]);
    return 0;
}
