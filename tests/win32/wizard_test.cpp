// The wizard's Windows-side pieces in-process: the font rewrite of dialog
// templates of both forms, font settings, the destination check, and (with a
// display) the package fonts in the real dialogs.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/package_settings.h"
#include "base/texts.h"
#include "wizard/wizard_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ----------------------------------------------------------------------------
// Template builder: the two published layouts, written field by field.

struct TemplateWriter {
    // Buffer that every writer method appends to; offsets in it count from the start of the
    // template, which is what Align relies on.
    Bytes bytes;
    void U8(uint8_t v) { bytes.push_back(v); }
    // Little-endian, low byte first: 0x0082 becomes the bytes 82 00, as dialog templates store
    // them.
    void U16(uint16_t v) {
        U8(uint8_t(v));
        U8(uint8_t(v >> 8));
    }
    // Written as two 16-bit halves, low half first, so 0x12345678 becomes 78 56 34 12.
    void U32(uint32_t v) {
        U16(uint16_t(v));
        U16(uint16_t(v >> 16));
    }
    // Each character is widened to one 16-bit unit, and a zero unit ends the text, so "Title"
    // takes 12 bytes. The cast to uint8_t keeps characters above 0x7F from being sign-extended.
    void Text(const char* ascii) {
        for (const char* p = ascii; *p; ++p) U16(uint8_t(*p));
        U16(0);
    }
    // Pads with zeros until the buffer length is a multiple of 4. The items of a template must
    // start on such a boundary.
    void Align() {
        while (bytes.size() % 4) U8(0);
    }
};

struct BuiltTemplate {
    Bytes bytes;
    // Where the first item begins, after the font block and its padding. The tests compare this
    // value between two builds to get how far a font rewrite must move the items.
    size_t itemsStart;   // offset of the first item
};

// A dialog with a font block (face, size, and in the extended form weight
// 400, italic and `charSet`) and two static items with texts.
BuiltTemplate BuildTemplate(bool extended, const char* face, uint16_t pointSize, uint8_t charSet) {
    TemplateWriter w;
    // DS_SETFONT is what makes the template carry the point size and face fields written below;
    // without it the rewrite would have no font block to change.
    const uint32_t style = WS_POPUP | DS_SETFONT;
    // Extended header: version 1 and the 0xFFFF signature, then help id, extended style and style,
    // 16 bytes in all. The classic header below is style and extended style, 8 bytes.
    if (extended) {
        w.U16(1);
        w.U16(0xFFFF);
        w.U32(0);       // help id
        w.U32(0);       // extended style
        w.U32(style);
    } else {
        w.U32(style);
        w.U32(0);
    }
    // Must match the two ids of the item loop further down.
    w.U16(2);           // items
    // x, y, cx, cy in dialog units.
    for (int v : {0, 0, 200, 100}) w.U16(uint16_t(v));
    w.U16(0);           // no menu
    w.U16(0);           // default class
    w.Text("Title");
    // The point size comes right after the title. In the classic form it sits at 34: 8 header
    // bytes, 2 for the count, 8 for the rectangle, 2 each for menu and class, 12 for "Title".
    w.U16(pointSize);
    // Only the extended form has weight, italic and character set between the size and the face, 4
    // bytes more.
    if (extended) {
        w.U16(400);
        w.U8(1);        // italic
        w.U8(charSet);
    }
    w.Text(face);
    // Classic with "Tahoma": the face starts at 36 and its 14 bytes end at 50, so padding moves
    // the first item to 52.
    w.Align();
    BuiltTemplate built;
    built.itemsStart = w.bytes.size();
    for (int id : {100, 101}) {
        if (extended) {
            w.U32(0);
            w.U32(0);
            w.U32(WS_CHILD | WS_VISIBLE);
        } else {
            w.U32(WS_CHILD | WS_VISIBLE);
            w.U32(0);
        }
        // x, y, cx, cy; y depends on the id, so the two items differ in more than their text.
        for (int v : {7, 7 + id, 50, 8}) w.U16(uint16_t(v));
        // The extended item id is 32 bits, the classic one 16, which is why the two forms differ
        // inside each item too.
        if (extended) w.U32(uint32_t(id));
        else w.U16(uint16_t(id));
        // 0xFFFF followed by an ordinal instead of a class name.
        w.U16(0xFFFF);
        w.U16(0x0082);  // static
        w.Text(id == 100 ? "first item" : "2nd");
        // A zero count: no creation data follows, so the item ends here before the padding.
        w.U16(0);       // no creation data
        w.Align();
    }
    built.bytes = w.bytes;
    return built;
}

