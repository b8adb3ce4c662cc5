// The stub's wizard under Wine and Xvfb, driven as a person would drive it
// (tests/win32/helpers/wizard_driver.cpp): the pages in order with their
// buttons and texts, the destination checks, Cancel while files are written,
// the overwrite question, the package command and the start prompt; every
// page is photographed into build/.../screenshots (the README's pictures come
// from language_test.cpp, with the texts that packages get by default).
#include <gtest/gtest.h>

#include <map>

#include "pack/cabinet_writer.h"
#include "e2e/wizard_harness.h"
#include "pack/package_writer.h"
#include "package/package_constants.h"

namespace {

using wine::Box;
using wine::Bytes;
namespace fs = std::filesystem;

Bytes Stub() {
    static const Bytes stub = wine::ReadBytes(wine::StubPath());
    return stub;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes PatternBytes(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t state = seed * 2654435761u + 7;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = (i / 512) % 2 ? uint8_t(state >> 24) : uint8_t("wizard "[i % 7]);
    }
    return bytes;
}

using Files = std::map<std::string, Bytes>;

Bytes Cabinet(const Files& files) {
    std::vector<CabinetFile> entries;
    for (const auto& [name, data] : files) entries.push_back({name, data});
    return BuildCabinet(entries, CompressionChoice{});
}

// One piece per map.
fs::path WritePackageFile(const fs::path& path, const PackageOptions& options, const std::vector<Files>& pieces) {
    std::vector<Bytes> cabinets;
    for (const Files& files : pieces) cabinets.push_back(Cabinet(files));
    wine::WriteBytes(path, WritePackage(Stub(), options, cabinets));
    return path;
}

Files ReadFolder(const fs::path& folder) {
    Files files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.is_regular_file()) files[entry.path().filename()] = wine::ReadBytes(entry.path());
    return files;
}

// A language file that gives every page its real texts, larger dialog and
// heading fonts, and its own button texts.
const char* const kLanguageFile = R"([Strings]
4=Acme Setup
32=Stop unpacking the files?
52=That drive does not exist.
[WizardButtons]
1=< &Previous
2=&Continue >
3=Stop
4=Setup Wizard
[FinishButton]
1=&Done
[Fonts]
6001=10,DejaVu Sans
6002=9,MS Shell Dlg
328=14,DejaVu Sans
[Dialog1000]
0=Welcome
100=Welcome to %s
101=This wizard unpacks %s onto your computer. Close any programs you are running, then click Continue.
[Dialog1001]
0=Licence agreement
1=Please read the licence terms below before you go on.
121=I &accept the terms of the licence agreement
122=I do &not accept the terms of the licence agreement
[Dialog1002]
0=Destination folder
1=Choose where the files are unpacked.
101=The files are unpacked into the folder below. To use another folder, type its path or click Browse.
102=&Destination folder:
103=B&rowse...
[Dialog1003]
0=Password
1=This package is protected by a password.
107=Type the password that came with the package, then click Continue.
106=&Password:
[Dialog1005]
0=Unpacking
1=Please wait while the files are unpacked.
124=%s is being unpacked.
125=Unpacking %s...
126=Preparing the files...
[Dialog1006]
100=%s is ready
101=Every file was unpacked. Click Done to close this wizard.
)";

class StubWizard : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = wine::WorkFolder(std::string("wizard-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        tempBefore_ = wine::TempEntries();
    }
    // Every way a wizard run ends (finished, cancelled, failed) leaves the
    // temporary folder as it found it.
    void TearDown() override { EXPECT_EQ(wine::TempEntries(), tempBefore_); }

    fs::path folder_;
    std::vector<std::string> tempBefore_;
};

