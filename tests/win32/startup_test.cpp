// Start-up pieces of the stub that run without a window: the command line,
// the path and text helpers, folder expansion and the header records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "header_record_cases.h"
#include "startup/extension.h"
#include "startup/main_flow.h"
#include "package/package_format.h"
#include "startup/package_open.h"
#include "base/texts.h"

namespace {

// Turns a null text into "(absent)" so that EXPECT_EQ on std::string can compare an absent field
// with an absent expectation and print it readably; building a std::string from a null pointer is
// undefined.
std::string Text(const char* text) { return text ? text : "(absent)"; }

// A run's settings as the header left them, before the command line.
void ResetSettings() {
    // Drops any loaded extension and every package setting, then installs the two values the
    // command-line table expects to survive when no switch replaces them. The lengths are exact:
    // "header.exe" has 10 characters and "C:\Header" has 9.
    UnloadExtension();
    FreePackageSettings();
    gSettings.runCommand = CopyText("header.exe", 10);
    gSettings.targetFolder = CopyText("C:\\Header", 9);
}

// GetTempPathA ends its result with a backslash; stripping it lets callers append "\\name" without
// doubling the separator.
std::string TempFolder() {
    char path[MAX_PATH];
    GetTempPathA(MAX_PATH, path);
    StripBackslash(path);
    return path;
}

// A fresh folder of this test run inside the temporary folder.
std::string ScratchFolder(const char* name) {
    // The process ID in the name keeps parallel runs out of each other's folders. The result of
    // CreateDirectoryA is not checked, so a folder left by an earlier run is reused.
    std::string folder = TempFolder() + "\\kvtest" + std::to_string(GetCurrentProcessId()) + "_" + name;
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    // A file that cannot be opened reads as an empty vector, because the iterator over a failed
    // stream is at its end at once.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class Startup : public ::testing::Test {
protected:
    // Every system-folder entry is released before FindSystemFolders fills the table again, so
    // each test starts from this machine's folders even after a test replaced them.
    void SetUp() override {
        ResetSettings();
        for (char*& entry : gSystemFolders.entries) FreeText(entry);
        FindSystemFolders();
    }
    void TearDown() override {
        UnloadExtension();
        // The language file is deleted while its path text still exists; FreePackageSettings
        // afterwards releases that text.
        if (gSettings.languageFilePath) DeleteFileA(gSettings.languageFilePath);
        FreePackageSettings();
    }
};

// ----------------------------------------------------------------------------
// Command line

struct CommandLineCase {
    const char* commandLine;
    bool silent;
    const char* runCommand;       // nullptr: absent
    const char* targetFolder;     // nullptr: absent
    const char* extraArguments;   // nullptr: absent
    // These three are the values ParseCommandLine should leave in folderChoiceSwitch,
    // folderPageSwitch and folderPageFormSwitch.
    FolderChoiceSwitch choice;
    FolderPageSwitch page;
    FolderPageFormSwitch form;
};

// These must equal the texts ResetSettings installs, because rows that touch neither /e nor /f
// expect them unchanged.
constexpr const char* kHeaderRun = "header.exe";
constexpr const char* kHeaderFolder = "C:\\Header";

// Where switches conflict, the later one wins: "/c /d" ends with ChoiceTemporary and "/d /c" with
// ChoiceKeep. "/pdx" and "/pd" set only the form, so "/p /pdx" keeps PageShow while "/pdx /pd"
// ends with FormTwoChoice and no page switch. "/p/s" leaves silent off, but "/p /s" turns it on.
const CommandLineCase kCommandLineCases[] = {
    {"/s", true, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageNone, FormNone},
    {"/S", true, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageNone, FormNone},
    {"-s", true, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageNone, FormNone},
    // A switch character inside a word still starts a switch.
    {"my-setup", true, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageNone, FormNone},
    {"nothing here at all", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageNone, FormNone},
    {"", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageNone, FormNone},
    // The folder keeps its inner space; the space before /s ends it.
    {"/fC:\\Program Files\\App /s", true, kHeaderRun, "C:\\Program Files\\App", nullptr, ChoiceNone, PageNone,
     FormNone},
    {"/f \"C:\\Program Files\\App\" /s", true, kHeaderRun, "C:\\Program Files\\App", nullptr, ChoiceNone,
     PageNone, FormNone},
    // Quotes do not protect a space before a dash: the folder ends there and -d is a switch.
    {"/f \"C:\\My -dir\"", false, kHeaderRun, "C:\\My", nullptr, ChoiceTemporary, PageNone, FormNone},
    {"/e setup.exe /a -q /r", false, "setup.exe", kHeaderFolder, "-q /r", ChoiceNone, PageNone, FormNone},
    {"/s /a", true, kHeaderRun, kHeaderFolder, "", ChoiceNone, PageNone, FormNone},
    // Nothing behind /a is a switch.
    {"/a /s /d", false, kHeaderRun, kHeaderFolder, "/s /d", ChoiceNone, PageNone, FormNone},
    // /e or /f as the last thing removes the header's value.
    {"/s /e", true, nullptr, kHeaderFolder, nullptr, ChoiceNone, PageNone, FormNone},
    {"/f", false, kHeaderRun, nullptr, nullptr, ChoiceNone, PageNone, FormNone},
    // An argument of white space only is present and empty.
    {"/e  /s", true, "", kHeaderFolder, nullptr, ChoiceNone, PageNone, FormNone},
    {"/p/s", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageShow, FormNone},
    {"/p /s", true, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageShow, FormNone},
    {"/px", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageHide, FormNone},
    {"/PX /p", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageShow, FormNone},
    {"/pd", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageNone, FormTwoChoice},
    {"/pdx", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageNone, FormSimple},
    {"/p /pdx", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageShow, FormSimple},
    {"/pdx /pd", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageNone, FormTwoChoice},
    {"/c /d", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceTemporary, PageNone, FormNone},
    {"/d /c", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceKeep, PageNone, FormNone},
    // Unknown letters and a bare switch character are ignored.
    {"/x /q- /s /", true, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageNone, FormNone},
    {"/p", false, kHeaderRun, kHeaderFolder, nullptr, ChoiceNone, PageShow, FormNone},
    {"-e \"run me.exe\" -f D:\\Out", false, "run me.exe", "D:\\Out", nullptr, ChoiceNone, PageNone, FormNone},
};

TEST_F(Startup, ParseCommandLineCases) {
    for (const CommandLineCase& c : kCommandLineCases) {
        // Settings are reset for each row because the parser changes only the fields its switches
        // name.
        ResetSettings();
        // ParseCommandLine takes a writable buffer, so each row gets its own copy of the literal,
        // including the terminator.
        std::vector<char> line(c.commandLine, c.commandLine + strlen(c.commandLine) + 1);
        EXPECT_EQ(ParseCommandLine(line.data()), 0);
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(gSettings.silent, c.silent);
        // The overwrite mode follows silent: OverwriteAll for a silent run, OverwriteAsk
        // otherwise.
        EXPECT_EQ(gSettings.overwriteMode, c.silent ? OverwriteAll : OverwriteAsk);
        EXPECT_EQ(Text(gSettings.runCommand), Text(c.runCommand));
        EXPECT_EQ(Text(gSettings.targetFolder), Text(c.targetFolder));
        EXPECT_EQ(Text(gSettings.extraArguments), Text(c.extraArguments));
        EXPECT_EQ(gSettings.folderChoiceSwitch, c.choice);
        EXPECT_EQ(gSettings.folderPageSwitch, c.page);
        EXPECT_EQ(gSettings.folderPageFormSwitch, c.form);
    }
}

TEST_F(Startup, LongSwitchArgumentIsCutTo259Characters) {
    // The folder argument is 400 characters long. The parser keeps its first 259 and still finds
    // the "/s" after the dropped rest, so the cut shortens the value without ending the scan.
    std::string line = "/f" + std::string(400, 'x') + " /s";
    ParseCommandLine(line.data());
    EXPECT_EQ(Text(gSettings.targetFolder), std::string(259, 'x'));
    EXPECT_TRUE(gSettings.silent);
}

// Random command lines, each placed right before an inaccessible page so that
// reading one byte past its terminator faults at once.
TEST_F(Startup, ParseCommandLineNeverReadsPastTheEnd) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const DWORD page = system.dwPageSize;
    // Two pages are reserved and committed. The second is then made inaccessible, so the first
    // byte past the first page faults.
    char* area = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(area, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(area + page, page, PAGE_NOACCESS, &old));
    // The alphabet is weighted toward switch characters, quotes and white space, since '-' appears
    // twice. It mixes known switch letters in both cases with 'q', which the parser does not know.
    const char alphabet[] = "/-- \"\t acdefpsxACDEFPSXq";
    uint32_t seed = 12345;
    // This is a linear congruential generator with a fixed seed, so every run tests the same
    // lines. The upper 16 bits are used because they vary more than the lower ones.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 20000; ++round) {
        // Every hundredth round allows up to 599 characters, long enough to pass the 259-character
        // cut. The other rounds stay under 24 characters to try many short switch mixes.
        size_t length = next() % (round % 100 == 0 ? 600 : 24);
        // The terminator falls on the last byte of the accessible page. For length 5, the line
        // starts at area + page - 6 and its zero sits at area + page - 1.
        char* line = area + page - length - 1;
        for (size_t i = 0; i < length; ++i) line[i] = alphabet[next() % (sizeof alphabet - 1)];
        line[length] = 0;
        ResetSettings();
        ASSERT_EQ(ParseCommandLine(line), 0);
        // Any field present must have been cut below PathBufferSize, however the random switches
        // and quotes fell.
        for (const char* field : {gSettings.runCommand, gSettings.targetFolder})
            if (field) {
                ASSERT_LT(strlen(field), size_t(PathBufferSize));
            }
    }
    VirtualFree(area, 0, MEM_RELEASE);
}