DialogTemplateCopy CopyOf(const Bytes& bytes) {
    DialogTemplateCopy copy = {};
    // Moveable, zero-filled block with TemplateFontSlack spare bytes after the template, so a
    // longer face can be written in place and the items moved back without a new allocation.
    copy.block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes.size() + TemplateFontSlack);
    // The block stays locked; data points into it until DestroyDialogTemplateCopy is called.
    copy.data = static_cast<uint8_t*>(GlobalLock(copy.block));
    memcpy(copy.data, bytes.data(), bytes.size());
    // size records the template alone, not the slack.
    copy.size = DWORD(bytes.size());
    return copy;
}

struct FontRewriteCase {
    bool extended;
    const char* from;
    const char* to;
    // Signed: a shorter face moves the items towards the start.
    int itemShift;   // bytes the items move
};

class SetTemplateFontTest : public ::testing::TestWithParam<FontRewriteCase> {};

// The rewritten copy is byte for byte the template written directly with the
// new font (the extended one with the new character set, weight and italic
// kept), items at the new 4-byte boundary.
TEST_P(SetTemplateFontTest, ItemsMoveToTheNewBoundary) {
    const FontRewriteCase& c = GetParam();
    // Charset 1 in the original. It has to differ from the 128 passed to SetTemplateFont so the
    // extended cases prove the character set is rewritten.
    BuiltTemplate original = BuildTemplate(c.extended, c.from, 8, 1);
    // The classic form has no character set field, so 1 or 128 makes no difference to its bytes.
    BuiltTemplate expected = BuildTemplate(c.extended, c.to, 11, c.extended ? 128 : 1);
    // Checks the table against the builder's own arithmetic. Classic "Arial" to "Verdana": the
    // face starts at 36; "Arial" and its zero end at 48, already aligned; "Verdana" ends at 52,
    // also aligned, so +4.
    EXPECT_EQ(int(expected.itemsStart) - int(original.itemsStart), c.itemShift);
    DialogTemplateCopy copy = CopyOf(original.bytes);
    // Expected: the offset of the point-size field. That is the header up to the rectangle (18
    // classic or 26 extended), 4 for the empty menu and class, and 12 for "Title".
    EXPECT_EQ(FindTemplateFontField(copy.data), c.extended ? 26u + 4 + 12 : 18u + 4 + 12);
    // Arguments are face, character set, point size; the expected build above uses the same 128
    // and 11.
    ASSERT_TRUE(SetTemplateFont(&copy, c.to, 128, 11));
    EXPECT_EQ(copy.size, original.bytes.size()) << "the recorded size stays";
    // Only the expected length is compared, so the slack bytes past the moved items do not matter.
    EXPECT_EQ(Bytes(copy.data, copy.data + expected.bytes.size()), expected.bytes);
    DestroyDialogTemplateCopy(&copy);
}

INSTANTIATE_TEST_SUITE_P(
    BothForms, SetTemplateFontTest,
    ::testing::Values(FontRewriteCase{false, "MS Shell Dlg", "Tahoma", -12},
                      FontRewriteCase{false, "Arial", "Verdana", 4},   // two units more cross a boundary
                      FontRewriteCase{false, "Tahoma", "Arial", -4},
                      FontRewriteCase{false, "Arial", "Times", 0},
                      FontRewriteCase{true, "MS Shell Dlg", "Tahoma", -12},
                      FontRewriteCase{true, "Arial", "Verdana", 4},
                      FontRewriteCase{true, "Tahoma", "Arial", -4},
                      FontRewriteCase{true, "Tahoma", "Thirty one characters face name", 48}));

