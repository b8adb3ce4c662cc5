// The stub's start-up under Wine: what a user sees and the exit code, for
// packages whose header, language file or extension library decide the run.
#include <gtest/gtest.h>

#include "pack/cabinet_writer.h"
#include "e2e/wine_harness.h"
#include "pack/package_writer.h"
#include "package/package_constants.h"

namespace {

using wine::Box;
using wine::Bytes;
namespace fs = std::filesystem;

// Box texts are compared exactly, including the double space.
const char* const kNoPackage = "This program is used internally by Karvello.  It should not be executed directly.";
const char* const kBadHeader = "Bad or missing header information!";
const char* const kExtensionInit = "Unable to initialize the extension DLL.";

// The stub is read once into a function-local static and returned by copy, so callers cannot
// change the cached bytes.
Bytes Stub() {
    static const Bytes stub = wine::ReadBytes(wine::StubPath());
    return stub;
}

// A one-piece package of one small file, for the runs that get as far as
// extracting.
fs::path MakePackage(const fs::path& folder, const PackageOptions& options) {
    // Every call writes to the same path, so a later call in a test replaces the earlier package.
    fs::path path = folder / "package.exe";
    CabinetFile file;
    file.name = "hello.txt";
    file.data = {'h', 'e', 'l', 'l', 'o'};
    wine::WriteBytes(path, WritePackage(Stub(), options, {BuildCabinet({file}, CompressionChoice{})}));
    return path;
}

// Every case starts from these options, with only the welcome page turned off.
PackageOptions Plain() {
    PackageOptions options;
    options.welcomePage = false;
    return options;
}

// A language file, compressed with the platform's LZ format by mscompress,
// padded so that the compressed form really differs from the text.
Bytes CompressedLanguageFile(const fs::path& folder, const std::string& strings) {
    std::string text = "; Karvello test language file\n";
    // 200 lines cycling through seven variants repeat enough to compress well, which is what lets
    // the size check below demand less than half.
    for (int i = 0; i < 200; ++i) text += "; padding line " + std::to_string(i % 7) + " of the language file\n";
    text += "[Strings]\n" + strings;
    fs::path ini = folder / "lang.ini";
    // Removing the old output first ensures that a failed mscompress cannot leave a stale file to
    // be read below.
    fs::remove(folder / "lang.ini_");
    wine::WriteBytes(ini, Bytes(text.begin(), text.end()));
    EXPECT_EQ(std::system(("mscompress '" + ini.string() + "' >/dev/null").c_str()), 0);
    Bytes compressed = wine::ReadBytes(folder / "lang.ini_");
    // SZDD is the signature of this LZ format.
    EXPECT_EQ(std::string(compressed.begin(), compressed.begin() + 4), "SZDD");
    EXPECT_LT(compressed.size(), text.size() / 2);
    return compressed;
}

class StubStartup : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a work folder named after it, plus a sorted snapshot of the Wine
        // temporary folder for TearDown to compare against.
        folder_ = wine::WorkFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        tempBefore_ = wine::TempEntries();
    }
    // Start-up leaves nothing in the temporary folder, whatever the outcome.
    void TearDown() override { EXPECT_EQ(wine::TempEntries(), tempBefore_); }

    fs::path folder_;
    std::vector<std::string> tempBefore_;
};

// Without a package appended, the stub shows one box and exits with code 13.
TEST_F(StubStartup, BareStubExits13WithItsMessage) {
    wine::Run run = wine::RunProgram(wine::StubPath(), "");
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 13u);
    EXPECT_EQ(run.boxes, (std::vector<Box>{{"Karvello Error", kNoPackage}}));
}

TEST_F(StubStartup, UnreadableHeadersExit14EvenWhenSilent) {
    Bytes header = BuildHeader({4}, nullptr, HeaderRecordsOf(Plain()));
    Bytes badMagic = header;
    badMagic[0] = 'X';
    // The good package's data is just a four-byte cabinet signature. Dropping its last 6 bytes
    // gives the truncated case.
    Bytes good = AssemblePackage(Stub(), header, {Bytes{'M', 'S', 'C', 'F'}});
    Bytes truncated(good.begin(), good.end() - 6);   // headerLength runs past the end
    struct Case {
        const char* name;
        Bytes package;
    } cases[] = {{"bad magic", AssemblePackage(Stub(), badMagic, {})}, {"truncated", truncated}};
    // The two damaged headers must both give exit code 14 and the same single box.
    for (const Case& c : cases) {
        fs::path package = folder_ / (std::string(c.name) + ".exe");
        wine::WriteBytes(package, c.package);
        // The command line is read after the header, so /s cannot hide this box.
        wine::Run run = wine::RunProgram(package, "/s");
        ASSERT_TRUE(run.finished) << c.name << run.output;
        EXPECT_EQ(run.exitCode, 14u) << c.name;
        EXPECT_EQ(run.boxes, (std::vector<Box>{{"Karvello Error", kBadHeader}})) << c.name;
    }
}