TEST_F(StubWizard, MainPathWithLanguageFileUnpacksEveryFile) {
    Files files = {{"readme.txt", TextBytes("Read me first.\r\n")},
                   {"tool.bin", PatternBytes(200000, 1)},
                   {"empty.dat", {}}};
    fs::path target = folder_ / "installed" / "Acme Tools";   // missing: made on Next
    PackageOptions options;
    options.title = "Acme Tools 2.1";
    options.licenseText = "ACME TOOLS LICENCE\r\n\r\nYou may use these tools on any number of computers.";
    options.password = "open sesame";
    options.targetFolder = wine::WinPath(target);
    options.showFolderPage = true;
    options.languageFile = TextBytes(kLanguageFile);
    fs::path package = WritePackageFile(folder_ / "acme.exe", options, {files});
    const std::string kNextOn = "back=E next=E finish=H cancel=E";

    wizard::Run run = wizard::Drive(package, "", {
        "page 1000",
        "caption Acme Tools 2.1 - Setup Wizard",
        "buttons back=D next=E finish=H cancel=E",
        "text 12323 < &Previous",
        "text 12324 &Continue >",
        "text 2 Stop",
        "shot welcome",
        "click 12324",
        "page 1001",
        "text 121 I &accept the terms of the licence agreement",
        "checked 122 1",
        "buttons back=E next=D finish=H cancel=E",
        "click 121",
        "buttons " + kNextOn,
        "click 122",
        "buttons back=E next=D finish=H cancel=E",
        "click 121",
        "buttons " + kNextOn,
        "shot licence",
        "click 12324",
        "page 1003",
        "buttons back=E next=D finish=H cancel=E",
        "type 1028 open",
        "buttons back=E next=D finish=H cancel=E",
        "type 1028 open sesame",
        "buttons " + kNextOn,
        "shot password",
        "click 12323",
        "page 1001",
        "checked 121 1",
        "click 12324",
        "page 1003",
        "buttons " + kNextOn,
        "click 12324",
        "page 1002",
        "text 1000 " + wine::WinPath(target),
        "text 102 &Destination folder:",
        "shot destination",
        "browse",
        "text 1000 " + wine::WinPath(target),
        "type 1000 Q:",
        "click 12324",
        "box ok That drive does not exist.",
        "page 1002",
        // The spaces around the typed folder are not part of it.
        "type 1000   " + wine::WinPath(target),
        "click 12324",
        "page 1006",
        "buttons back=H next=H finish=E cancel=D",
        "text 12325 &Done",
        "text 100 Acme Tools 2.1 is ready",
        "shot finish",
        "click 12325",
        "exit 0",
    });
    ASSERT_TRUE(run.completed) << run.output;
    EXPECT_EQ(run.boxes, (std::vector<Box>{{"Acme Tools 2.1", "That drive does not exist."}}));
    EXPECT_EQ(ReadFolder(target), files);
}

TEST_F(StubWizard, CancelDuringExtractionAsksAndOnlyYesStops) {
    Files files;
    for (int i = 0; i < 14; ++i) files["file" + std::to_string(10 + i) + ".txt"] = TextBytes("part " + std::to_string(i));
    fs::path target = folder_ / "out";
    fs::create_directories(target);
    PackageOptions options;
    options.title = "Acme Tools 2.1";
    options.welcomePage = false;
    options.targetFolder = wine::WinPath(target);
    options.languageFile = TextBytes(kLanguageFile);
    options.extensionLibrary = wine::ReadBytes(wine::Win32Bin("ext_slow.dll"));
    options.extensionEntries = EntryUnpackFile;
    fs::path package = WritePackageFile(folder_ / "slow.exe", options, {files});
    wine::RunOptions slow;
    slow.environment = {{"KV_EXT_DELAY_MS", "700"}};

    wizard::Run run = wizard::Drive(package, "", {
        "page 1005",
        "buttons back=D next=D finish=H cancel=E",
        "text 124 Acme Tools 2.1 is being unpacked.",
        "sleep 1000",
        "shot progress",
        "click 2",
        "box no Stop unpacking the files?",
        "sleep 3000",
        "page 1005",
        "click 2",
        "boxup",
        "files " + wine::WinPath(target),
        "box yes",
        "nobox 3000",
        "exit 0",
    }, slow);
    ASSERT_TRUE(run.completed) << run.output;
    // The question comes up between two files or after a file's data and
    // before it is closed, and the unpacking waits for the answer: the file
    // of that moment is already whole, is kept, and no other follows.
    std::map<std::string, size_t> asked, after;
    for (const auto& line : run.lines) {
        if (line.rfind("file\t", 0) != 0) continue;
        size_t tab = line.find('\t', 5);
        asked[line.substr(5, tab - 5)] = std::stoul(line.substr(tab + 1));
    }
    Files now = ReadFolder(target);
    for (const auto& [name, data] : now) {
        after[name] = data.size();
        EXPECT_EQ(data, files[name]) << name;
    }
    EXPECT_EQ(after, asked) << "Yes must write nothing more";
    EXPECT_GE(now.size(), 4u) << "No must let the extraction go on";
    EXPECT_LT(now.size(), files.size()) << "Yes must stop it";
}

