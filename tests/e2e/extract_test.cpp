// Silent extraction by the stub under Wine, end to end: packages built with
// the tool's package writer unpack byte for byte with the cabinet's dates and
// attributes, leave nothing in the temporary folder, stop with the right
// code on a missing password or a damaged piece, call the extension library
// per file, run the package command, and unpack as cabextract does.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <map>

#include "pack/cabinet_writer.h"
#include "e2e/wine_harness.h"
#include "pack/package_builder.h"
#include "pack/package_writer.h"
#include "package/package_constants.h"

namespace {

using wine::Bytes;
namespace fs = std::filesystem;

constexpr uint32_t kExitDiskSpaceDeclined = uint32_t(-10);

Bytes Stub() {
    static const Bytes stub = wine::ReadBytes(wine::StubPath());
    return stub;
}

// A deterministic mix of compressible and incompressible bytes.
Bytes MixedBytes(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = (i / 4096) % 2 ? uint8_t(state >> 24) : uint8_t("karvello packs files "[i % 21]);
    }
    return bytes;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct SourceFile {
    std::string path;   // relative, '/' between folders
    Bytes data;
    bool readOnly = false;
};

// The varied tree of the main tests: nested folders, empty and tiny files,
// a file of exactly one MSZIP block, a few megabytes, read-only and hidden
// files, names with spaces.
std::vector<SourceFile> VariedTree() {
    return {
        {"empty.txt", {}},
        {"one.bin", {0x5A}},
        {"block.bin", MixedBytes(32768, 1)},
        {"big file.dat", MixedBytes(3 * 1024 * 1024 + 123, 2)},
        {"read only.txt", TextBytes("do not change me\r\n"), true},
        {".hidden.ini", TextBytes("[hidden]\r\nvalue=1\r\n")},
        {"nested/readme.txt", TextBytes("nested readme\r\n")},
        {"nested/deeper/leaf.txt", TextBytes("the leaf\r\n")},
        {"nested/deeper/deepest/zero.dat", {}},
        {"with space/more space.txt", MixedBytes(70000, 3)},
    };
}

// Writes the files under `folder` with a fixed modification time (even
// seconds, as DOS times keep them).
void WriteTree(const fs::path& folder, const std::vector<SourceFile>& files) {
    std::tm when = {};
    when.tm_year = 2021 - 1900;
    when.tm_mon = 5;
    when.tm_mday = 15;
    when.tm_hour = 10;
    when.tm_min = 20;
    when.tm_sec = 30;
    when.tm_isdst = -1;
    utimbuf times = {mktime(&when), mktime(&when)};
    for (const SourceFile& file : files) {
        fs::path path = folder / file.path;
        wine::WriteBytes(path, file.data);
        utime(path.c_str(), &times);
        if (file.readOnly) chmod(path.c_str(), 0444);
        times.modtime += 3600 * 24 + 2;   // every file its own date
        times.actime = times.modtime;
    }
}

struct Package {
    fs::path path;
    std::vector<CabinetFile> files;
    std::vector<Bytes> pieces;
};

Package MakePackage(const fs::path& folder, const std::vector<SourceFile>& tree, bool keepPaths,
                    uint64_t maxPieceSize, PackageOptions options = {}) {
    fs::path source = folder / "source";
    fs::remove_all(source);
    WriteTree(source, tree);
    Package package;
    package.files = CollectFiles({source.string()}, keepPaths);
    package.pieces = BuildPieces(package.files, CompressionChoice{}, maxPieceSize);
    options.welcomePage = false;
    options.keepFolderPaths = keepPaths;
    package.path = folder / "package.exe";
    wine::WriteBytes(package.path, WritePackage(Stub(), options, package.pieces));
    return package;
}

struct Listed {
    uint32_t size = 0;
    uint32_t attributes = 0;
    uint16_t date = 0;
    uint16_t time = 0;
};

// What Windows sees below `folder`: name ('\' between folders) -> entry.
std::map<std::string, Listed> ListTree(const fs::path& folder) {
    std::string command = "wine '" + wine::Win32Bin("tree_lister.exe") + "' '" + wine::WinPath(folder) + "' 2>/dev/null";
    std::map<std::string, Listed> tree;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return tree;
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::istringstream fields(text);
        std::string name, size, attributes, date, time;
        std::getline(fields, name, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, attributes, '\t');
        std::getline(fields, date, '\t');
        std::getline(fields, time, '\t');
        if (time.empty()) continue;
        tree[name] = {uint32_t(std::stoul(size)), uint32_t(std::stoul(attributes, nullptr, 16)),
                      uint16_t(std::stoul(date, nullptr, 16)), uint16_t(std::stoul(time, nullptr, 16))};
    }
    pclose(pipe);
    return tree;
}