TEST(Trim, RemovesWhiteSpaceAtOneEnd) {
    struct Case {
        const char* text;
        const char* leading;
        const char* trailing;
    } cases[] = {
        {"  a b  ", "a b  ", "  a b"},
        {"\t\r\n\v\f x", "x", "\t\r\n\v\f x"},
        {"x \t\r\n\v\f", "x \t\r\n\v\f", "x"},
        {" \t ", "", ""},
        {"", "", ""},
    };
    // Both functions work in place. The cases show they treat \t, \r, \n, \v, \f and space as
    // white space, that text made only of white space becomes empty, and that an empty text stays
    // empty.
    for (const Case& c : cases) {
        std::string lead = c.text, trail = c.text;
        TrimLeadingSpace(lead.data());
        TrimTrailingSpace(trail.data());
        EXPECT_STREQ(lead.c_str(), c.leading) << '"' << c.text << '"';
        EXPECT_STREQ(trail.c_str(), c.trailing) << '"' << c.text << '"';
    }
}

// ----------------------------------------------------------------------------
// Wizard pages chosen by the main flow

struct PageCase {
    const char* name;
    // arrange runs after ResetSettings, on a package whose run command is "header.exe" and whose
    // target folder is "C:\Header".
    void (*arrange)();   // header and switches, on top of a package with a command
    // The template IDs BuildWizardPages should produce, in order.
    std::vector<uint32_t> pages;
    // The value gRun.pagesIncluded should hold after the build.
    unsigned included;
    int extractToTemp;   // after the /c or /d choice
};