// The command package: start prompt, the two-choice destination page (by
// switches, without a folder in the package), no finish page; the wizard
// ends by itself and the command's exit code is the program's.
TEST_F(StubWizard, CommandPackageEndsByItselfWithTheCommandsExitCode) {
    fs::path target = folder_ / "chosen";
    PackageOptions options;
    options.title = "Acme Tools 2.1";
    options.startPrompt = "Install Acme Tools?";
    options.welcomePage = false;
    options.runCommand = "setup.exe";
    Files files = {{"setup.exe", wine::ReadBytes(wine::Win32Bin("record_args.exe"))}, {"data.txt", TextBytes("data")}};
    ASSERT_FALSE(files["setup.exe"].empty());
    fs::path package = WritePackageFile(folder_ / "command.exe", options, {files});
    wine::RunOptions exitSeven;
    exitSeven.environment = {{"KV_RECORD_EXIT", "7"}, {"KV_RECORD_FILE", wine::WinPath(folder_ / "record.txt")}};

    wizard::Run run = wizard::Drive(package, "/p /pd", {
        "box yes Install Acme Tools?",
        "page 1007",
        // Without a language file the caption is the title, a hyphen and a space.
        "caption Acme Tools 2.1 - ",
        "buttons back=D next=E finish=H cancel=E",
        "checked 107 0",
        "checked 101 0",
        "click 12324",
        "nobox 1500",
        "page 1007",
        "click 107",
        "enabled 1000 0",
        "click 101",
        "enabled 1000 1",
        "type 1000 " + wine::WinPath(target),
        "shot destination-choice",
        "click 12324",
        "exit 7",
    }, exitSeven);
    ASSERT_TRUE(run.completed) << run.output;
    EXPECT_EQ(run.boxes, (std::vector<Box>{{"Acme Tools 2.1", "Install Acme Tools?"}}));
    EXPECT_EQ(ReadFolder(target), files);
    EXPECT_TRUE(fs::exists(folder_ / "record.txt"));
}

// A file that cannot be written (a folder of its name is in the way) fails
// the unpacking: the finish page says so and why, the exit code is the
// failure's message, and a package command does not run on partial files.
TEST_F(StubWizard, AFailedUnpackingIsReportedAsSuchAndRunsNoCommand) {
    const std::string kCancelled = "The package decompression has been cancelled.";
    fs::path target = folder_ / "target";
    fs::create_directories(target / "data.txt");
    PackageOptions options;
    options.title = "Acme Tools 2.1";
    options.welcomePage = false;
    options.targetFolder = wine::WinPath(target);
    Files files = {{"data.txt", TextBytes("data")}, {"setup.exe", wine::ReadBytes(wine::Win32Bin("record_args.exe"))}};
    fs::path package = WritePackageFile(folder_ / "fails.exe", options, {files});
    const std::vector<std::string> replace = {"page 1005", "dialog", "click 109", "closed", "box ok"};
    std::vector<std::string> script = replace;
    script.insert(script.end(), {"frame", "page 1006", "text 100 Acme Tools 2.1 was not unpacked",
                                 "text 101 " + kCancelled, "click 12325", "nobox 1500", "exit 311"});
    wizard::Run run = wizard::Drive(package, "", script);
    ASSERT_TRUE(run.completed) << run.output;
    EXPECT_EQ(run.boxes.size(), 1u) << run.output;   // the system's reason, with the file's path

    // With a command there is no finish page: the failure's message comes
    // after the wizard, and the command does not run.
    options.runCommand = "setup.exe";
    package = WritePackageFile(folder_ / "fails-command.exe", options, {files});
    wine::RunOptions record;
    record.environment = {{"KV_RECORD_FILE", wine::WinPath(folder_ / "record.txt")}};
    script = replace;
    script.insert(script.end(), {"box ok " + kCancelled, "exit 311"});
    run = wizard::Drive(package, "", script, record);
    ASSERT_TRUE(run.completed) << run.output;
    EXPECT_FALSE(fs::exists(folder_ / "record.txt"));
}

