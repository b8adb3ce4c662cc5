// Windows-side tests of the extraction: roots and sizes of the disk-space
// checks, target paths (and the names refused for leaving the destination),
// the bounded walk over a cabinet's file table, text formatting, the package
// command's file test, the temporary-folder removal, and ExtractPackage on a
// password-protected piece.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "extract/file_calls.h"
#include "hostile_names.h"
#include "package/stored_name.h"
#include "package/package_check.h"
#include "startup/cleanup.h"
#include "startup/command.h"
#include "startup/main_flow.h"
#include "base/package_settings.h"
#include "base/texts.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string TempFolder() {
    char path[MAX_PATH];
    GetTempPathA(MAX_PATH, path);
    StripBackslash(path);
    return path;
}

// A fresh folder of this test run inside the temporary folder, ending with '\'.
std::string ScratchFolder(const std::string& name) {
    std::string folder = TempFolder() + "\\xtest" + std::to_string(GetCurrentProcessId()) + "_" + name;
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder + "\\";
}

Bytes ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteWholeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string TestData(const std::string& name) {
    std::string path = "Z:" KV_TESTDATA_DIR "/" + name;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

void EnsureRunBuffers() {
    if (gRun.scratchText) return;
    gRun.scratchText = static_cast<char*>(calloc(ScratchTextSize, 1));
    gRun.passwordBuffer = static_cast<char*>(calloc(PasswordBufferSize, 1));
    gRun.piecesFolder = static_cast<char*>(calloc(PathBufferSize, 1));
    gRun.extractFolder = static_cast<char*>(calloc(PathBufferSize, 1));
    gRun.extractRoot = static_cast<char*>(calloc(PathBufferSize, 1));
    FindSystemFolders();
}

// The names in a folder (ending with '\\'), without "." and "..".
std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = entry.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return names;
}

// Deletes a scratch tree (test clean-up; read-only files included).
void RemoveTree(const std::string& folder) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = entry.cFileName;
            if (name == "." || name == "..") continue;
            std::string path = folder + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path + "\\");
            } else {
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(path.c_str());
            }
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    RemoveDirectoryA(folder.substr(0, folder.size() - 1).c_str());
}

// ----------------------------------------------------------------------------
// Disk space

TEST(DiskSpace, DriveRootOf) {
    struct Case {
        const char* path;
        const char* root;
    } cases[] = {
        {"C:\\Program Files\\App\\", "C:\\"},
        {"D:\\", "D:\\"},
        {"D:", "D:"},
        {"\\\\server\\share\\dir\\sub\\", "\\\\server\\share\\"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"\\\\server\\share\\", "\\\\server\\share\\"},
        {"//server/share/dir", "//server/share/"},
        {"\\\\server", "\\\\server"},
        {"relative\\dir\\", "relative\\"},
        {"name", "name"},
    };
    for (const Case& c : cases) {
        char root[PathBufferSize];
        DriveRootOf(c.path, root);
        EXPECT_STREQ(root, c.root) << c.path;
    }
    // A longer path is cut to 259 characters before the scan.
    std::string longPath(400, 'x');
    char root[PathBufferSize];
    DriveRootOf(longPath.c_str(), root);
    EXPECT_EQ(strlen(root), 259u);
}

TEST(DiskSpace, FormatSizeScalesAndNamesTheUnit) {
    EnsureRunBuffers();
    struct Case {
        uint32_t bytes;
        const char* shown;
    } cases[] = {
        {0, "0.00 bytes"},          {1023, "1023.00 bytes"},    {1024, "1.00 KB"},
        {1536, "1.50 KB"},          {1048575, "1024.00 KB"},    {1048576, "1.00 MB"},
        {4294967295u, "4096.00 MB"},
    };
    for (const Case& c : cases) {
        char unit[PathBufferSize];
        double value = FormatSize(c.bytes, unit);
        char shown[64];
        snprintf(shown, sizeof shown, "%.2f %s", value, unit);
        EXPECT_STREQ(shown, c.shown) << c.bytes;
    }
}

TEST(DiskSpace, SaturatingProductCapsAtFourGigabytes) {
    EXPECT_EQ(SaturatingProduct(8, 512, 100), 409600u);
    EXPECT_EQ(SaturatingProduct(0, 512, 100), 0u);
    EXPECT_EQ(SaturatingProduct(8, 512, 0), 0u);
    EXPECT_EQ(SaturatingProduct(8, 512, 1048575), 4294963200u);  // the largest exact product
    EXPECT_EQ(SaturatingProduct(8, 512, 1048576), 4294967295u);  // 2^32 saturates
    EXPECT_EQ(SaturatingProduct(64, 4096, 0xFFFFFFFFu), 4294967295u);
}