// The record names a startup entry, but no library is packed. The box caption follows the title
// once one is set.
TEST_F(StubStartup, ExtensionEntriesWithoutLibraryExit48UnderTheTitle) {
    PackageOptions options = Plain();
    options.extraRecords = {ByteRecord(RecordExtensionEntries, EntryPackageStartup)};
    wine::Run run = wine::RunProgram(MakePackage(folder_, options), "");
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 48u);
    EXPECT_EQ(run.boxes, (std::vector<Box>{{"Karvello Error", kExtensionInit}}));

    options.title = "Acme Tools 2.1";
    run = wine::RunProgram(MakePackage(folder_, options), "");
    EXPECT_EQ(run.exitCode, 48u);
    EXPECT_EQ(run.boxes, (std::vector<Box>{{"Acme Tools 2.1", kExtensionInit}}));
}

TEST_F(StubStartup, LanguageFileReplacesTheTexts) {
    PackageOptions options = Plain();
    options.extraRecords = {ByteRecord(RecordExtensionEntries, EntryPackageStartup)};
    // Key 1 replaces the caption and key 48 replaces the message of error 48.
    options.languageFile = CompressedLanguageFile(folder_, "1=Fehler\n48=Die Erweiterung fehlt.\n");
    wine::Run run = wine::RunProgram(MakePackage(folder_, options), "");
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 48u);
    EXPECT_EQ(run.boxes, (std::vector<Box>{{"Fehler", "Die Erweiterung fehlt."}}));

    // Without the key the text is empty: the built-in table does not stand in.
    options.languageFile = CompressedLanguageFile(folder_, "1=Fehler\n14=Kopf kaputt\n");
    run = wine::RunProgram(MakePackage(folder_, options), "");
    EXPECT_EQ(run.exitCode, 48u);
    EXPECT_EQ(run.boxes, (std::vector<Box>{{"Fehler", ""}}));
}

TEST_F(StubStartup, ExtensionVetoExitsMinusOneWithoutAMessage) {
    PackageOptions options = Plain();
    options.extensionLibrary = wine::ReadBytes(wine::Win32Bin("ext_startup.dll"));
    options.extensionEntries = EntryPackageStartup | EntryPackageShutdown;
    fs::path package = MakePackage(folder_, options);
    fs::path log = folder_ / "ext.log";
    wine::RunOptions veto;
    // The library reads its answer and its log path from these variables; answer 1 vetoes the run.
    veto.environment = {{"KV_EXT_STARTUP_ANSWER", "1"}, {"KV_EXT_LOG", wine::WinPath(log)}};
    for (const char* tail : {"", "/s"}) {
        // The log is removed before each run so that it holds only that run's calls. The shutdown
        // entry is still called after a veto.
        fs::remove(log);
        wine::Run run = wine::RunProgram(package, tail, veto);
        ASSERT_TRUE(run.finished) << run.output;
        // An exit code of -1 appears as 0xFFFFFFFF in the full 32-bit code.
        EXPECT_EQ(run.exitCode, 0xFFFFFFFFu) << tail;
        EXPECT_TRUE(run.boxes.empty()) << tail;
        Bytes calls = wine::ReadBytes(log);
        EXPECT_EQ(std::string(calls.begin(), calls.end()), "PackageStartup\nPackageShutdown\n") << tail;
    }
    // Answering 0 lets the run go on.
    wine::RunOptions allow;
    // The second run passes no log variable.
    allow.environment = {{"KV_EXT_STARTUP_ANSWER", "0"}};
    fs::path out = folder_ / "out";
    wine::Run run = wine::RunProgram(package, "/s /f " + wine::WinPath(out), allow);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_TRUE(fs::exists(out / "hello.txt"));
}

TEST_F(StubStartup, SilentRunShowsNoMessageButKeepsTheResult) {
    PackageOptions options = Plain();
    options.password = "secret";
    fs::path out = folder_ / "out";
    // Without the password page the typed password is empty and fails the check.
    wine::Run run = wine::RunProgram(MakePackage(folder_, options), "/s /f " + wine::WinPath(out));
    ASSERT_TRUE(run.finished) << run.output;
    // Under /s the failed check yields exit code 35 with no box, and nothing is extracted.
    EXPECT_EQ(run.exitCode, 35u);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_FALSE(fs::exists(out / "hello.txt"));
}

TEST_F(StubStartup, StartPromptAsksUnlessSilent) {
    PackageOptions options = Plain();
    options.startPrompt = "Install the tools now?";
    fs::path package = MakePackage(folder_, options);
    wine::RunOptions no;
    no.answer = "no";
    // Every box is answered "no". The prompt appears under the caption "Karvello" because no title
    // is set, and the run exits 0.
    wine::Run run = wine::RunProgram(package, "", no);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.boxes, (std::vector<Box>{{"Karvello", "Install the tools now?"}}));

    fs::path out = folder_ / "out";
    // Under /s the prompt is not shown, so the "no" answer is never given and the file is
    // extracted.
    run = wine::RunProgram(package, "/s /f " + wine::WinPath(out), no);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_TRUE(fs::exists(out / "hello.txt"));
}

}  // namespace