// Cancel on every page before the unpacking, and the frame's close box:
// the wizard ends at once with nothing unpacked and exit code 0.
TEST_F(StubWizard, CancelBeforeTheUnpackingEndsWithNothingUnpacked) {
    fs::path target = folder_ / "never";
    PackageOptions options;
    options.licenseText = "Terms.";
    options.password = "pw";
    options.targetFolder = wine::WinPath(target);
    options.showFolderPage = true;
    fs::path package = WritePackageFile(folder_ / "cancel.exe", options, {{{"a.txt", TextBytes("a")}}});
    const std::vector<std::string> toPassword = {"page 1000", "click 12324", "page 1001", "click 121",
                                                 "click 12324", "page 1003"};
    struct Case {
        const char* name;
        std::vector<std::string> script;
    } cases[] = {
        {"welcome", {"page 1000", "click 2"}},
        {"licence", {"page 1000", "click 12324", "page 1001", "click 2"}},
        {"password", {"click 2"}},
        {"destination", {"type 1028 pw", "click 12324", "page 1002", "click 2"}},
        {"close box", {"page 1000", "close"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> script = c.script;
        if (std::string(c.name) == "password" || std::string(c.name) == "destination")
            script.insert(script.begin(), toPassword.begin(), toPassword.end());
        script.insert(script.end(), {"nobox 1000", "exit 0"});
        wizard::Run run = wizard::Drive(package, "", script);
        ASSERT_TRUE(run.completed) << run.output;
        EXPECT_TRUE(run.boxes.empty());
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(StubWizard, StartPromptAnsweredNoEndsWithNothingUnpacked) {
    fs::path target = folder_ / "never";
    PackageOptions options;
    options.startPrompt = "Install Acme Tools?";
    options.targetFolder = wine::WinPath(target);
    fs::path package = WritePackageFile(folder_ / "prompt.exe", options, {{{"a.txt", TextBytes("a")}}});
    wizard::Run run = wizard::Drive(package, "", {"box no Install Acme Tools?", "nobox 1500", "exit 0"});
    ASSERT_TRUE(run.completed) << run.output;
    EXPECT_EQ(run.boxes, (std::vector<Box>{{"Karvello", "Install Acme Tools?"}}));
    EXPECT_FALSE(fs::exists(target));
}

// Existing files over two pieces: each answer of the overwrite question, by
// button and by key. "old" marks a file left alone, "new" one replaced.
TEST_F(StubWizard, OverwriteQuestionAnswersHoldForTheFileAndTheRest) {
    std::vector<Files> pieces = {
        {{"f1.txt", TextBytes("new 1")}, {"f2.txt", TextBytes("new 2")}, {"f3.txt", TextBytes("new 3")},
         {"f4.txt", TextBytes("new 4")}},
        {{"f5.txt", TextBytes("new 5")}, {"f6.txt", TextBytes("new 6")}, {"f7.txt", TextBytes("new 7")}},
    };
    struct Case {
        const char* name;
        std::vector<std::string> answers;   // driver commands while the question is up
        std::string expected;               // per file f1..f7: o (old), n (new), - (absent)
    };
    // f7 is not there beforehand; once the user cancels nothing more is written.
    const Case cases[] = {
        {"yes, no, yes to all (same and later piece)",
         {"dialog", "caption File already there", "text 109 &Replace", "shot overwrite", "click 109", "closed",
          "dialog", "click 110",
          "closed", "dialog", "click 111", "closed"},
         "nonnnnn"},
        {"enter is yes, no to all", {"dialog", "key enter", "closed", "dialog", "click 112", "closed"}, "nooooon"},
        {"escape cancels", {"dialog", "key escape", "closed"}, "oooooo-"},
        {"cancel button", {"dialog", "click 2", "closed"}, "oooooo-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = folder_ / "target";
        fs::remove_all(target);
        fs::create_directories(target);
        for (int i = 1; i <= 6; ++i) wine::WriteBytes(target / ("f" + std::to_string(i) + ".txt"), TextBytes("old"));
        PackageOptions options;
        options.welcomePage = false;
        options.targetFolder = wine::WinPath(target);
        options.languageFile = TextBytes("[Dialog1004]\n0=File already there\n109=&Replace\n");
        fs::path package = WritePackageFile(folder_ / "overwrite.exe", options, pieces);
        std::vector<std::string> script = {"page 1005"};
        script.insert(script.end(), c.answers.begin(), c.answers.end());
        script.insert(script.end(), {"frame", "page 1006", "click 12325", "exit 0"});
        wizard::Run run = wizard::Drive(package, "", script);
        ASSERT_TRUE(run.completed) << run.output;
        EXPECT_TRUE(run.boxes.empty());
        std::string seen;
        Files now = ReadFolder(target);
        for (int i = 1; i <= 7; ++i) {
            auto found = now.find("f" + std::to_string(i) + ".txt");
            seen += found == now.end() ? '-' : found->second == TextBytes("old") ? 'o' : 'n';
        }
        EXPECT_EQ(seen, c.expected);
        EXPECT_NE(run.Line("ok dialog").find("frame disabled"), std::string::npos) << run.output;
    }
}

}  // namespace