TEST(DiskSpace, TheSystemDriveHasRoomForAByteButNotForEverything) {
    char root[PathBufferSize];
    DriveRootOf(TempFolder().c_str(), root);
    uint64_t available = 0, total = 0, totalFree = 0;
    ASSERT_TRUE(QueryDiskSpace(root, &available, &total, &totalFree)) << root;
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    EXPECT_TRUE(HasRoomFor(root, 1));
    // A drive whose space cannot be asked counts as full.
    EXPECT_FALSE(HasRoomFor("Q:\\no such drive\\", 1));
}

std::map<std::string, uint64_t> ExpectedCabinetSizes() {
    std::ifstream in(KV_TESTDATA_DIR "/cabs/EXPECTED.tsv");
    std::map<std::string, uint64_t> sums;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string cabinet, name, size;
        std::getline(fields, cabinet, '\t');
        std::getline(fields, name, '\t');
        std::getline(fields, size, '\t');
        if (name != "!invalid") sums[cabinet] += std::stoull(size);
    }
    return sums;
}

// The sizes of the file-table entries of `whole` that lie whole, name and
// terminator included, within its first `length` bytes: -1 without the
// signature, 0 without the header fields that locate the table.
int32_t WholeEntriesSum(const Bytes& whole, size_t length) {
    if (length < 4) return -1;
    if (length < 30) return 0;
    auto le32 = [&whole](size_t at) {
        return uint32_t(whole[at]) | uint32_t(whole[at + 1]) << 8 | uint32_t(whole[at + 2]) << 16 |
               uint32_t(whole[at + 3]) << 24;
    };
    size_t entry = le32(16);
    unsigned count = whole[28] | whole[29] << 8;
    int32_t sum = 0;
    for (unsigned i = 0; i < count && entry + 16 <= length; ++i) {
        size_t end = entry + 16;
        while (end < length && whole[end] != 0) ++end;
        if (end >= length) break;
        sum += int32_t(le32(entry));
        entry = end + 1;
    }
    return sum;
}

TEST(DiskSpace, CabinetUnpackedSizeNeverReadsPastTheEnd) {
    std::string folder = ScratchFolder("unpacked");
    auto sums = ExpectedCabinetSizes();
    for (const char* name : {"simple.cab", "dir.cab", "normal_2files_2folders.cab", "normal_255c_filename.cab"}) {
        SCOPED_TRACE(name);
        Bytes whole = ReadWholeFile(TestData(std::string("cabs\\") + name));
        ASSERT_FALSE(whole.empty());
        int32_t status = 1;
        EXPECT_EQ(CabinetUnpackedSize(TestData(std::string("cabs\\") + name).c_str(), &status),
                  int32_t(sums[name]));
        EXPECT_EQ(status, 0);
        // Every cut of the header and file table: a partial sum of the whole
        // entries, never more, never a fault. An empty file cannot be mapped.
        std::string cut = folder + "cut.cab";
        int32_t previous = 0;
        for (size_t length = 0; length <= whole.size() && length <= 600; ++length) {
            WriteWholeFile(cut, Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(length)));
            int32_t size = CabinetUnpackedSize(cut.c_str(), &status);
            if (length == 0) {
                EXPECT_EQ(status, -10);
                continue;
            }
            EXPECT_EQ(status, 0) << length;
            EXPECT_EQ(size, WholeEntriesSum(whole, length)) << length;
            if (length >= 4) {
                EXPECT_GE(size, previous) << length;
                EXPECT_LE(size, int32_t(sums[name])) << length;
                previous = size;
            }
        }
    }
    // A table whose last name has no terminator inside the file: only the
    // entries before it count; a table placed past the end counts nothing.
    Bytes crafted(36, 0);
    memcpy(crafted.data(), "MSCF", 4);
    crafted[16] = 36;   // coffFiles
    crafted[28] = 3;    // cFiles
    auto entry = [&crafted](uint32_t size, const char* name, bool terminated) {
        Bytes fixed(16, 0);
        memcpy(fixed.data(), &size, 4);
        crafted.insert(crafted.end(), fixed.begin(), fixed.end());
        crafted.insert(crafted.end(), name, name + strlen(name) + (terminated ? 1 : 0));
    };
    entry(10, "a", true);
    entry(20, "b", true);
    entry(40, "c-without-end", false);
    int32_t status = 1;
    WriteWholeFile(folder + "crafted.cab", crafted);
    EXPECT_EQ(CabinetUnpackedSize((folder + "crafted.cab").c_str(), &status), 30);
    crafted[16] = 0xF0;
    crafted[17] = 0xFF;
    crafted[28] = 0xFF;
    crafted[29] = 0xFF;
    WriteWholeFile(folder + "crafted.cab", crafted);
    EXPECT_EQ(CabinetUnpackedSize((folder + "crafted.cab").c_str(), &status), 0);
    EXPECT_EQ(status, 0);
    // Not a cabinet: -1 with status 0; no file: -1 with status -10.
    WriteWholeFile(folder + "text.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(CabinetUnpackedSize((folder + "text.txt").c_str(), &status), -1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(CabinetUnpackedSize((folder + "missing.cab").c_str(), &status), -1);
    EXPECT_EQ(status, -10);
    RemoveTree(folder);
}