std::string HostName(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

std::string FlatName(const std::string& name) {
    size_t slash = name.rfind('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Every file of the package is in `folder` with its bytes, its date and time,
// and its read-only, hidden, system and archive attributes; nothing else is.
void ExpectUnpacked(const fs::path& folder, const Package& package, bool keepPaths) {
    std::map<std::string, Listed> tree = ListTree(folder);
    EXPECT_EQ(tree.size(), package.files.size());
    for (const CabinetFile& file : package.files) {
        std::string name = keepPaths ? file.name : FlatName(file.name);
        SCOPED_TRACE(name);
        auto found = tree.find(name);
        ASSERT_NE(found, tree.end());
        EXPECT_EQ(found->second.size, file.data.size());
        EXPECT_EQ(found->second.attributes & 0x27u, file.attributes & 0x27u);
        EXPECT_EQ(found->second.date, file.date);
        EXPECT_EQ(found->second.time, file.time);
        EXPECT_TRUE(wine::ReadBytes(folder / HostName(name)) == file.data);
    }
}

// cabextract on the pieces gives the same files as the stub (by name as the
// stub stores them).
void ExpectCabextractAgrees(const fs::path& work, const Package& package, const fs::path& unpacked, bool keepPaths) {
    fs::path out = work / "cabextract";
    fs::remove_all(out);
    fs::create_directories(out);
    size_t listed = 0;
    for (size_t i = 0; i < package.pieces.size(); ++i) {
        fs::path piece = work / ("piece" + std::to_string(i + 1) + ".cab");
        wine::WriteBytes(piece, package.pieces[i]);
        ASSERT_EQ(std::system(("cabextract -q -d '" + out.string() + "' '" + piece.string() + "'").c_str()), 0);
    }
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file()) continue;
        ++listed;
        std::string relative = fs::relative(entry.path(), out).string();
        std::string name = keepPaths ? relative : entry.path().filename().string();
        EXPECT_TRUE(wine::ReadBytes(entry.path()) == wine::ReadBytes(unpacked / name)) << name;
    }
    EXPECT_EQ(listed, package.files.size());
}

class StubExtract : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = wine::WorkFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        tempBefore_ = wine::TempEntries();
    }
    // Nothing of the stub stays in the temporary folder, whatever the run did.
    void TearDown() override { EXPECT_EQ(wine::TempEntries(), tempBefore_); }

    wine::Run Run(const Package& package, const std::string& tail, wine::RunOptions options = {}) {
        wine::Run run = wine::RunProgram(package.path, tail, options);
        EXPECT_TRUE(run.finished) << run.output;
        return run;
    }

    fs::path folder_;
    std::vector<std::string> tempBefore_;
};