TEST(SetTemplateFont, LongFacesAreCutAndEmptyCopiesRefused) {
    BuiltTemplate original = BuildTemplate(true, "Tahoma", 8, 1);
    DialogTemplateCopy copy = CopyOf(original.bytes);
    // The face has 56 characters, yet the call still succeeds; the expected template shows it
    // truncated to its first 31, with no error.
    ASSERT_TRUE(SetTemplateFont(&copy, "A face name that runs on well past thirty-one characters", 1, 9));
    BuiltTemplate expected = BuildTemplate(true, "A face name that runs on well p", 9, 1);
    EXPECT_EQ(Bytes(copy.data, copy.data + expected.bytes.size()), expected.bytes);
    DestroyDialogTemplateCopy(&copy);
    // A zeroed copy has no block and no data.
    DialogTemplateCopy empty = {};
    EXPECT_FALSE(SetTemplateFont(&empty, "Tahoma", 1, 8));
}

// ----------------------------------------------------------------------------
// Settings from a language file.

std::string ScratchFile(const char* name) {
    char path[MAX_PATH];
    GetTempPathA(MAX_PATH, path);
    // The process id in the name keeps test processes run side by side from sharing a scratch
    // file.
    return std::string(path) + "kvwizard" + std::to_string(GetCurrentProcessId()) + "_" + name;
}

class LanguageFile {
public:
    // Sets the one global languageFilePath, so the tests keep a single instance alive at a time
    // and readers of the settings see its file.
    explicit LanguageFile(const std::string& text) : path_(ScratchFile("lang.ini")) {
        // The temporary stream is flushed and closed at the end of this statement, before any
        // reader opens the file.
        std::ofstream(path_) << text;
        gSettings.languageFilePath = CopyText(path_.c_str(), path_.size());
    }
    ~LanguageFile() {
        // The path copy made in the constructor is released here, and the file is deleted.
        FreeText(gSettings.languageFilePath);
        DeleteFileA(path_.c_str());
    }

private:
    std::string path_;
};

TEST(ReadFontSetting, SizeAndFaceFromTheLanguageFileOrTheStringTable) {
    char face[FontFaceSize];
    uint16_t size = 0;
    // No language file yet: the built-in text gives "MS Shell Dlg" at 8 points.
    ASSERT_TRUE(ReadFontSetting(MessageDialogFont, face, &size));
    EXPECT_STREQ(face, "MS Shell Dlg");
    EXPECT_EQ(size, 8) << "built-in text";
    // 6003 has neither a language-file key nor a built-in text, so the call fails.
    EXPECT_FALSE(ReadFontSetting(6003, face, &size)) << "a setting nobody has";

    struct Case {
        const char* value;
        const char* face;
        uint16_t size;
    };
    const Case cases[] = {
        {"10,Tahoma", "Tahoma", 10},
        {"Arial", "Arial", 8},               // no comma: the whole text is the face
        {"12,", "MS SHELL DLG", 12},         // nothing after the comma
        {" +9 pt,Courier New", "Courier New", 9},   // sign allowed, reading stops at the first non-digit
        {"x,Verdana", "Verdana", 0},
    };
    for (const Case& c : cases) {
        // Key 6002 is the one MessageDialogFont reads, as each case shows.
        LanguageFile language(std::string("[Fonts]\n6002=") + c.value + "\n");
        ASSERT_TRUE(ReadFontSetting(MessageDialogFont, face, &size)) << c.value;
        EXPECT_STREQ(face, c.face) << c.value;
        EXPECT_EQ(size, c.size) << c.value;
        // MessageHeaderTitleFont has no key in this file, so its built-in text is used even while
        // the file exists.
        ASSERT_TRUE(ReadFontSetting(MessageHeaderTitleFont, face, &size)) << "a missing key falls back";
        EXPECT_STREQ(face, "MS Shell Dlg");
    }
}

// ----------------------------------------------------------------------------
// The destination check.

TEST(CheckFolderPath, FoldersAndDriveRoots) {
    std::string folder = ScratchFile("folder");
    // The folder exists only for this test and is removed at the end, after all expectations have
    // run.
    CreateDirectoryA(folder.c_str(), nullptr);
    struct Case {
        std::string path;
        int expected;
    };
    // Results as this table gives them: 2 for an existing folder, 1 for an existing drive root, -1
    // for a drive that is absent, -2 for a missing folder.
    const Case cases[] = {
        {folder, 2},
        {"  " + folder + "\t ", 2},          // white space around is not part of the path
        {folder + "\\missing", -2},
        {"C:", 1},
        {"C:\\", 1},
        {" C: ", 1},
        {"Q:", -1},                          // Wine's test prefix has no drive Q
        {"Q:\\", -1},
        {"C:x", -1},                         // three characters with a colon: tested as a drive root
        {"Q:\\missing", -2},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckFolderPath(c.path.c_str()), c.expected) << '"' << c.path << '"';
    RemoveDirectoryA(folder.c_str());
}