// ----------------------------------------------------------------------------
// Target paths

class TargetPaths : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureRunBuffers();
        FreePackageSettings();
        base_ = ScratchFolder("target") + "dest\\";
        CreateDirectoryA(base_.c_str(), nullptr);
    }
    void TearDown() override {
        FreePackageSettings();
        RemoveTree(base_.substr(0, base_.size() - 5));
    }
    void KeepFolderPaths(bool keep) {
        FreeText(gSettings.folderPathsMarker);
        if (keep) gSettings.folderPathsMarker = CopyText("", 0);
        gSettings.optionFlags = keep ? OptionFolderPaths : 0;
    }
    std::string Target(const char* name) {
        char out[PathBufferSize];
        char* result = TargetPathFor(out, base_.c_str(), name);
        if (result == nullptr) {
            EXPECT_STREQ(out, "") << name;
            return "(refused)";
        }
        EXPECT_EQ(result, out);
        return std::string(out).substr(base_.size());
    }
    std::string base_;
};

TEST(CollapseRepeats, RunsOfTheCharacterBecomeOne) {
    char text[] = "C:\\\\a\\\\\\b\\c\\\\";
    CollapseRepeats(text, text, '\\');
    EXPECT_STREQ(text, "C:\\a\\b\\c\\");
    char out[32];
    CollapseRepeats("aaxxbxxxc", out, 'x');
    EXPECT_STREQ(out, "aaxbxc");
    CollapseRepeats("", out, 'x');
    EXPECT_STREQ(out, "");
}

TEST_F(TargetPaths, FolderPartsAreKeptOnlyWithTheOptionAndItsMarker) {
    struct Case {
        const char* name;
        const char* flat;   // without folder paths
        const char* kept;   // with them
    } cases[] = {
        {"file.txt", "file.txt", "file.txt"},
        {"sub\\dir\\file.txt", "file.txt", "sub\\dir\\file.txt"},
        {"sub/dir/file.txt", "file.txt", "sub\\dir\\file.txt"},
        {"sub\\\\dir\\\\\\file.txt", "file.txt", "sub\\dir\\file.txt"},
        {"with space\\a b.txt", "a b.txt", "with space\\a b.txt"},
        {"..name\\x..y.txt", "x..y.txt", "..name\\x..y.txt"},
    };
    for (const Case& c : cases) {
        KeepFolderPaths(false);
        EXPECT_EQ(Target(c.name), c.flat) << c.name;
        KeepFolderPaths(true);
        EXPECT_EQ(Target(c.name), c.kept) << c.name;
    }
    EXPECT_TRUE(FolderExists((base_ + "sub\\dir").c_str()));
    // The option without its marker keeps nothing.
    FreeText(gSettings.folderPathsMarker);
    EXPECT_EQ(Target("other\\file.txt"), "file.txt");
    EXPECT_FALSE(FolderExists((base_ + "other").c_str()));
}

TEST_F(TargetPaths, NamesThatWouldLeaveTheDestinationAreRefused) {
    for (bool keep : {false, true}) {
        KeepFolderPaths(keep);
        for (const HostileName& h : hostileNames)
            EXPECT_EQ(Target(h.name), "(refused)") << h.name << (keep ? " kept" : " flat");
    }
    // Nothing was made beside or inside the destination for them.
    EXPECT_EQ(EntriesOf(base_.substr(0, base_.size() - 5)), std::vector<std::string>{"dest"});
    EXPECT_EQ(EntriesOf(base_), std::vector<std::string>{});
}

// The same table against the one rule itself, built for Windows.
TEST(StoredNames, OneRuleDecidesOnWindows) {
    for (const HostileName& h : hostileNames)
        EXPECT_EQ(CheckStoredName(h.name, strlen(h.name)), h.fault) << h.name;
    for (const char* name : insideNames) EXPECT_EQ(CheckStoredName(name, strlen(name)), StoredNameInside) << name;
}

