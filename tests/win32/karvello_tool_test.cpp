// The Windows build of the karvello tool, run as a program under Wine: it
// packs a small tree with the stub beside it, then lists, verifies and
// unpacks the package by itself, with Windows paths, separators and file
// modes throughout.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "hostile_names.h"
#include "pack/cabinet_writer.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

fs::path ProgramFolder() {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path();
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const Bytes& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

struct ToolRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;  // stdout and stderr together
};

// Runs karvello.exe with `arguments` in `folder`, its output caught in a file.
ToolRun RunTool(const fs::path& folder, const std::string& arguments) {
    const std::string outputPath = (folder / "tool-output.txt").string();
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(output, INVALID_HANDLE_VALUE);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = startup.hStdError = output;
    PROCESS_INFORMATION process = {};
    std::string commandLine = "\"" + (ProgramFolder() / "karvello.exe").string() + "\" " + arguments;
    const std::string directory = folder.string();
    ToolRun run;
    if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, directory.c_str(), &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(output);
    const Bytes text = ReadFile(outputPath);
    run.output.assign(text.begin(), text.end());
    return run;
}

// The modification time of a file, as Windows keeps it.
bool FileTimeOf(const fs::path& path, FILETIME* time, const FILETIME* newTime = nullptr) {
    HANDLE file = CreateFileA(path.string().c_str(), newTime ? FILE_WRITE_ATTRIBUTES : FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = newTime ? SetFileTime(file, nullptr, nullptr, newTime) : GetFileTime(file, nullptr, nullptr, time);
    CloseHandle(file);
    return ok;
}

// Every regular file under `root`, by its relative path with `/`.
std::map<std::string, Bytes> TreeOf(const fs::path& root) {
    std::map<std::string, Bytes> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) tree[fs::relative(entry.path(), root).generic_string()] = ReadFile(entry.path());
    return tree;
}

class KarvelloExe : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(ProgramFolder() / "karvello.exe")) GTEST_SKIP() << "karvello.exe is not built in this tree";
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        folder_ = fs::path(temp) / ("kvtool-" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ec;
        if (!folder_.empty()) {
            for (const auto& entry : fs::recursive_directory_iterator(folder_, ec))
                SetFileAttributesA(entry.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
            fs::remove_all(folder_, ec);
        }
    }
    std::string Stub() const { return "\"" + (ProgramFolder() / "karvello-stub.exe").string() + "\""; }
    fs::path folder_;
};