// A finish page (1006) appears only when runCommand is null; an empty command does not add it.
// With every option set, the order is 1000, 1001, 1003, 1002, 1005. The header's extractToTemp
// picks the two-choice form 1007. A /d switch sets extractToTemp only after the form is chosen, so
// that case still gets 1002. A silent run builds no pages but still applies /d.
const PageCase kPageCases[] = {
    {"command only: progress page alone", [] {}, {1005}, 0, 0},
    {"no command: finish page", [] { FreeText(gSettings.runCommand); }, {1005, 1006}, 0, 0},
    {"empty command: still no finish page", [] { gSettings.runCommand[0] = 0; }, {1005}, 0, 0},
    {"every page",
     [] {
         // The welcome items, licence, password check and folder page together give every optional
         // page.
         gSettings.welcomeItemsPresent = true;
         gSettings.licenseText = CopyText("licence", 7);
         gSettings.passwordCheckText = CopyText("1", 1);
         gSettings.showFolderPage = 1;
     },
     {1000, 1001, 1003, 1002, 1005}, 15, 0},
    {"no-welcome option wins over a welcome text",
     [] {
         gSettings.welcomeText = CopyText("hi", 2);
         gSettings.optionFlags = OptionNoWelcome;
     },
     {1005}, 0, 0},
    {"header offers the page, /px hides it",
     [] {
         gSettings.showFolderPage = 1;
         gSettings.folderPageSwitch = PageHide;
     },
     {1005}, 0, 0},
    {"/p shows it without a target folder",
     [] {
         FreeText(gSettings.targetFolder);
         gSettings.folderPageSwitch = PageShow;
     },
     {1002, 1005}, 8, 0},
    {"header extracts to temp: two-choice page", [] { gSettings.showFolderPage = gSettings.extractToTemp = 1; },
     {1007, 1005}, 8, 1},
    {"/pd with extractToTemp 0", [] {
         gSettings.folderPageSwitch = PageShow;
         gSettings.folderPageFormSwitch = FormTwoChoice;
     },
     {1007, 1005}, 8, 0},
    {"/pdx with extractToTemp 1", [] {
         gSettings.folderPageSwitch = PageShow;
         gSettings.folderPageFormSwitch = FormSimple;
         gSettings.extractToTemp = 1;
     },
     {1002, 1005}, 8, 1},
    // The page form follows the header; /d applies afterwards.
    {"/d with extractToTemp 0", [] {
         gSettings.folderPageSwitch = PageShow;
         gSettings.folderChoiceSwitch = ChoiceTemporary;
     },
     {1002, 1005}, 8, 1},
    {"/c with extractToTemp 1", [] {
         gSettings.extractToTemp = 1;
         gSettings.folderChoiceSwitch = ChoiceKeep;
     },
     {1005}, 0, 0},
    {"silent: no pages, but /d still applies", [] {
         gSettings.silent = true;
         gSettings.welcomeItemsPresent = true;
         gSettings.folderPageSwitch = PageShow;
         gSettings.folderChoiceSwitch = ChoiceTemporary;
     },
     {}, 0, 1},
};

TEST_F(Startup, WizardPagesFollowHeaderAndSwitches) {
    for (const PageCase& c : kPageCases) {
        ResetSettings();
        // ResetSettings does not touch gRun, so pagesIncluded is cleared here. Otherwise each case
        // would compare against what earlier cases left.
        gRun.pagesIncluded = 0;
        c.arrange();
        // The page array is zeroed, and its size is the capacity BuildWizardPages may fill.
        WizardPage pages[WizardPageCapacity] = {};
        int count = BuildWizardPages(pages);
        std::vector<uint32_t> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(pages[i].templateId);
            // Only templates 1000 and 1006 carry WizardPageExterior; every other page must have
            // zero flags.
            bool exterior = pages[i].templateId == 1000 || pages[i].templateId == 1006;
            EXPECT_EQ(pages[i].flags, exterior ? WizardPageExterior : 0u) << c.name;
            // The caller owns each page's header title and subtitle and frees them after reading
            // the page.
            FreeText(pages[i].headerTitle);
            FreeText(pages[i].headerSubtitle);
        }
        EXPECT_EQ(ids, c.pages) << c.name;
        EXPECT_EQ(gRun.pagesIncluded, c.included) << c.name;
        EXPECT_EQ(gSettings.extractToTemp, c.extractToTemp) << c.name;
    }
}