// ----------------------------------------------------------------------------
// The package fonts in the real dialogs (needs a display).

// A face the test machines have (the Wine prefix maps its own faces onto
// the system's fonts).
const char* const kFace = "DejaVu Sans";

// Returning FALSE for every message leaves all handling to the default dialog code, so dialogs
// open without any page logic.
INT_PTR CALLBACK QuietDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

struct DialogLook {
    SIZE size;
    LOGFONTA font;
};

bool Look(const char* name, DLGPROC procedure, int fontControl, DialogLook* look) {
    // Modeless, so it can be measured and destroyed without a message loop.
    HWND dialog = CreateDialogWithPackageFont(GetModuleHandleA(nullptr), name, nullptr, procedure, 0);
    if (dialog == nullptr) return false;
    RECT rect;
    GetWindowRect(dialog, &rect);
    look->size = {rect.right - rect.left, rect.bottom - rect.top};
    // fontControl 0 reads the dialog's own font; a control id reads that control's font.
    HWND control = fontControl ? GetDlgItem(dialog, fontControl) : dialog;
    // WM_GETFONT returns null when the window uses the system font. In that case the LOGFONT below
    // stays all zero.
    auto font = reinterpret_cast<HGDIOBJ>(SendMessageA(control, WM_GETFONT, 0, 0));
    look->font = {};
    if (font) GetObjectA(font, sizeof look->font, &look->font);
    // Returns false only when creation failed; a missing font still counts as success.
    DestroyWindow(dialog);
    return true;
}

class WizardFonts : public ::testing::Test {
protected:
    void SetUp() override {
        // The dialogs use common controls and a RichEdit control, and creating a dialog fails when
        // a class it names is not registered.
        InitCommonControls();
        LoadLibraryA("RICHED32.DLL");
        // Allocated once and kept for the whole run; later SetUp calls reuse it.
        if (gRun.scratchText == nullptr) gRun.scratchText = static_cast<char*>(calloc(ScratchTextSize, 1));
        DialogLook probe;
        // A frame dialog that cannot be created means there is no display, so the whole fixture
        // stops here.
        ASSERT_TRUE(Look("IDD_WIZ97SHEET", QuietDialogProc, 0, &probe)) << "no display (scripts/test starts Xvfb)";
        char face[LF_FACESIZE];
        // The resolved face must be exactly kFace; a substitute would make the face comparisons
        // below fail for reasons unrelated to the wizard.
        if (!ResolveFontFace(kFace, DEFAULT_CHARSET, face) || strcmp(face, kFace) != 0)
            GTEST_SKIP() << kFace << " is not installed";
    }
};

TEST_F(WizardFonts, DialogFontSettingEnlargesEveryDialog) {
    const char* names[] = {"IDD_WIZ97SHEET", MAKEINTRESOURCEA(1000), MAKEINTRESOURCEA(1001), MAKEINTRESOURCEA(1002),
                           MAKEINTRESOURCEA(1003), MAKEINTRESOURCEA(1004), MAKEINTRESOURCEA(1005),
                           MAKEINTRESOURCEA(1006), MAKEINTRESOURCEA(1007)};
    std::vector<DialogLook> plain(std::size(names)), larger(std::size(names));
    // Sizes and fonts are first measured with no language file, so with the built-in 8-point
    // setting.
    for (size_t i = 0; i < std::size(names); ++i) ASSERT_TRUE(Look(names[i], QuietDialogProc, 0, &plain[i])) << i;
    // The 6002 key set to 11 points is meant to reach every dialog, the frame and all the numbered
    // pages.
    LanguageFile language("[Fonts]\n6002=11," + std::string(kFace) + "\n");
    for (size_t i = 0; i < std::size(names); ++i) {
        ASSERT_TRUE(Look(names[i], QuietDialogProc, 0, &larger[i])) << i;
        EXPECT_GT(larger[i].size.cx, plain[i].size.cx) << i;
        EXPECT_GT(larger[i].size.cy, plain[i].size.cy) << i;
        EXPECT_STREQ(larger[i].font.lfFaceName, kFace) << i;
        // lfHeight is negative for a character height, so a larger font has the smaller (more
        // negative) value.
        EXPECT_LT(larger[i].font.lfHeight, plain[i].font.lfHeight) << i;
    }
}