TEST_F(TargetPaths, PathsThatDoNotFitAreRefused) {
    KeepFolderPaths(true);
    std::string folder(250 - base_.size(), 'f');
    EXPECT_EQ(Target((folder + "\\name.txt").c_str()), folder + "\\name.txt");
    EXPECT_EQ(Target((folder + "\\a-name-that-makes-the-path-too-long.txt").c_str()), "(refused)");
    EXPECT_EQ(Target((std::string(300, 'g') + "\\x.txt").c_str()), "(refused)");
}

// ----------------------------------------------------------------------------
// Texts from the language file

TEST(FormatPackageText, ConversionsWithoutAMatchingArgumentStayAsText) {
    const char* strings[] = {"C:\\", "MB"};
    double value = 2.5;
    char out[128];
    FormatPackageText(out, sizeof out, "Drive %s: free %.2f %s, then retry", strings, 2, &value, 1);
    EXPECT_STREQ(out, "Drive C:\\: free 2.50 MB, then retry");
    // More conversions than arguments, other kinds, %n, huge widths.
    FormatPackageText(out, sizeof out, "%s %s %s %d %n %x %999999s 100%%", strings, 1, nullptr, 0);
    EXPECT_STREQ(out, "C:\\ %s %s %d %n %x %999999s 100%");
    FormatPackageText(out, sizeof out, "%.2f and %f", strings, 0, &value, 1);
    EXPECT_STREQ(out, "2.50 and %f");
    // A trailing lone % and a cut buffer.
    FormatPackageText(out, 8, "abc %s defgh %", strings, 1, nullptr, 0);
    EXPECT_STREQ(out, "abc C:\\");
}

// ----------------------------------------------------------------------------
// Package command and clean-up