TEST_F(StubExtract, VariedTreeUnpacksIdenticallyWithDatesAndAttributes) {
    struct Case {
        const char* name;
        bool keepPaths;
        uint64_t maxPieceSize;   // 0: one piece
        bool targetInHeader;     // /s alone, the folder from the package; else /s /f
    } cases[] = {
        {"paths, one piece, /f", true, 0, false},
        {"flat, several pieces, /f", false, 1600000, false},
        {"paths, several pieces, header folder", true, 1600000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path work = folder_ / (c.keepPaths ? "paths" : "flat");
        fs::path target = work / "installed here";
        PackageOptions options;
        if (c.targetInHeader) options.targetFolder = wine::WinPath(target);
        Package package = MakePackage(work, VariedTree(), c.keepPaths, c.maxPieceSize, options);
        EXPECT_EQ(package.pieces.size() > 1, c.maxPieceSize != 0);
        // A silent run replaces what is there, read-only or not.
        wine::WriteBytes(target / "read only.txt", TextBytes("an older version"));
        chmod((target / "read only.txt").c_str(), 0444);

        wine::Run run = Run(package, c.targetInHeader ? "/s" : "/s /f \"" + wine::WinPath(target) + "\"");
        EXPECT_EQ(run.exitCode, 0u) << run.output;
        EXPECT_TRUE(run.boxes.empty()) << run.output;
        ExpectUnpacked(target, package, c.keepPaths);
        if (!c.targetInHeader) ExpectCabextractAgrees(work, package, target, c.keepPaths);
    }
}

TEST_F(StubExtract, MissingPasswordInASilentRunEnds35WithNothingWritten) {
    PackageOptions options;
    options.password = "letmein";
    Package package = MakePackage(folder_, {{"secret.txt", TextBytes("secret")}}, false, 0, options);
    fs::path target = folder_ / "out";
    wine::Run run = Run(package, "/s /f " + wine::WinPath(target));
    EXPECT_EQ(run.exitCode, 35u);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_FALSE(fs::exists(target));
}

// A locale of the C library made for Wine runs under LOCPATH (the machine
// need not have it installed): Wine takes its ANSI code page from it.
std::string MadeLocale(const std::string& name) {
    const fs::path folder = fs::path(KV_BINARY_DIR) / "locales";
    const std::string language = name.substr(0, name.find('.'));
    if (!fs::exists(folder / name)) {
        fs::create_directories(folder);
        std::system(("localedef -i " + language + " -f UTF-8 '" + (folder / name).string() + "' >/dev/null 2>&1").c_str());
    }
    return folder.string();
}

// Names beyond ASCII are stored as UTF-8 and marked so; the stub writes them
// in the system's ANSI code page: Latin-1 on a Western system (1252),
// Cyrillic on a Russian one (1251), Japanese on a Japanese one (932). A name
// the code page cannot show stops the run with 308, never writing a wrong
// name.
TEST_F(StubExtract, NamesBeyondAsciiUnpackAsPackedInTheSystemsCodePage) {
    struct Case {
        const char* locale;
        std::vector<std::string> names;
        uint32_t exitCode;
    } cases[] = {
        {"en_US.UTF-8", {"h\xC3\xA9llo.txt", "plain.txt", "sub/\xC3\xA5ngstr\xC3\xB6m.txt"}, 0},
        {"ru_RU.UTF-8", {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt"}, 0},
        {"ja_JP.UTF-8", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "\xE8\xA1\xA8/x.txt"}, 0},
        {"en_US.UTF-8", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"}, 308},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.names.front());
        const std::string locales = MadeLocale(c.locale);
        ASSERT_TRUE(fs::exists(fs::path(locales) / c.locale)) << "localedef could not make " << c.locale;
        fs::path work = folder_ / std::to_string(n++);
        std::vector<SourceFile> tree;
        for (const auto& name : c.names) tree.push_back({name, TextBytes(name)});
        Package package = MakePackage(work, tree, true, 0);
        for (const CabinetFile& file : package.files)
            EXPECT_EQ((file.attributes & 0x80) != 0, file.name != "plain.txt") << file.name;
        fs::path target = work / "out";
        wine::RunOptions options;
        options.environment = {{"LOCPATH", locales}, {"LC_ALL", c.locale}};
        wine::Run run = Run(package, "/s /f \"" + wine::WinPath(target) + "\"", options);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        for (const auto& name : c.names) {
            if (c.exitCode == 0)
                EXPECT_TRUE(wine::ReadBytes(target / name) == TextBytes(name)) << name;
            else
                EXPECT_FALSE(fs::exists(target / name)) << name;
        }
        if (c.exitCode != 0 && fs::exists(target)) EXPECT_TRUE(fs::is_empty(target));
    }
}

TEST_F(StubExtract, DamagedPackagesEndWithAnErrorAndLeaveNoPiece) {
    Package package = MakePackage(folder_, VariedTree(), true, 0);
    Bytes whole = wine::ReadBytes(package.path);
    size_t pieceStart = whole.size() - package.pieces[0].size();
    Bytes flipped = whole;
    flipped[pieceStart + package.pieces[0].size() / 2] ^= 0x10;
    Bytes truncated(whole.begin(), whole.end() - 5000);
    // A piece with the right size and CRC-32 that is no cabinet.
    PackageOptions plain;
    plain.welcomePage = false;
    Bytes notCabinet = WritePackage(Stub(), plain, {TextBytes("this is not a cabinet at all")});
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t exitCode;
    } cases[] = {
        {"flipped byte", flipped, 2},
        {"truncated", truncated, 2},
        {"not a cabinet", notCabinet, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package damaged = package;
        damaged.path = folder_ / "damaged.exe";
        wine::WriteBytes(damaged.path, c.bytes);
        fs::path target = folder_ / "out";
        fs::remove_all(target);
        wine::Run run = Run(damaged, "/s /f " + wine::WinPath(target));
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(run.boxes.empty());
        EXPECT_TRUE(!fs::exists(target) || fs::is_empty(target));
    }
}

TEST_F(StubExtract, NamesLeavingTheDestinationAreRefusedWithNothingWrittenOutside) {
    for (bool keepPaths : {true, false}) {
        SCOPED_TRACE(keepPaths ? "folder paths" : "flat");
        fs::path work = folder_ / (keepPaths ? "paths" : "flat");
        fs::path target = work / "a" / "b" / "out";
        fs::create_directories(target);
        std::vector<CabinetFile> files(2);
        files[0].name = "good.txt";
        files[0].data = TextBytes("good");
        files[1].name = keepPaths ? "sub/../../escaped.txt" : "..\\..\\escaped.txt";
        files[1].data = TextBytes("evil");
        PackageOptions options;
        options.welcomePage = false;
        options.keepFolderPaths = keepPaths;
        Package package;
        package.path = work / "package.exe";
        wine::WriteBytes(package.path, WritePackage(Stub(), options, {BuildCabinet(files, CompressionChoice{})}));
        wine::Run run = Run(package, "/s /f " + wine::WinPath(target));
        EXPECT_EQ(run.exitCode, 304u);   // "Corrupt cabinet file!"
        EXPECT_TRUE(fs::exists(target / "good.txt"));
        for (const fs::path& folder : {target, target.parent_path(), target.parent_path().parent_path()})
            EXPECT_FALSE(fs::exists(folder / "escaped.txt")) << folder;
    }
}

// ----------------------------------------------------------------------------
// The extension library

std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

size_t KvlFolders() {
    size_t count = 0;
    for (const std::string& name : wine::TempEntries()) count += name.rfind("kvl", 0) == 0;
    return count;
}

TEST_F(StubExtract, ExtensionLibrarySeesEveryFileAndEndsLast) {
    std::vector<SourceFile> tree = {
        {"keep.txt", TextBytes("kept")},
        {"skip.txt", TextBytes("skipped")},
        {"redirect.txt", TextBytes("moved elsewhere")},
        {"own.txt", TextBytes("written through the library's handle")},
    };
    PackageOptions options;
    options.extensionLibrary = wine::ReadBytes(wine::Win32Bin("ext_unpack.dll"));
    options.extensionEntries = EntryPackageStartup | EntryUnpackFile | EntryPackageShutdown;
    Package package = MakePackage(folder_, tree, false, 0, options);
    std::string kvlBefore = "PackageShutdown kvl=" + std::to_string(KvlFolders());
    struct Case {
        const char* mode;
        uint32_t exitCode;
        std::vector<std::string> files;   // what lands in the destination
        size_t unpackCalls;
    } cases[] = {
        {"mixed", 0, {"keep.txt", "moved.txt", "own.txt"}, 4},
        {"skipall", 0, {}, 4},
        {"abort", 311, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::path target = folder_ / c.mode;
        fs::path log = folder_ / (std::string(c.mode) + ".log");
        wine::RunOptions run;
        run.environment = {{"KV_EXT_MODE", c.mode}, {"KV_EXT_LOG", wine::WinPath(log)}};
        wine::Run result = Run(package, "/s /f " + wine::WinPath(target), run);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(result.boxes.empty());
        std::vector<std::string> files;
        for (const auto& entry : ListTree(target)) files.push_back(entry.first);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files);
        // Start first, one call per file offered, and the shutdown exactly
        // once, after the stub's temporary folder is gone.
        std::vector<std::string> calls = Lines(log);
        ASSERT_EQ(calls.size(), c.unpackCalls + 2);
        EXPECT_EQ(calls.front(), "PackageStartup");
        for (size_t i = 1; i <= c.unpackCalls; ++i) EXPECT_EQ(calls[i].rfind("UnpackFile " + wine::WinPath(target) + "\\", 0), 0u) << calls[i];
        EXPECT_EQ(calls.back(), kvlBefore);
    }
    // The redirected file is only where the library sent it; the library's
    // own handle got the bytes, and the file its date.
    fs::path mixed = folder_ / "mixed";
    EXPECT_TRUE(wine::ReadBytes(mixed / "moved.txt") == TextBytes("moved elsewhere"));
    EXPECT_TRUE(wine::ReadBytes(mixed / "own.txt") == TextBytes("written through the library's handle"));
    auto own = std::find_if(package.files.begin(), package.files.end(), [](const CabinetFile& f) { return f.name == "own.txt"; });
    ASSERT_NE(own, package.files.end());
    EXPECT_EQ(ListTree(mixed)["own.txt"].date, own->date);
}

// ----------------------------------------------------------------------------
// The package command

// A package whose files include the command recorder under the given names.
Package CommandPackage(const fs::path& folder, const std::vector<std::string>& programs, PackageOptions options,
                       std::vector<SourceFile> extra = {}) {
    Bytes recorder = wine::ReadBytes(wine::Win32Bin("record_args.exe"));
    for (const std::string& name : programs) extra.push_back({name, recorder});
    return MakePackage(folder, extra, false, 0, options);
}

TEST_F(StubExtract, ProgramCommandGetsTheQuotedLineAndGivesItsExitCode) {
    PackageOptions options;
    options.runCommand = "setup.exe";
    options.runArguments = "/x \"y z\"";
    Package package = CommandPackage(folder_, {"setup.exe", "tool.exe"}, options);
    fs::path target = folder_ / "out dir";
    fs::path log = folder_ / "record.log";
    wine::RunOptions run;
    run.environment = {{"KV_RECORD_FILE", wine::WinPath(log)}, {"KV_RECORD_EXIT", "3"}};
    // /e replaces the header's command; nothing behind /a is a switch.
    wine::Run result = Run(package, "/s /f \"" + wine::WinPath(target) + "\" /e tool.exe /a -q /d", run);
    EXPECT_EQ(result.exitCode, 3u);
    EXPECT_TRUE(result.boxes.empty());
    EXPECT_EQ(Lines(log), (std::vector<std::string>{
                              "\"" + wine::WinPath(target) + "\\tool.exe\" -q /d /x \"y z\"",
                              wine::WinPath(target),
                          }));
}

// A command that cannot start says so in a box, silent run or not, and the
// run ends with 12.
TEST_F(StubExtract, ACommandThatCannotStartEndsWith12AndABox) {
    PackageOptions options;
    options.runCommand = "missing.exe";
    Package package = MakePackage(folder_, {{"a.txt", TextBytes("a")}}, false, 0, options);
    wine::Run run = Run(package, "/s /f \"" + wine::WinPath(folder_ / "out") + "\"");
    EXPECT_EQ(run.exitCode, 12u) << run.output;
    ASSERT_EQ(run.boxes.size(), 1u) << run.output;
    EXPECT_EQ(run.boxes[0].caption, "Unable to Execute!");
    EXPECT_EQ(run.boxes[0].text, "\"missing.exe\"");
}

TEST_F(StubExtract, ExtractToTempRunsTheCommandThereAndRemovesEverything) {
    PackageOptions options;
    options.runCommand = "setup.exe";
    options.targetFolder = wine::WinPath(folder_ / "never used");
    Package package = CommandPackage(folder_, {"setup.exe"}, options,
                                     {{"locked.txt", TextBytes("read-only in the temporary folder"), true},
                                      {"sub/inner.txt", TextBytes("inner")}});
    fs::path log = folder_ / "record.log";
    wine::RunOptions run;
    // The command hands over to a process of its own that reads an unpacked
    // file a moment after the command has ended: the clean-up waits for it.
    run.environment = {{"KV_RECORD_FILE", wine::WinPath(log)}, {"KV_RECORD_HANDOVER_MS", "1500"},
                       {"KV_RECORD_READ", "inner.txt"}};
    wine::Run result = Run(package, "/s /d", run);
    EXPECT_EQ(result.exitCode, 0u);
    std::vector<std::string> lines = Lines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("\\Temp\\kvl"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[0], "\"" + lines[1] + "\\setup.exe\"");
    EXPECT_EQ(lines[2], "read inner");
    EXPECT_FALSE(fs::exists(folder_ / "never used"));
    // TearDown: the folder with the files, read-only one included, is gone.
}

TEST_F(StubExtract, DocumentGoesToTheShellWithoutWaiting) {
    // Documents of this kind open with the recorder, which stays a while.
    std::string opener = "\"" + wine::WinPath(wine::Win32Bin("record_args.exe")) + "\" \"%1\" %*";
    std::string reg = "wine reg add 'HKCR\\";
    ASSERT_EQ(std::system((reg + ".kvdoc' /ve /d kvdocfile /f >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system((reg + "kvdocfile\\shell\\open\\command' /ve /d '" + opener + "' /f >/dev/null 2>&1").c_str()), 0);

    PackageOptions options;
    options.runCommand = "notes.kvdoc";
    options.runArguments = "--from-package";
    Package package = MakePackage(folder_, {{"notes.kvdoc", TextBytes("a document")}}, false, 0, options);
    fs::path target = folder_ / "out";
    fs::path log = folder_ / "record.log";
    wine::RunOptions run;
    run.environment = {{"KV_RECORD_FILE", wine::WinPath(log)}, {"KV_RECORD_SLEEP", "40000"},
                       {"KV_RECORD_EXIT", "5"}};
    wine::Run result = Run(package, "/s /f " + wine::WinPath(target) + " /a --from-switch", run);
    // The opener's exit code never reaches the stub, which did not wait.
    EXPECT_EQ(result.exitCode, 0u);
    // The stub ends at once, without a wait of its own, so the opener may
    // not have written its lines yet; it has not written its "done" at the
    // end of its 40 s either: the stub ended first.
    for (int i = 0; i < 200 && Lines(log).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> lines = Lines(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("notes.kvdoc"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("--from-package"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("--from-switch"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], wine::WinPath(target));
}

TEST_F(StubExtract, EndingTheSessionCleansUpWhileTheCommandRuns) {
    PackageOptions options;
    options.runCommand = "setup.exe";
    options.targetFolder = wine::WinPath(folder_ / "never used");
    options.extensionLibrary = wine::ReadBytes(wine::Win32Bin("ext_unpack.dll"));
    options.extensionEntries = EntryPackageStartup | EntryUnpackFile | EntryPackageShutdown;
    Package package = CommandPackage(folder_, {"setup.exe"}, options);
    // The library and the command write to one log, so it shows the order.
    fs::path log = folder_ / "run.log";
    wine::RunOptions run;
    run.environment = {{"KV_RECORD_FILE", wine::WinPath(log)}, {"KV_EXT_LOG", wine::WinPath(log)},
                       {"KV_RECORD_SLEEP", "20000"}};
    wine::Run result;
    std::thread stub([&] { result = Run(package, "/s /d", run); });
    for (int i = 0; i < 600 && Lines(log).size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::system("wine wineboot --end-session >/dev/null 2>&1");
    stub.join();
    // Windows ends the program with the session; the command goes on.
    EXPECT_EQ(result.exitCode, 0u);
    for (int i = 0; i < 400 && Lines(log).size() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> lines = Lines(log);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "PackageStartup");
    EXPECT_EQ(lines[1].rfind("UnpackFile ", 0), 0u);
    EXPECT_NE(lines[2].find("setup.exe"), std::string::npos);
    // The clean-up ran inside the wait, before the command ended.
    EXPECT_EQ(lines[4].rfind("PackageShutdown", 0), 0u);
    EXPECT_EQ(lines[5], "done");
    // The running command kept its folder: it is left for the next start of
    // Windows.
    for (const std::string& name : wine::TempEntries())
        if (std::find(tempBefore_.begin(), tempBefore_.end(), name) == tempBefore_.end())
            fs::remove_all(wine::TempFolder() / name);
}

// A small file system as a drive of its own, to fill up.
class SmallDrive {
public:
    explicit SmallDrive(const fs::path& mountPoint) : mountPoint_(mountPoint) {
        fs::create_directories(mountPoint_);
        if (mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=1m") != 0) return;
        mounted_ = true;
        link_ = fs::path(wine::Prefix()) / "dosdevices" / "y:";
        fs::remove(link_);
        fs::create_directory_symlink(mountPoint_, link_);
    }
    ~SmallDrive() {
        if (!mounted_) return;
        fs::remove(link_);
        umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path mountPoint_, link_;
    bool mounted_ = false;
};

TEST_F(StubExtract, DecliningTheDiskSpacePromptSkipsTheCommand) {
    SmallDrive drive(folder_ / "small");
    if (!drive.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
    PackageOptions options;
    options.runCommand = "setup.exe";
    Package package = CommandPackage(folder_, {"setup.exe"}, options, {{"large.bin", MixedBytes(3000000, 4)}});
    fs::path log = folder_ / "record.log";
    wine::RunOptions run;
    run.answer = "cancel";
    run.environment = {{"KV_RECORD_FILE", wine::WinPath(log)}};
    wine::Run result = Run(package, "/s /f Y:\\out", run);
    EXPECT_EQ(result.exitCode, kExitDiskSpaceDeclined);
    ASSERT_EQ(result.boxes.size(), 1u) << result.output;
    EXPECT_NE(result.boxes[0].text.find("There is not enough space on drive Y:\\ to extract this package."),
              std::string::npos)
        << result.boxes[0].text;
    EXPECT_NE(result.boxes[0].text.find("Please free up 2."), std::string::npos) << result.boxes[0].text;
    EXPECT_FALSE(fs::exists(log));
}

}  // namespace