TEST_F(WizardFonts, MissingFacesFallBackToTheStockDialogFont) {
    LOGFONTA stock = {};
    // DEFAULT_GUI_FONT is the reference face for what a missing face resolves to.
    GetObjectA(GetStockObject(DEFAULT_GUI_FONT), sizeof stock, &stock);
    char face[LF_FACESIZE] = "No Such Face At All";
    // The same buffer is both the face looked for and the result.
    EXPECT_TRUE(ResolveFontFace(face, DEFAULT_CHARSET, face));
    EXPECT_STREQ(face, stock.lfFaceName);
    // Only the first 31 characters are looked for.
    EXPECT_TRUE(ResolveFontFace("DejaVu Sans and a tail that is never looked at", DEFAULT_CHARSET, face));
    EXPECT_STREQ(face, stock.lfFaceName);
    LanguageFile language("[Fonts]\n6002=11,No Such Face At All\n");
    DialogLook look;
    // The same fallback applies when a language file names the missing face for the dialogs.
    ASSERT_TRUE(Look("IDD_WIZ97SHEET", QuietDialogProc, 0, &look));
    EXPECT_STREQ(look.font.lfFaceName, stock.lfFaceName);
}

TEST_F(WizardFonts, HeaderTitleAndFinishHeadingFonts) {
    HWND frame = CreateDialogWithPackageFont(GetModuleHandleA(nullptr), "IDD_WIZ97SHEET", nullptr, QuietDialogProc, 0);
    ASSERT_NE(frame, nullptr);
    HDC dc = GetDC(frame);
    // The pixel heights below follow from 96 dpi: 8 points is 8*96/72 = 10.67, rounded to 11; 12
    // points gives 16; 14 points gives 18.67, rounded to 19.
    bool standardDpi = GetDeviceCaps(dc, LOGPIXELSY) == 96;
    ReleaseDC(frame, dc);
    auto titleFont = [&](LOGFONTA* font) {
        int advance = 0;
        // The font belongs to the caller, so it is deleted once its LOGFONT has been read.
        HFONT made = CreateHeaderTitleFont(frame, MessageHeaderTitleFont, FW_BOLD, &advance);
        GetObjectA(made, sizeof *font, font);
        DeleteObject(made);
        return advance;
    };
    LOGFONTA font;
    int advance = titleFont(&font);
    EXPECT_EQ(font.lfWeight, FW_BOLD);
    if (standardDpi) {
        EXPECT_EQ(font.lfHeight, -11) << "8 points";
        EXPECT_EQ(advance, 15);
    }
    {
        // Two keys at once: 6001 for the header title read through MessageHeaderTitleFont, and 328
        // for the heading of the finish page.
        LanguageFile language("[Fonts]\n6001=12," + std::string(kFace) + "\n328=14," + kFace + "\n");
        advance = titleFont(&font);
        EXPECT_STREQ(font.lfFaceName, kFace);
        if (standardDpi) {
            EXPECT_EQ(font.lfHeight, -16);
        }
        DialogLook finish;
        // Control 100 of dialog 1006, created with the real FinishPageProc, because it is that
        // procedure that sets the heading font the check reads.
        ASSERT_TRUE(Look(MAKEINTRESOURCEA(1006), FinishPageProc, 100, &finish));
        EXPECT_STREQ(finish.font.lfFaceName, kFace);
        EXPECT_EQ(finish.font.lfWeight, FW_BOLD);
        if (standardDpi) {
            EXPECT_EQ(finish.font.lfHeight, -19) << "14 points";
        }
    }
    // The frame was kept open for every titleFont call, so that each one had a window to work
    // from.
    DestroyWindow(frame);
}

}  // namespace