TEST_F(KarvelloExe, BuildsListsVerifiesAndExtractsAPackage) {
    // Line ends of both kinds and a lone CR: a text-mode write would change them.
    Bytes mixed = {'a', '\r', '\n', 'b', '\n', '\r', 0x1A, 0, 0xFF};
    Bytes large(200000);
    uint32_t state = 12345;
    for (auto& b : large) b = uint8_t((state = state * 1103515245u + 12345u) >> 24);
    const fs::path input = folder_ / "in";
    WriteFile(input / "mixed.bin", mixed);
    WriteFile(input / "sub" / "deeper" / "large.bin", large);
    WriteFile(input / "sub" / "empty.txt", {});
    WriteFile(input / "name with spaces.txt", Bytes{'x'});
    SetFileAttributesA((input / "mixed.bin").string().c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesA((input / "sub" / "empty.txt").string().c_str(), FILE_ATTRIBUTE_HIDDEN);
    // An even second of local time, which a cabinet's date and time hold exactly.
    const SYSTEMTIME local = {2001, 2, 0, 3, 4, 5, 6, 0};
    FILETIME localTime, stamp;
    ASSERT_TRUE(SystemTimeToFileTime(&local, &localTime) && LocalFileTimeToFileTime(&localTime, &stamp));
    ASSERT_TRUE(FileTimeOf(input / "sub" / "deeper" / "large.bin", nullptr, &stamp));

    // The folder given with a backslash and a trailing separator.
    ToolRun build = RunTool(folder_, "build -o pkg.exe --stub " + Stub() + " --keep-paths in\\");
    ASSERT_EQ(build.exitCode, 0u) << build.output;

    ToolRun list = RunTool(folder_, "list pkg.exe");
    ASSERT_EQ(list.exitCode, 0u) << list.output;
    for (const char* name : {"mixed.bin", "sub/deeper/large.bin", "sub/empty.txt", "name with spaces.txt"})
        EXPECT_NE(list.output.find(name), std::string::npos) << name << " missing from:\n" << list.output;
    EXPECT_NE(list.output.find("r--a-  mixed.bin"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("-h-a-  sub/empty.txt"), std::string::npos) << list.output;

    ToolRun verify = RunTool(folder_, "verify pkg.exe");
    EXPECT_EQ(verify.exitCode, 0u) << verify.output;

    // Twice into the same folder: the second run replaces the read-only file.
    for (int pass = 0; pass < 2; ++pass) {
        ToolRun extract = RunTool(folder_, "extract -C out\\here pkg.exe");
        ASSERT_EQ(extract.exitCode, 0u) << extract.output;
    }
    EXPECT_EQ(TreeOf(folder_ / "out" / "here"), TreeOf(input));
    EXPECT_EQ(GetFileAttributesA((folder_ / "out" / "here" / "mixed.bin").string().c_str()),
              DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesA((folder_ / "out" / "here" / "sub" / "empty.txt").string().c_str()),
              DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    FILETIME restored = {};
    ASSERT_TRUE(FileTimeOf(folder_ / "out" / "here" / "sub" / "deeper" / "large.bin", &restored));
    EXPECT_EQ(CompareFileTime(&restored, &stamp), 0) << "modification time not restored";
}

TEST_F(KarvelloExe, VerifyAndExtractReportADamagedPiece) {
    WriteFile(folder_ / "a.bin", Bytes(5000, 7));
    ASSERT_EQ(RunTool(folder_, "build -o pkg.exe --stub " + Stub() + " a.bin").exitCode, 0u);
    Bytes package = ReadFile(folder_ / "pkg.exe");
    package[package.size() - 20] ^= 0x40;
    WriteFile(folder_ / "pkg.exe", package);
    EXPECT_NE(RunTool(folder_, "verify pkg.exe").exitCode, 0u);
    EXPECT_NE(RunTool(folder_, "extract -C out pkg.exe").exitCode, 0u);
    EXPECT_FALSE(fs::exists(folder_ / "out" / "a.bin"));
}

// A stored cabinet of one file whose name is marked UTF-8 (attribute 0x80),
// as a Linux build of karvello or another tool writes it.
Bytes Utf8NamedCabinet(const std::string& name, const Bytes& data) {
    Bytes cab;
    auto put16 = [&](uint32_t v) { cab.push_back(uint8_t(v)), cab.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    const uint32_t dataAt = 36 + 8 + 16 + uint32_t(name.size()) + 1;
    const uint32_t total = dataAt + 8 + uint32_t(data.size());
    cab = {'M', 'S', 'C', 'F'};
    put32(0), put32(total), put32(0), put32(36 + 8), put32(0);
    cab.push_back(3), cab.push_back(1);
    put16(1), put16(1), put16(0), put16(0x1234), put16(0);  // folders, files, flags, set, index
    put32(dataAt), put16(1), put16(0);                        // the folder: one stored block
    put32(uint32_t(data.size())), put32(0), put16(0), put16(0x5A21), put16(0x5000), put16(0xA0);
    cab.insert(cab.end(), name.begin(), name.end());
    cab.push_back(0);
    put32(0), put16(uint32_t(data.size())), put16(uint32_t(data.size()));  // no checksum
    cab.insert(cab.end(), data.begin(), data.end());
    return cab;
}

// A name the cabinet marks UTF-8 is written in the system's code page.
TEST_F(KarvelloExe, ExtractWritesUtf8MarkedNamesInTheSystemsCodePage) {
    WriteFile(folder_ / "u.cab", Utf8NamedCabinet("h\xC3\xA9llo w\xC3\xB6rld.txt", Bytes{'h', 'i'}));
    ToolRun extract = RunTool(folder_, "extract -C out u.cab");
    ASSERT_EQ(extract.exitCode, 0u) << extract.output;
    EXPECT_TRUE(ReadFile(folder_ / "out" / fs::path(u8"h\u00e9llo w\u00f6rld.txt")) == Bytes({'h', 'i'}));
    EXPECT_EQ(TreeOf(folder_ / "out").size(), 1u);
}

// The Windows build keeps every file inside the folder it unpacks into: a
// name part of dots and spaces, a drive, a stream or a root is refused by
// the stub's own rule, and nothing lands beside or above the folder.
TEST_F(KarvelloExe, ExtractRefusesNamesThatLeaveTheFolder) {
    std::vector<CabinetFile> files;
    Bytes stream;
    for (const HostileName& h : hostileNames) files.push_back({h.name, Bytes{'x'}});
    files.push_back({"fine.txt", Bytes{'o', 'k'}});
    for (const CabinetFile& f : files) stream.insert(stream.end(), f.data.begin(), f.data.end());
    WriteFile(folder_ / "deep" / "hostile.cab", WriteCabinet(files, TypeCompressNone, EncodeFolderStored(stream)));
    fs::create_directories(folder_ / "deep" / "out");
    const ToolRun run = RunTool(folder_ / "deep", "extract -C out hostile.cab");
    EXPECT_NE(run.exitCode, 0u) << run.output;
    for (const HostileName& h : hostileNames)
        EXPECT_NE(run.output.find(std::string("\"") + h.name + "\""), std::string::npos) << h.name << run.output;
    std::map<std::string, Bytes> expected = {{"deep/hostile.cab", ReadFile(folder_ / "deep" / "hostile.cab")},
                                             {"deep/out/fine.txt", Bytes{'o', 'k'}},
                                             {"deep/tool-output.txt", ReadFile(folder_ / "deep" / "tool-output.txt")}};
    EXPECT_EQ(TreeOf(folder_), expected);
    for (const char* outside : {"C:\\evil.txt", "evil.txt"}) EXPECT_FALSE(fs::exists(outside)) << outside;
}

}  // namespace