// ----------------------------------------------------------------------------
// Paths

TEST(Paths, AppendAndStripBackslash) {
    struct Case {
        const char* path;
        const char* appended;
        const char* stripped;
    } cases[] = {
        {"", "\\", ""},
        {"C:", "C:\\", "C:"},
        {"C:\\", "C:\\", "C:"},
        {"C:\\a\\\\", "C:\\a\\\\", "C:\\a\\"},
    };
    for (const Case& c : cases) {
        char buffer[PathBufferSize];
        strcpy(buffer, c.path);
        AppendBackslash(buffer);
        EXPECT_STREQ(buffer, c.appended) << c.path;
        strcpy(buffer, c.path);
        StripBackslash(buffer);
        EXPECT_STREQ(buffer, c.stripped) << c.path;
    }
    // A full buffer is left whole rather than overrun.
    char full[PathBufferSize];
    // The buffer holds PathBufferSize - 1 characters plus the terminator, so there is no room for
    // a backslash. The length must stay the same.
    memset(full, 'a', PathBufferSize - 1);
    full[PathBufferSize - 1] = 0;
    AppendBackslash(full);
    EXPECT_EQ(strlen(full), size_t(PathBufferSize - 1));
}

TEST(Paths, CreateFolderPathMakesMissingParents) {
    std::string root = ScratchFolder("create");
    // The path mixes a forward slash into the last step, and CreateFolderPath accepts it as a
    // separator.
    std::string deep = root + "\\a\\b/c";
    EXPECT_EQ(CreateFolderPath(deep.c_str()), 0);
    EXPECT_TRUE(FolderExists(deep.c_str()));
    // Both an existing folder and a path with a trailing backslash still return 0.
    EXPECT_EQ(CreateFolderPath(deep.c_str()), 0) << "an existing folder";
    EXPECT_EQ(CreateFolderPath((root + "\\t\\").c_str()), 0) << "a trailing backslash";
    EXPECT_TRUE(FolderExists((root + "\\t").c_str()));

    // A file where a parent folder should be.
    std::string file = root + "\\file.txt";
    // CREATE_ALWAYS leaves an empty file, and its handle is closed at once so the file is not kept
    // open.
    CloseHandle(CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    // A file standing where a parent folder should be makes CreateFolderPath return 1, and no
    // folder replaces it.
    EXPECT_EQ(CreateFolderPath((file + "\\sub").c_str()), 1);
    EXPECT_FALSE(FolderExists(file.c_str()));
    // With 0 as the attribute, PathExists accepts a file, and a wildcard pattern matches it too.
    // Asking for FILE_ATTRIBUTE_DIRECTORY rejects a plain file.
    EXPECT_TRUE(PathExists(file.c_str(), 0));
    EXPECT_TRUE(PathExists((root + "\\*.txt").c_str(), 0));
    EXPECT_FALSE(PathExists(file.c_str(), FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(PathExists((root + "\\missing").c_str(), 0));
}

TEST_F(Startup, ExpandFolderTokens) {
    // Known folders instead of the machine's.
    for (char*& entry : gSystemFolders.entries) FreeText(entry);
    gSystemFolders.entries[FolderProgramFiles] = CopyText("C:\\Program Files", 16);
    gSystemFolders.entries[FolderSystem] = CopyText("C:\\Sys\\", 7);
    gSystemFolders.entries[FolderTemp] = CopyText("C:\\Temp", 7);
    struct Case {
        const char* text;
        const char* expanded;
        bool usable;
    } cases[] = {
        {"%1%\\Tools", "C:\\Program Files\\Tools", true},
        {"%1\\Tools", "C:\\Program Files\\Tools", true},
        {"%4%\\x", "C:\\Sys\\x", true},          // the entry's own backslash is not doubled
        {"%6%%1%", "C:\\TempC:\\Program Files", true},
        // A token without a folder would leave the rest naming another place
        // (the root of the current drive).
        {"%2%\\x", "\\x", false},                 // absent entry
        {"%0%%7%%8%%9%x", "x", false},            // digits without an entry
        {"50%off%", "50off", true},              // a percent before a non-digit or at the end is dropped
        {"%%1%", "C:\\Program Files", true},
        {"a\\\\b", "a\\b", true},
        {"a\\\\\\b", "a\\\\b", true},
        {"a\\\\\\\\b", "a\\\\b", true},
        {"", "", true},
    };
    for (const Case& c : cases) {
        char out[PathBufferSize];
        EXPECT_EQ(ExpandFolderTokens(c.text, out), c.usable) << c.text;
        EXPECT_STREQ(out, c.expanded) << c.text;
    }
    // A long expansion is cut to the buffer, and is no usable folder.
    std::string many;
    // Thirty copies of "%1%", each expanding to 16 characters, would need 480 characters. The
    // output is cut to PathBufferSize - 1 and reported unusable.
    for (int i = 0; i < 30; ++i) many += "%1%";
    char out[PathBufferSize];
    EXPECT_FALSE(ExpandFolderTokens(many.c_str(), out));
    EXPECT_EQ(strlen(out), size_t(PathBufferSize - 1));
    // Plain text of exactly PathBufferSize - 1 characters still fits with its terminator and
    // counts as usable.
    std::string fits = std::string(PathBufferSize - 1, 'x');
    EXPECT_TRUE(ExpandFolderTokens(fits.c_str(), out));
}

// ----------------------------------------------------------------------------
// Language file

TEST_F(Startup, LookupPackageText) {
    char buffer[16] = "untouched";
    // With no language file, the lookup returns 0 and leaves the buffer as it was.
    EXPECT_EQ(LookupPackageText("Strings", 14, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "untouched") << "no language file";

    std::string path = ScratchFolder("lang") + "\\lang.ini";
    {
        std::ofstream ini(path);
        ini << "[Strings]\n14=Kaputt\n1=A long caption text\n[Dialog1005]\n125=Auspacken %s\n";
    }
    gSettings.languageFilePath = CopyText(path.c_str(), path.size());
    EXPECT_EQ(LookupPackageText("Strings", 14, buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "Kaputt");
    // With a size of 7, only 6 characters fit before the terminator, so "A long caption text"
    // comes back as "A long" and the count is 6.
    EXPECT_EQ(LookupPackageText("Strings", 1, buffer, 7), 6);
    EXPECT_STREQ(buffer, "A long") << "cut to size - 1";
    EXPECT_EQ(LookupPackageText("Strings", 2, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "") << "a missing key gives the empty text";
    // "Auspacken %s" has 12 characters. When a key is missing, the fallback lookup gives the
    // built-in text of the message ID instead.
    EXPECT_EQ(LookupTextWithFallback("Dialog1005", 125, MessageUnpackingFile, buffer, sizeof buffer), 12);
    EXPECT_STREQ(buffer, "Auspacken %s");
    EXPECT_GT(LookupTextWithFallback("Dialog1005", 126, MessageUnpackingFile, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "Unpacking %s...") << "the built-in text stands behind";
    // LookupTextWithOverride consults the built-in text only when there is no language file. A
    // loaded file without the key yields an empty text and 0.
    EXPECT_EQ(LookupTextWithOverride(MessageDiskSpaceDrive2, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "") << "a language file without the key overrides with nothing";
    FreeText(gSettings.languageFilePath);
    char long_buffer[128];
    LookupTextWithOverride(MessageDiskSpaceDrive2, long_buffer, sizeof long_buffer);
    EXPECT_STREQ(long_buffer, "There is not enough space on drive %s to extract this package");
    DeleteFileA(path.c_str());
}

// A dialog "Own Caption" with two static controls, 101 "one" and 102 "two".
std::vector<WORD> TwoControlDialog() {
    std::vector<WORD> t;
    // The dialog template is built from 16-bit words: each 32-bit field goes in as low word then
    // high word, and each text is UTF-16 with a zero terminator.
    auto dword = [&](DWORD v) { t.push_back(LOWORD(v)); t.push_back(HIWORD(v)); };
    auto text = [&](const wchar_t* w) { for (; *w; ++w) t.push_back(*w); t.push_back(0); };
    // Each item template must start on a 4-byte boundary. The vector's data is aligned, so padding
    // to an even word count is enough.
    auto align = [&] { if (t.size() % 2) t.push_back(0); };
    dword(WS_POPUP | WS_CAPTION);
    dword(0);
    // This is the item count, followed by x, y, width and height in dialog units.
    t.push_back(2);
    for (WORD v : {WORD(0), WORD(0), WORD(100), WORD(50)}) t.push_back(v);
    t.push_back(0);   // no menu
    t.push_back(0);   // default class
    // With no DS_SETFONT in the style, no font fields follow the title.
    text(L"Own Caption");
    for (WORD id : {WORD(101), WORD(102)}) {
        align();
        dword(WS_CHILD | WS_VISIBLE);
        dword(0);
        // The two controls sit 12 units apart vertically, at y = 5 and y = 17.
        for (WORD v : {WORD(5), WORD(5 + (id - 101) * 12), WORD(80), WORD(10)}) t.push_back(v);
        t.push_back(id);
        // 0xFFFF means the next word is a predefined class ordinal instead of a class name.
        t.push_back(0xFFFF);
        t.push_back(0x0082);   // static
        text(id == 101 ? L"one" : L"two");
        t.push_back(0);        // no creation data
    }
    return t;
}

// Returning FALSE for every message leaves all handling to the default dialog procedure.
INT_PTR CALLBACK PlainDialog(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

TEST_F(Startup, ApplyDialogTextsFromTheLanguageFile) {
    std::vector<WORD> layout = TwoControlDialog();
    auto make = [&] {
        // The ANSI creation call still reads the UTF-16 strings inside the template, as Win32
        // dialog templates require.
        return CreateDialogIndirectParamA(GetModuleHandleA(nullptr), reinterpret_cast<DLGTEMPLATE*>(layout.data()),
                                          nullptr, PlainDialog, 0);
    };
    auto text = [](HWND window) {
        char buffer[64];
        GetWindowTextA(window, buffer, sizeof buffer);
        return std::string(buffer);
    };
    HWND dialog = make();
    ASSERT_NE(dialog, nullptr) << "no display for windows (scripts/test starts Xvfb)";
    // The section name is built from the dialog ID, as in [Dialog1004]. Keys are control IDs, and
    // key 0 is the caption.
    ApplyDialogTexts(dialog, 1004, false);
    EXPECT_EQ(text(dialog), "Own Caption") << "no language file: nothing changes";
    EXPECT_EQ(text(GetDlgItem(dialog, 101)), "one");

    std::string path = ScratchFolder("dialog") + "\\lang.ini";
    {
        std::ofstream ini(path);
        ini << "[Dialog1004]\n0=Neue Caption\n101=Text eins\n[Dialog1005]\n102=wrong dialog\n";
    }
    gSettings.languageFilePath = CopyText(path.c_str(), path.size());
    // With true as the third argument, the caption stays while the controls take the file's texts.
    // Section [Dialog1005] belongs to another dialog and does not touch control 102.
    ApplyDialogTexts(dialog, 1004, true);
    EXPECT_EQ(text(dialog), "Own Caption") << "kept";
    EXPECT_EQ(text(GetDlgItem(dialog, 101)), "Text eins");
    EXPECT_EQ(text(GetDlgItem(dialog, 102)), "two") << "a missing key leaves the template's text";
    // With false, key 0 now replaces the caption as well.
    ApplyDialogTexts(dialog, 1004, false);
    EXPECT_EQ(text(dialog), "Neue Caption");
    DestroyWindow(dialog);
}

// ----------------------------------------------------------------------------
// Header records

// A descrambled header with the given records after a fixed part.
class HeaderBuilder {
public:
    // A 1 MiB buffer leaves room for the largest record a test writes, including the extension
    // library. Each piece is given size 100 and, when crcs is set, CRC value 0xC0FFEE.
    HeaderBuilder(uint32_t pieceCount = 1, bool crcs = true) : bytes_(1 << 20) {
        HeaderWriterInit(&writer_, bytes_.data(), uint32_t(bytes_.size()));
        std::vector<uint32_t> sizes(pieceCount, 100), values(pieceCount, 0xC0FFEE);
        // Passing null instead of the CRC values writes a fixed part without a CRC table.
        WriteHeaderStart(&writer_, pieceCount, sizes.data(), crcs ? values.data() : nullptr);
    }
    // Text and Item write the same payload record and differ only in the argument type.
    HeaderBuilder& Text(uint8_t type, const std::string& text) {
        WritePayloadRecord(&writer_, type, text.data(), uint32_t(text.size()));
        return *this;
    }
    HeaderBuilder& Item(uint8_t type, const std::vector<uint8_t>& item) {
        WritePayloadRecord(&writer_, type, item.data(), uint32_t(item.size()));
        return *this;
    }
    HeaderBuilder& Byte(uint8_t type, uint8_t value) {
        WriteByteRecord(&writer_, type, value);
        return *this;
    }
    // A writer that ran out of room would leave a cut header, so the expectation makes such a
    // failure visible. Only the written length is parsed.
    MessageId Parse() {
        EXPECT_FALSE(writer_.failed);
        return ParseHeader(bytes_.data(), writer_.length);
    }
    // Trims the buffer to the written length so tests can change or cut exactly the header bytes.
    std::vector<uint8_t>& Bytes() {
        bytes_.resize(writer_.length);
        return bytes_;
    }

private:
    std::vector<uint8_t> bytes_;
    HeaderWriter writer_;
};

std::vector<uint8_t> FixtureLibrary() {
    // The fixture library is built into the binary directory. If it is missing, the empty result
    // makes the using test stop at its assertion.
    return ReadWholeFile(std::string(KV_BINARY_DIR) + "/bin/ext_startup.dll");
}

TEST_F(Startup, HeaderRecordsFillTheSettings) {
    FreePackageSettings();
    const std::string welcome = "Welcome, raw";
    // Byte record 153 before any record 9 leaves showFolderPage at 0. Record 154 after it sets
    // extractToTemp. Record types 19, 20 and byte type 200 change nothing checked here.
    EXPECT_EQ(HeaderBuilder(2)
                  .Text(4, "My Title")
                  .Text(1, "Go on?")
                  .Text(7, "")
                  .Text(8, "-q")
                  .Byte(153, 1)   // before record 9: no effect
                  .Text(9, "%6%\\\\Out")
                  .Byte(154, 1)
                  .Text(12, " 0x1a2B")
                  .Text(19, "ignored")
                  .Text(20, "unknown type")
                  .Byte(200, 9)   // unknown byte type
                  .Byte(148, 3)
                  .Byte(149, OptionNoWelcome)
                  .Text(13, "")
                  .Text(17, "x")
                  .Item(16, std::vector<uint8_t>(welcome.begin(), welcome.end()))
                  .Text(4, "Second Title")   // a repeated type replaces the earlier one
                  .Parse(),
              0);
    EXPECT_EQ(gSettings.pieceCount, 2);
    // Two pieces of 100 bytes each give a total of 200.
    EXPECT_EQ(gSettings.piecesTotalSize, 200u);
    EXPECT_TRUE(gSettings.hasPieceCrcs);
    EXPECT_EQ(gSettings.pieceCrcs[1], 0xC0FFEEu);
    EXPECT_EQ(Text(gSettings.title), "Second Title");
    EXPECT_EQ(Text(gSettings.startPrompt), "Go on?");
    EXPECT_EQ(Text(gSettings.runCommand), "") << "present and empty";
    EXPECT_EQ(Text(gSettings.runArguments), "-q");
    // Token %6% expands to the temp folder, and the doubled backslash after it collapses to one.
    EXPECT_EQ(Text(gSettings.targetFolder), std::string(SystemFolder(FolderTemp)) + "\\Out");
    EXPECT_EQ(gSettings.showFolderPage, 0);
    EXPECT_EQ(gSettings.extractToTemp, 1);
    // The password-check text is kept raw, leading space included, while its value is read as
    // hexadecimal: " 0x1a2B" gives 0x1A2B.
    EXPECT_EQ(Text(gSettings.passwordCheckText), " 0x1a2B");
    EXPECT_EQ(gSettings.passwordCheckValue, 0x1A2Bu);
    EXPECT_EQ(gSettings.showCommand, 3);
    EXPECT_EQ(gSettings.optionFlags, OptionNoWelcome);
    // An empty record 13 still leaves a present, empty marker.
    EXPECT_EQ(Text(gSettings.folderPathsMarker), "");
    // Records 17 and 16 together leave welcomeItemsPresent true. The payload of 16 is stored byte
    // for byte as the welcome text.
    EXPECT_TRUE(gSettings.welcomeItemsPresent);
    EXPECT_EQ(Text(gSettings.welcomeText), welcome) << "a raw item is taken unchanged";
    EXPECT_EQ(Text(gSettings.licenseText), "(absent)");
}

// A target that does not fit or names no folder of this machine is refused
// before anything is written; a later record 9 replaces it.
TEST_F(Startup, AnUnusableTargetFolderGives8) {
    // Settings are freed before each parse because a parse adds to what earlier records and parses
    // left.
    FreePackageSettings();
    // A 300-character target and one whose only token has no entry both end the parse with
    // MessageBadOutputFolder. A later valid record 9 replaces a bad one, so the parse succeeds.
    EXPECT_EQ(HeaderBuilder().Text(9, std::string(300, 'x')).Parse(), MessageBadOutputFolder);
    FreePackageSettings();
    EXPECT_EQ(HeaderBuilder().Text(9, "%7%\\x").Parse(), MessageBadOutputFolder);
    FreePackageSettings();
    EXPECT_EQ(HeaderBuilder().Text(9, "%7%\\x").Text(9, "%6%\\x").Parse(), 0);
    FreePackageSettings();
}

// The stub gives each sequence of the shared table the meaning the tool's
// reader gives it (tests/host/package_tool_test.cpp runs the same table).
TEST_F(Startup, HeaderRecordSequencesMeanWhatTheToolReads) {
    for (const HeaderCase& c : HeaderCases()) {
        SCOPED_TRACE(c.what);
        FreePackageSettings();
        // The shared table builds each header and states what the tool's reader made of it. The
        // stub must agree on every field checked here.
        std::vector<uint8_t> header = HeaderOfCase(c);
        const MessageId result = ParseHeader(header.data(), uint32_t(header.size()));
        EXPECT_EQ(result, c.bad ? MessageBadHeader : 0);
        // A bad header only needs to give MessageBadHeader; its settings are not compared.
        if (c.bad) continue;
        EXPECT_EQ(gSettings.title != nullptr, c.title != nullptr);
        if (c.title && gSettings.title) {
            EXPECT_STREQ(gSettings.title, c.title);
        }
        EXPECT_EQ(gSettings.runCommand != nullptr, c.runCommand != nullptr);
        if (c.runCommand && gSettings.runCommand) {
            EXPECT_STREQ(gSettings.runCommand, c.runCommand);
        }
        EXPECT_EQ(gSettings.showFolderPage != 0, c.showFolderPage);
        EXPECT_EQ(gSettings.extractToTemp != 0, c.extractToTemp);
        EXPECT_EQ(gSettings.welcomeItemsPresent, c.welcome);
        EXPECT_EQ(gSettings.passwordCheckValue, c.passwordCheck);
        // Keeping folder paths needs both a present marker and the OptionFolderPaths flag.
        EXPECT_EQ(gSettings.folderPathsMarker != nullptr && (gSettings.optionFlags & OptionFolderPaths) != 0,
                  c.keepFolderPaths);
    }
    FreePackageSettings();
}

TEST_F(Startup, DamagedHeadersGive14AndChangeNothing) {
    FreePackageSettings();
    HeaderBuilder bad;
    bad.Text(4, "Title");
    // Overwriting the first byte of the fixed part makes the whole header bad. pieceCount and
    // title remain as FreePackageSettings left them.
    bad.Bytes()[0] = 'X';
    EXPECT_EQ(ParseHeader(bad.Bytes().data(), uint32_t(bad.Bytes().size())), MessageBadHeader);
    EXPECT_EQ(gSettings.pieceCount, 0);
    EXPECT_EQ(gSettings.title, nullptr);

    HeaderBuilder truncated;
    truncated.Text(4, "Title");
    // Cutting the final byte makes the last record incomplete. The title from the earlier,
    // complete record is still not applied.
    EXPECT_EQ(ParseHeader(truncated.Bytes().data(), uint32_t(truncated.Bytes().size()) - 1), MessageBadHeader);
    EXPECT_EQ(gSettings.title, nullptr);
}

TEST_F(Startup, FixedPartWithoutPiecesOrCrcTable) {
    FreePackageSettings();
    // Zero pieces still parse, and a header without a CRC table leaves hasPieceCrcs false while
    // keeping the piece count.
    EXPECT_EQ(HeaderBuilder(0, true).Text(4, "none").Parse(), 0);
    EXPECT_EQ(gSettings.pieceCount, 0);
    EXPECT_EQ(Text(gSettings.title), "none");
    FreePackageSettings();
    EXPECT_EQ(HeaderBuilder(3, false).Text(4, "no table").Parse(), 0);
    EXPECT_EQ(gSettings.pieceCount, 3);
    EXPECT_FALSE(gSettings.hasPieceCrcs);
    EXPECT_EQ(Text(gSettings.title), "no table");
}

TEST_F(Startup, ParseResultIsThatOfTheLastLibraryRecord) {
    const std::vector<uint8_t> library = FixtureLibrary();
    ASSERT_FALSE(library.empty());
    FreePackageSettings();
    // The parse result comes from the last library-related record. Record 152 alone fails with
    // MessageExtensionInit, but a library in a later record 14 makes it succeed.
    EXPECT_EQ(HeaderBuilder().Byte(152, 1).Parse(), MessageExtensionInit) << "152 without a library";
    UnloadExtension();
    FreePackageSettings();
    EXPECT_EQ(HeaderBuilder().Byte(152, 1).Item(14, library).Parse(), 0) << "a later 14 succeeds";
    UnloadExtension();
    FreePackageSettings();
    // Bytes that are not a library give 1, and the file written for them is deleted again.
    EXPECT_EQ(HeaderBuilder().Item(14, {'n', 'o', 't', ' ', 'a', ' ', 'd', 'l', 'l'}).Parse(), 1);
    EXPECT_FALSE(PathExists(gSettings.extensionLibraryPath, 0)) << "an unloadable library is not left behind";
    UnloadExtension();
    FreePackageSettings();
    // Bit 1 asks for UnpackFile, which the fixture lacks; bit 0 was bound before.
    EXPECT_EQ(HeaderBuilder().Item(14, library).Byte(152, 3).Parse(), MessageExtensionInit);
    EXPECT_NE(gSettings.packageStartup, nullptr);
    EXPECT_EQ(gSettings.unpackFile, nullptr);
    UnloadExtension();
    FreePackageSettings();
    // Value 5 binds both packageStartup and packageShutdown.
    EXPECT_EQ(HeaderBuilder().Item(14, library).Byte(152, 5).Parse(), 0);
    ASSERT_NE(gSettings.packageStartup, nullptr);
    ASSERT_NE(gSettings.packageShutdown, nullptr);
    // The path is copied before unloading so the deletion can be checked by name afterwards.
    std::string dll = gSettings.extensionLibraryPath;
    EXPECT_TRUE(PathExists(dll.c_str(), 0));
    UnloadExtension();
    EXPECT_EQ(gSettings.extensionLibrary, nullptr);
    EXPECT_EQ(gSettings.packageStartup, nullptr);
    EXPECT_FALSE(PathExists(dll.c_str(), 0)) << "unloading deletes ext.dll";
    FreePackageSettings();
    // A repeated 152 replaces the bindings of the earlier one.
    EXPECT_EQ(HeaderBuilder().Item(14, library).Byte(152, 5).Byte(152, 1).Parse(), 0);
    EXPECT_NE(gSettings.packageStartup, nullptr);
    EXPECT_EQ(gSettings.packageShutdown, nullptr);
    UnloadExtension();
}

TEST_F(Startup, RawItemExpandsToItself) {
    std::string target = ScratchFolder("item") + "\\out.bin";
    std::vector<uint8_t> item(10000);
    // The bytes mix a fixed step with the high bits of the index, so they do not repeat every 256
    // bytes.
    for (size_t i = 0; i < item.size(); ++i) item[i] = uint8_t(i * 7 + (i >> 8));
    // A raw item is written unchanged, and the return value is the number of bytes written.
    EXPECT_EQ(ExpandItemToFile(target.c_str(), item.data(), uint32_t(item.size())), int(item.size()));
    EXPECT_EQ(ReadWholeFile(target), item);
    // A null item of length 0 writes an empty file over the earlier one and returns 0.
    EXPECT_EQ(ExpandItemToFile(target.c_str(), nullptr, 0), 0);
    EXPECT_TRUE(ReadWholeFile(target).empty());
    DeleteFileA(target.c_str());
}

}  // namespace