TEST(PackageCommand, IsProgramFile) {
    struct Case {
        const char* path;
        bool program;
    } cases[] = {
        {"setup.exe", true},  {"SETUP.EXE", true},        {"Install.Bat", true},
        {"tool.com", true},   {"C:\\a.b\\setup.exe", true}, {"readme.txt", false},
        {"noextension", false}, {"C:\\dir.exe\\readme", false}, {"setup.exe.txt", false},
        {"setup.exex", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsProgramFile(c.path), c.program) << c.path;
}

// Without a package show value the command starts the way this program was
// started; with one, the package's table decides.
TEST(PackageCommand, ShowValueComesFromThePackageOnly) {
    STARTUPINFOA own = {};
    own.cb = sizeof own;
    GetStartupInfoA(&own);
    struct Case {
        bool fromHeader;
        int showCommand;
        bool flagSet;
        WORD show;
    } cases[] = {
        {false, SW_SHOWNORMAL, (own.dwFlags & STARTF_USESHOWWINDOW) != 0, own.wShowWindow},
        {true, 0, true, SW_SHOW},
        {true, 1, true, SW_MINIMIZE},
        {true, 2, true, SW_SHOWMAXIMIZED},
        {true, 3, (own.dwFlags & STARTF_USESHOWWINDOW) != 0, own.wShowWindow},
        // Other values take the program's own show value, and never hide the
        // command when the program was started without one.
        {true, 4, true, (own.dwFlags & STARTF_USESHOWWINDOW) ? own.wShowWindow : WORD(SW_SHOWNORMAL)},
    };
    for (const Case& c : cases) {
        gSettings.showCommandFromHeader = c.fromHeader;
        gSettings.showCommand = c.showCommand;
        STARTUPINFOA info = {};
        info.cb = sizeof info;
        AdjustStartupInfo(info);
        EXPECT_EQ((info.dwFlags & STARTF_USESHOWWINDOW) != 0, c.flagSet) << c.fromHeader << c.showCommand;
        if (c.flagSet) {
            EXPECT_EQ(info.wShowWindow, c.show) << c.fromHeader << c.showCommand;
        }
    }
    gSettings.showCommandFromHeader = false;
}

TEST(CleanUp, RemovesOnlyItsOwnFoldersWithEverythingInThem) {
    EnsureRunBuffers();
    EXPECT_TRUE(HasTempPrefix("C:\\Temp\\kvlA1.tmp\\"));
    EXPECT_FALSE(HasTempPrefix("C:\\Temp\\KVLA1.tmp\\"));
    EXPECT_FALSE(HasTempPrefix("C:\\Temp\\kv-l\\"));

    std::string own = ScratchFolder("kvlown");
    for (const char* folder : {"sub", "sub\\deeper", ".config"}) CreateDirectoryA((own + folder).c_str(), nullptr);
    for (const char* file : {"a.txt", "sub\\b.txt", "sub\\deeper\\c.txt", ".config\\d.txt", "readonly.txt"})
        WriteWholeFile(own + file, Bytes{1, 2, 3});
    SetFileAttributesA((own + "readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesA((own + "sub\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(RemoveTempFolder(own.c_str()), 0);
    EXPECT_FALSE(PathExists(own.substr(0, own.size() - 1).c_str(), 0));

    std::string other = ScratchFolder("other");
    WriteWholeFile(other + "keep.txt", Bytes{1});
    EXPECT_EQ(RemoveTempFolder(other.c_str()), 1);
    EXPECT_TRUE(PathExists((other + "keep.txt").c_str(), 0));
    RemoveTree(other);
}

// Files that stay (held open by another program) are counted in every
// folder, not only in the last one looked at.
TEST(CleanUp, CountsTheFilesLeftInEverySubfolder) {
    std::string own = ScratchFolder("kvlheld");
    std::vector<HANDLE> held;
    for (const char* folder : {"one", "two"}) {
        std::string path = own + folder + "\\held.txt";
        CreateDirectoryA((own + folder).c_str(), nullptr);
        held.push_back(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_NE(held.back(), INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(RemoveTempFolder(own.c_str()), 2);
    for (HANDLE file : held) CloseHandle(file);
    RemoveTree(own);
}

// The value of PendingFileRenameOperations, its zeros made '|'.
std::string PendingRenames() {
    HKEY key;
    std::string value;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return value;
    DWORD size = 0;
    if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        value.resize(size);
        RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()),
                         &size);
        for (char& c : value)
            if (c == 0) c = '|';
    }
    RegCloseKey(key);
    return value;
}

// When the session ends, what cannot be removed now (a file the command
// holds, and so its folder) is entered for deletion at the next start of
// Windows. (Under Wine, `wineboot --end-session` carries these out at once,
// so an end-to-end run cannot see them.)
TEST(CleanUp, WhatStaysAtSessionEndIsEnteredForDeletionAtRestart) {
    std::string own = ScratchFolder("kvlpending");
    std::string held = own + "held.txt";
    HANDLE file = CreateFileA(held.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    gRun.sessionEnding = true;
    EXPECT_EQ(RemoveTempFolder(own.c_str()), 1);
    gRun.sessionEnding = false;
    std::string pending = PendingRenames();
    EXPECT_NE(pending.find(held + "|"), std::string::npos) << pending;
    EXPECT_NE(pending.find(own.substr(0, own.size() - 1) + "|"), std::string::npos) << pending;
    CloseHandle(file);
    RemoveTree(own);
}

LRESULT CALLBACK EndSessionTwice(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) SessionWatcher(window, WM_QUERYENDSESSION, 0, 0);
    return DefWindowProcA(window, message, wParam, lParam);
}

// A second session-end notice while the clean-up waits for the command's
// programs: the clean-up that runs inside it must not pull the folder out
// from under the waiting one.
TEST(CleanUp, ASessionEndDuringItsOwnWaitIsHarmless) {
    EnsureRunBuffers();
    std::string own = ScratchFolder("kvlnested");
    WriteWholeFile(own + "a.txt", Bytes{1});
    lstrcpynA(gRun.piecesFolder, own.c_str(), PathBufferSize);
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = EndSessionTwice;
    windowClass.lpszClassName = "kvEndSessionTwice";
    RegisterClassA(&windowClass);
    HWND window = CreateWindowA("kvEndSessionTwice", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    PostMessageA(window, WM_APP, 0, 0);
    gRun.sessionEnding = true;
    EXPECT_EQ(CleanUp(), 0);
    gRun.sessionEnding = false;
    DestroyWindow(window);
    EXPECT_FALSE(PathExists(own.substr(0, own.size() - 1).c_str(), 0));
}

// ----------------------------------------------------------------------------
// Unpacking with the system's file calls replaced (extract/file_calls.h)

// Presses OK on every message box this process shows, from a thread of its
// own, and counts them: a failure's box must not hold a test that runs with
// a display.
class BoxCloser {
public:
    BoxCloser() { thread_ = CreateThread(nullptr, 0, Watch, this, 0, nullptr); }
    ~BoxCloser() {
        stop_ = true;
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    int Count() const { return count_; }

private:
    static BOOL CALLBACK Close(HWND window, LPARAM self) {
        DWORD process = 0;
        char className[16] = "";
        GetWindowThreadProcessId(window, &process);
        GetClassNameA(window, className, sizeof className);
        if (process == GetCurrentProcessId() && strcmp(className, "#32770") == 0 && IsWindowVisible(window) &&
            GetPropA(window, "kv.seen") == nullptr) {
            SetPropA(window, "kv.seen", HANDLE(1));
            ++reinterpret_cast<BoxCloser*>(self)->count_;
            PostMessageA(window, WM_COMMAND, IDOK, 0);
        }
        return TRUE;
    }
    static DWORD WINAPI Watch(LPVOID self) {
        auto* closer = static_cast<BoxCloser*>(self);
        while (!closer->stop_) {
            EnumWindows(Close, LPARAM(self));
            Sleep(50);
        }
        return 0;
    }
    HANDLE thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> count_ = 0;
};

// CreateFileA as Windows answers it where Wine does not: CREATE_ALWAYS over
// an existing read-only file, or over a hidden or system file without the
// same attributes asked for, is refused (access denied).
HANDLE WINAPI WindowsCreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD creation, DWORD flags, HANDLE templateFile) {
    DWORD existing = GetFileAttributesA(path);
    if (creation == CREATE_ALWAYS && existing != INVALID_FILE_ATTRIBUTES &&
        ((existing & FILE_ATTRIBUTE_READONLY) ||
         (existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~flags))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(path, access, share, security, creation, flags, templateFile);
}

BOOL WINAPI RefusedSetAttributes(LPCSTR, DWORD) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// A copy of a cabinet with every file's attributes set to `attributes`.
Bytes WithAttributes(Bytes cabinet, uint16_t attributes) {
    uint32_t offset = cabinet[16] | cabinet[17] << 8 | cabinet[18] << 16 | uint32_t(cabinet[19]) << 24;
    unsigned count = cabinet[28] | cabinet[29] << 8;
    for (unsigned i = 0; i < count && offset + 16 < cabinet.size(); ++i) {
        cabinet[offset + 14] = uint8_t(attributes);
        cabinet[offset + 15] = uint8_t(attributes >> 8);
        offset += 16;
        while (offset < cabinet.size() && cabinet[offset] != 0) ++offset;
        ++offset;
    }
    return cabinet;
}

class UnpackThroughSeam : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = gFileCalls;
        EnsureRunBuffers();
        folder_ = ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        gFileCalls = saved_;
        RemoveTree(folder_);
    }
    // Unpacks `cabinet` as the only piece into `target`, replacing every
    // file there without asking, as a silent run does.
    MessageId Unpack(const Bytes& cabinet, const std::string& target) {
        FreePackageSettings();
        gSettings.silent = true;
        gSettings.overwriteMode = OverwriteAll;
        gSettings.pieceCount = 1;
        gSettings.targetFolder = CopyText(target.c_str(), target.size());
        std::string pieces = folder_ + "pieces\\";
        CreateDirectoryA(pieces.c_str(), nullptr);
        lstrcpynA(gRun.piecesFolder, pieces.c_str(), PathBufferSize);
        WriteWholeFile(pieces + "kvlo1.pkg", cabinet);
        gRun.notifyError = 0;
        gRun.cancelled = false;
        return UnpackPieces(nullptr);
    }
    FileCalls saved_;
    std::string folder_;
};

// A second run over files the first gave read-only, hidden and system
// attributes replaces them, as Windows allows only once those are cleared.
TEST_F(UnpackThroughSeam, ASecondRunReplacesItsOwnHiddenSystemAndReadOnlyFiles) {
    gFileCalls.createFile = WindowsCreateFile;
    constexpr uint16_t attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE;
    Bytes cabinet = WithAttributes(ReadWholeFile(TestData("cabs\\normal_2files_2folders.cab")), attributes);
    std::string target = folder_ + "out";
    BoxCloser boxes;
    ASSERT_EQ(Unpack(cabinet, target), 0);
    ASSERT_EQ(Unpack(cabinet, target), 0);
    EXPECT_EQ(boxes.Count(), 0);
    for (const char* name : {"mszip1.txt", "lzx2.txt"}) {
        EXPECT_EQ(GetFileAttributesA((target + "\\" + name).c_str()) & 0xFF, attributes) << name;
        EXPECT_FALSE(ReadWholeFile(target + "\\" + name).empty()) << name;
    }
}

// A read-only file whose attribute cannot be cleared: the file is not
// replaced, a box says why, and the unpacking ends with 311 (it used to
// try again without end).
TEST_F(UnpackThroughSeam, AReadOnlyFileThatStaysReadOnlyEndsWith311) {
    gFileCalls.createFile = WindowsCreateFile;
    gFileCalls.setFileAttributes = RefusedSetAttributes;
    std::string target = folder_ + "out";
    CreateDirectoryA(target.c_str(), nullptr);
    WriteWholeFile(target + "\\mszip1.txt", Bytes{'o', 'l', 'd'});
    SetFileAttributesA((target + "\\mszip1.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    BoxCloser boxes;
    EXPECT_EQ(Unpack(ReadWholeFile(TestData("cabs\\normal_2files_2folders.cab")), target), 311);
    EXPECT_LE(boxes.Count(), 1);   // none without a display
    EXPECT_EQ(ReadWholeFile(target + "\\mszip1.txt"), (Bytes{'o', 'l', 'd'}));
}

// A work folder and command that do not fit together are refused: the bare
// name would be looked for on the search path, this program's folder (where
// the helper record_args.exe is) first.
TEST(PackageCommand, ACommandPathThatDoesNotFitIsRefused) {
    EnsureRunBuffers();
    FreePackageSettings();
    std::string folder = ScratchFolder("longcommand");
    std::string target = folder + std::string(250 - folder.size(), 'd');
    ASSERT_EQ(CreateFolderPath(target.c_str()), 0);
    gSettings.targetFolder = CopyText(target.c_str(), target.size());
    gSettings.runCommand = CopyText("record_args.exe", 15);
    std::string record = folder + "record.txt";
    SetEnvironmentVariableA("KV_RECORD_FILE", record.c_str());
    {
        BoxCloser boxes;
        EXPECT_EQ(RunPackageCommand(), MessageCannotExecute);
    }
    SetEnvironmentVariableA("KV_RECORD_FILE", nullptr);
    EXPECT_FALSE(PathExists(record.c_str(), 0)) << "the helper of the search path ran";
    FreePackageSettings();
    RemoveTree(folder);
}

// ----------------------------------------------------------------------------
// ExtractPackage with a typed password. The driver reads the pieces from the
// program's own file, so the test runs a copy of this program with a piece
// appended; the copy does the extraction in ExtractChild.

constexpr const char* kChildVariable = "KV_EXTRACT_CHILD";

struct ChildRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string report;
};

// Runs a copy of this test program with `piece` appended and the child's
// settings in the environment: "offset size crc checkValue password|-" and
// the destination.
ChildRun RunChild(const std::string& folder, const Bytes& storedPiece, uint32_t crc, const char* password,
                  uint32_t checkValue, const std::string& target) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string copy = folder + "package.exe";
    CopyFileA(self, copy.c_str(), FALSE);
    Bytes program = ReadWholeFile(copy);
    uint32_t offset = uint32_t(program.size());
    program.insert(program.end(), storedPiece.begin(), storedPiece.end());
    WriteWholeFile(copy, program);

    char settings[512];
    snprintf(settings, sizeof settings, "%u %u %u %u %s", offset, unsigned(storedPiece.size()), crc, checkValue,
             password ? password : "-");
    SetEnvironmentVariableA(kChildVariable, settings);
    SetEnvironmentVariableA("KV_EXTRACT_TARGET", target.c_str());
    std::string report = folder + "report.txt";
    SetEnvironmentVariableA("KV_EXTRACT_REPORT", report.c_str());
    std::string commandLine = "\"" + copy + "\" --gtest_filter=ExtractChild.Run";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    // The child's own test report would only repeat what `report` says.
    HANDLE null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    SetHandleInformation(null, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = null;
    startup.hStdError = null;
    PROCESS_INFORMATION process = {};
    ChildRun run;
    if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, 120000);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(null);
    SetEnvironmentVariableA(kChildVariable, nullptr);
    Bytes reportBytes = ReadWholeFile(report);
    run.report.assign(reportBytes.begin(), reportBytes.end());
    return run;
}

// A disk that fills up after `budget` more bytes: WriteFile writes what fits
// and fails, as the system does on a full disk.
DWORD writeBudget;
BOOL WINAPI FillingDiskWrite(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    DWORD fits = count < writeBudget ? count : writeBudget;
    writeBudget -= fits;
    BOOL ok = WriteFile(file, buffer, fits, written, overlapped);
    if (ok && fits < count) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return ok;
}

TEST(ExtractChild, Run) {
    char settings[512];
    if (!GetEnvironmentVariableA(kChildVariable, settings, sizeof settings)) GTEST_SKIP() << "run by ExtractPackage tests";
    unsigned offset = 0, size = 0, crc = 0, checkValue = 0;
    char password[200] = "";
    ASSERT_EQ(sscanf(settings, "%u %u %u %u %199s", &offset, &size, &crc, &checkValue, password), 5);
    char target[MAX_PATH], report[MAX_PATH];
    GetEnvironmentVariableA("KV_EXTRACT_TARGET", target, MAX_PATH);
    GetEnvironmentVariableA("KV_EXTRACT_REPORT", report, MAX_PATH);
    EnsureRunBuffers();
    FreePackageSettings();
    gSettings.silent = true;
    gSettings.overwriteMode = OverwriteAll;
    gSettings.pieceCount = 1;
    gSettings.piecesOffset = offset;
    gSettings.pieceSizes[0] = size;
    gSettings.piecesTotalSize = size;
    gSettings.hasPieceCrcs = !GetEnvironmentVariableA("KV_EXTRACT_NO_CRC", nullptr, 0);
    gSettings.pieceCrcs[0] = crc;
    char budget[32];
    if (GetEnvironmentVariableA("KV_EXTRACT_WRITE_BUDGET", budget, sizeof budget)) {
        writeBudget = DWORD(strtoul(budget, nullptr, 10));
        gFileCalls.writeFile = FillingDiskWrite;
    }
    gSettings.passwordCheckText = CopyText("x", 1);
    gSettings.passwordCheckValue = checkValue;
    gSettings.targetFolder = CopyText(target, strlen(target));
    lstrcpynA(gRun.passwordBuffer, strcmp(password, "-") == 0 ? "" : password, PasswordBufferSize);
    MessageId result = ExtractPackage(nullptr);
    // What the driver left in its pieces folder, then the folder removed as
    // the clean-up would.
    bool pieceLeft = PathExists((std::string(gRun.piecesFolder) + "kvlo1.pkg").c_str(), 0);
    if (gRun.piecesFolder[0]) RemoveTempFolder(gRun.piecesFolder);
    FILE* out = fopen(report, "w");
    ASSERT_NE(out, nullptr);
    fprintf(out, "result %d pieceLeft %d", int(result), int(pieceLeft));
    fclose(out);
}

TEST(ExtractPackage, TheTypedPasswordDeciphersThePieces) {
    std::string folder = ScratchFolder("password");
    Bytes plain = ReadWholeFile(TestData("cabs\\normal_2files_2folders.cab"));
    ASSERT_FALSE(plain.empty());
    const char* password = "Open-Sesame";
    Bytes stored = plain;
    EncipherPieceBytes(stored.data(), stored.size(), 0, password, strlen(password));
    uint32_t storedCrc = Crc32(stored.data(), stored.size());
    uint32_t checkValue = PasswordCheckOf(password);

    // Right password: the files of the cabinet, as the plain piece unpacks
    // without one.
    ChildRun right = RunChild(folder, stored, storedCrc, password, checkValue, folder + "right");
    EXPECT_EQ(right.report, "result 0 pieceLeft 0");
    ChildRun none = RunChild(folder, plain, Crc32(plain.data(), plain.size()), nullptr, PasswordCheckOf(""),
                             folder + "plain");
    EXPECT_EQ(none.report, "result 0 pieceLeft 0");
    int files = 0;
    for (const char* name : {"mszip1.txt", "mszip2.txt", "lzx1.txt", "lzx2.txt"}) {
        Bytes a = ReadWholeFile(folder + "right\\" + name);
        Bytes b = ReadWholeFile(folder + "plain\\" + name);
        EXPECT_FALSE(a.empty()) << name;
        EXPECT_EQ(a, b) << name;
        files += !a.empty();
    }
    EXPECT_EQ(files, 4);

    // A wrong password stops before anything is written.
    ChildRun wrong = RunChild(folder, stored, storedCrc, "open-sesame", checkValue, folder + "wrong");
    EXPECT_EQ(wrong.report, "result 35 pieceLeft 0");
    EXPECT_FALSE(FolderExists((folder + "wrong").c_str()));
    // The CRC is of the stored bytes: a plain piece under a header made for
    // the enciphered one fails it, with no piece left behind.
    ChildRun mismatch = RunChild(folder, plain, storedCrc, password, checkValue, folder + "mismatch");
    EXPECT_EQ(mismatch.report, "result 2 pieceLeft 0");
    RemoveTree(folder);
}

// A disk that fills up while the pieces are copied out says so (34), with
// or without the CRC table; it never passes for a corrupted package (2) or
// a piece of the right size.
TEST(ExtractPackage, AFullDiskWhileCopyingThePiecesSaysSo) {
    std::string folder = ScratchFolder("fulldisk");
    Bytes piece = ReadWholeFile(TestData("cabs\\normal_2files_2folders.cab"));
    ASSERT_FALSE(piece.empty());
    SetEnvironmentVariableA("KV_EXTRACT_WRITE_BUDGET", "100");
    for (bool crcTable : {true, false}) {
        SCOPED_TRACE(crcTable ? "with the CRC table" : "without it");
        SetEnvironmentVariableA("KV_EXTRACT_NO_CRC", crcTable ? nullptr : "1");
        ChildRun run = RunChild(folder, piece, Crc32(piece.data(), piece.size()), nullptr, PasswordCheckOf(""),
                                folder + "out");
        EXPECT_EQ(run.report, "result 34 pieceLeft 0");
    }
    SetEnvironmentVariableA("KV_EXTRACT_WRITE_BUDGET", nullptr);
    SetEnvironmentVariableA("KV_EXTRACT_NO_CRC", nullptr);
    RemoveTree(folder);
}

}  // namespace
