// A package built with an icon, version information and an execution level
// is a Windows program of its own: Windows (Wine) reads them back, the
// package still unpacks silently and through the wizard, signing keeps all
// of it, and wrestool lists the resources. A damaged icon stops the build.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "e2e/wine_harness.h"
#include "e2e/wizard_harness.h"
#include "host/tool_test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::RunCommand;
using wine::Bytes;

// Writes little-endian, low byte first: Put16(0x1234) pushes 0x34 then 0x12, and Put32 writes its
// low half and then its high half in the same way.
void Put16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void Put32(Bytes& b, uint32_t v) { Put16(b, uint16_t(v)), Put16(b, uint16_t(v >> 16)); }

// An icon image as a bitmap: header, palette, colour rows and mask rows.
Bytes BitmapImage(int size, int bits) {
    Bytes b;
    // A 40-byte BITMAPINFOHEADER. The height is doubled because an icon bitmap counts its colour
    // rows and its mask rows together.
    Put32(b, 40), Put32(b, uint32_t(size)), Put32(b, uint32_t(2 * size));
    Put16(b, 1), Put16(b, uint16_t(bits));
    // These six zero dwords fill out the 40 bytes: 4+4+4+2+2 bytes above plus 24 here.
    for (int i = 0; i < 6; ++i) Put32(b, 0);
    // Only depths up to 8 bits get a palette of 2^bits four-byte entries: 16 entries (64 bytes) at
    // 4 bits, 256 (1024 bytes) at 8 bits, and none at 32 bits.
    if (bits <= 8)
        for (int i = 0; i < (1 << bits); ++i) Put32(b, uint32_t(i * 0x010203));
    // Rows are padded to a multiple of 4 bytes. A 16-pixel 4-bit row is (64+31)/32*4 = 8 bytes
    // with a 4-byte mask row, and a 48-pixel 32-bit row is 192 bytes. The 16x16:4 image then
    // totals 40+64+16*8+16*4 = 296 bytes.
    const int row = (size * bits + 31) / 32 * 4, maskRow = (size + 31) / 32 * 4;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < row; ++x) b.push_back(uint8_t(x * 7 + y));
    // The mask is all zero; only the colour bytes vary by row and column.
    b.insert(b.end(), size_t(maskRow * size), 0);
    return b;
}

// A .ico file of bitmaps of the given sizes and depths.
Bytes IcoFile(const std::vector<std::pair<int, int>>& images) {
    Bytes file;
    // The ICONDIR header has reserved 0, type 1 and the image count.
    Put16(file, 0), Put16(file, 1), Put16(file, uint16_t(images.size()));
    std::vector<Bytes> data;
    // The first image's data starts after the 6-byte header and one 16-byte entry per image, so
    // three images start at 54.
    uint32_t at = uint32_t(6 + 16 * images.size());
    for (const auto& [size, bits] : images) {
        data.push_back(BitmapImage(size, bits));
        // In each directory entry the colour count is 16 for 4-bit images and 0 otherwise.
        file.push_back(uint8_t(size)), file.push_back(uint8_t(size)), file.push_back(bits == 4 ? 16 : 0), file.push_back(0);
        Put16(file, 1), Put16(file, uint16_t(bits)), Put32(file, uint32_t(data.back().size())), Put32(file, at);
        // Offsets accumulate in entry order, so the data appended below must keep that same order.
        at += uint32_t(data.back().size());
    }
    for (const auto& d : data) file.insert(file.end(), d.begin(), d.end());
    return file;
}

// Holds what resource_probe.exe reports. icons stays -1 when no "icons" line arrived, and fixed
// joins the two fixed version fields with a space.
struct Probe {
    std::map<std::string, std::string> strings;
    std::string fixed, manifest, dpiAware, output;
    int icons = -1;
    std::vector<std::string> images;  // "WxH:bits"
};

// Runs the probe on the program under Wine with a 120-second deadline. Each tab-separated report
// line updates one Probe field, and every line is kept in output for failure messages.
Probe ProbeResources(const fs::path& program) {
    // The Wine session this starts is the one later programs join: it needs
    // the display from the start.
    wine::EnsureDisplay();
    Probe p;
    wine::RunUnderWine({wine::Win32Bin("resource_probe.exe"), wine::WinPath(program)}, {}, 120, [&](const std::string& line) {
        p.output += line + "\n";
        std::vector<std::string> f;
        // A line without tabs yields one field, and an empty line yields one empty field, so f[0]
        // always exists.
        for (size_t start = 0;;) {
            const size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // A record is taken only when its field count matches; any other line appears only in
        // output.
        if (f[0] == "string" && f.size() == 3) p.strings[f[1]] = f[2];
        if (f[0] == "fixed" && f.size() == 3) p.fixed = f[1] + " " + f[2];
        if (f[0] == "icons" && f.size() == 2) p.icons = std::stoi(f[1]);
        if (f[0] == "image" && f.size() == 4) p.images.push_back(f[1] + "x" + f[2] + ":" + f[3]);
        if (f[0] == "manifest" && f.size() == 2) p.manifest = f[1];
        if (f[0] == "dpiaware" && f.size() == 2) p.dpiAware = f[1];
    });
    return p;
}

class ProgramResources : public ::testing::Test {
protected:
    // Skips the test when the stub is not built. Otherwise it gives each test a fresh work folder
    // with two input files and a three-image icon (16 at 4 bits, 32 at 8, 48 at 32).
    void SetUp() override {
        if (!fs::exists(wine::StubPath())) GTEST_SKIP() << "no stub at " << wine::StubPath();
        work_ = wine::WorkFolder("program-resources");
        wine::WriteBytes(work_ / "in" / "app" / "tool.bin", Bytes(30000, 0x5A));
        wine::WriteBytes(work_ / "in" / "readme.txt", Bytes{'h', 'i'});
        wine::WriteBytes(work_ / "app.ico", IcoFile({{16, 4}, {32, 8}, {48, 32}}));
    }
    // Returns the result without checking it, so a test can expect the build to fail. The options
    // go before the input folder.
    testsupport::CommandResult Build(const fs::path& out, const std::string& options) {
        return RunCommand(testsupport::Karvello() + " build -q --keep-paths --stub " + Quote(wine::StubPath()) + " -o " +
                          Quote(out) + " " + options + " " + Quote(work_ / "in"));
    }
    // Each call unpacks into its own folder, named from `name`, so the plain and signed runs do
    // not share output. The ASSERT leaves only this helper.
    void ExpectUnpacksSilently(const fs::path& package, const std::string& name) {
        const fs::path out = work_ / ("out-" + name);
        const wine::Run run = wine::RunProgram(package, "/s /f " + wine::WinPath(out));
        ASSERT_TRUE(run.finished) << run.output;
        EXPECT_EQ(run.exitCode, 0u) << run.output;
        EXPECT_EQ(wine::ReadBytes(out / "app" / "tool.bin"), Bytes(30000, 0x5A));
        EXPECT_EQ(wine::ReadBytes(out / "readme.txt"), Bytes({'h', 'i'}));
    }
    fs::path work_;
};

TEST_F(ProgramResources, WindowsReadsIconVersionAndManifestAndThePackageStillWorksSigned) {
    const fs::path package = work_ / "acme-setup.exe";
    auto r = Build(package, "--title \"Acme Tools\" --icon " + Quote(work_ / "app.ico") +
                                " --file-version 2.1.0.7 --product-version 2.1 --company \"Acme Ltd\""
                                " --copyright \"(c) 2026 Acme Ltd\" --description \"Acme Tools installer\""
                                " --target \"%1%\\Acme Tools\"");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const Probe p = ProbeResources(package);
    // The product version 2.1 comes back filled out with zeros as 2.1.0.0.
    EXPECT_EQ(p.fixed, "2.1.0.7 2.1.0.0") << p.output;
    // InternalName and OriginalFilename come from the output file name acme-setup.exe, not from
    // any option.
    const std::map<std::string, std::string> strings = {
        {"CompanyName", "Acme Ltd"},           {"FileDescription", "Acme Tools installer"},
        {"FileVersion", "2.1.0.7"},            {"InternalName", "acme-setup"},
        {"LegalCopyright", "(c) 2026 Acme Ltd"}, {"OriginalFilename", "acme-setup.exe"},
        {"ProductName", "Acme Tools"},         {"ProductVersion", "2.1"}};
    EXPECT_EQ(p.strings, strings) << p.output;
    EXPECT_EQ(p.icons, 1) << p.output;
    // The images are listed in the order of the .ico file.
    EXPECT_EQ(p.images, (std::vector<std::string>{"16x16:4", "32x32:8", "48x48:32"})) << p.output;
    // The target is under Program Files.
    EXPECT_EQ(p.manifest, "requireAdministrator") << p.output;

    // karvello info shows the same.
    r = RunCommand(testsupport::Karvello() + " info --json " + Quote(package) + " 2>/dev/null");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto program = nlohmann::json::parse(r.output)["program"];
    EXPECT_EQ(program["executionLevel"], "requireAdministrator");
    EXPECT_EQ(program["icon"].size(), 3u);
    // Index 2 is the third image of app.ico.
    EXPECT_EQ(program["icon"][2], nlohmann::json({{"width", 48}, {"height", 48}, {"bits", 32}}));
    EXPECT_EQ(program["version"]["file"], "2.1.0.7");
    using Strings = std::map<std::string, std::string>;
    EXPECT_EQ(program["version"]["strings"].get<Strings>(), strings);

    // This check runs only where wrestool is installed.
    if (std::system("wrestool --version >/dev/null 2>&1") == 0) {
        r = RunCommand("wrestool -l " + Quote(package));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // The types are the standard ones: 3 icon, 14 group icon, 16 version, 24 manifest. The
        // trailing space keeps "--name=1" from matching a longer name such as "--name=10".
        for (const char* line : {"--type=3 --name=1 ", "--type=3 --name=3 ", "--type=14 --name=103 ",
                                 "--type=16 --name=1 ", "--type=24 --name=1 "})
            EXPECT_NE(r.output.find(line), std::string::npos) << line << " in\n" << r.output;
    }

    // Silent unpacking; Wine grants the administrator level without asking.
    ExpectUnpacksSilently(package, "plain");

    // The resources are probed again after signing to show the signature left the version strings
    // intact.
    r = testsupport::SignAndCheck(work_, package, work_ / "signed.exe");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunCommand(testsupport::Karvello() + " verify " + Quote(work_ / "signed.exe"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(ProbeResources(work_ / "signed.exe").strings, strings);
    ExpectUnpacksSilently(work_ / "signed.exe", "signed");
}

TEST_F(ProgramResources, DefaultsAndTheWizard) {
    const fs::path package = work_ / "plain.exe";
    const fs::path target = work_ / "wizard-out";
    auto r = Build(package, "--title \"Plain Tool\" --target " + Quote(wine::WinPath(target)));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    Probe p = ProbeResources(package);
    EXPECT_EQ(p.fixed, "1.0.0.0 1.0.0.0") << p.output;
    EXPECT_EQ(p.strings["ProductName"], "Plain Tool");
    EXPECT_EQ(p.strings["FileDescription"], "Plain Tool");
    EXPECT_EQ(p.strings["OriginalFilename"], "plain.exe");
    EXPECT_EQ(p.images, (std::vector<std::string>{"32x32:4", "16x16:4"})) << p.output;  // the stub's own icon
    EXPECT_EQ(p.manifest, "asInvoker") << p.output;
    // System DPI aware: the wizard scales itself (dpi_test.cpp).
    EXPECT_EQ(p.dpiAware, "true") << p.output;

    // The script waits for page 1000, takes a screenshot, clicks control 12324, waits for page
    // 1006, takes another screenshot, clicks 12325 and expects exit code 0.
    const wizard::Run run = wizard::Drive(
        package, "", {"page 1000", "shot styles-classic-welcome", "click 12324", "page 1006", "shot styles-classic-finish", "click 12325",
                       "exit 0"});
    ASSERT_TRUE(run.completed) << run.output;
    EXPECT_EQ(wine::ReadBytes(target / "app" / "tool.bin"), Bytes(30000, 0x5A));
}

// The common controls' version 6 (visual styles) through the same wizard;
// screenshots of both looks go to the screenshot folder.
TEST_F(ProgramResources, VisualStylesWizard) {
    const fs::path package = work_ / "styled.exe";
    const fs::path target = work_ / "styled-out";
    // This is the same script as the classic test, with only the screenshot names changed so the
    // two looks are kept apart.
    auto r = Build(package, "--visual-styles --title \"Styled Tool\" --target " + Quote(wine::WinPath(target)));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const wizard::Run run = wizard::Drive(package, "", {"page 1000", "shot styles-v6-welcome", "click 12324", "page 1006",
                                                        "shot styles-v6-finish", "click 12325", "exit 0"});
    ASSERT_TRUE(run.completed) << run.output;
    EXPECT_EQ(wine::ReadBytes(target / "app" / "tool.bin"), Bytes(30000, 0x5A));
}

TEST_F(ProgramResources, DamagedIconStopsTheBuild) {
    Bytes ico = wine::ReadBytes(work_ / "app.ico");
    // The last image is the 48x48 32-bit one, 40+48*192+48*8 = 9640 bytes, so cutting 100 bytes
    // leaves it short. The expected message counts images from 1.
    ico.resize(ico.size() - 100);  // the last image runs past the end
    wine::WriteBytes(work_ / "cut.ico", ico);
    const fs::path package = work_ / "cut.exe";
    const auto r = Build(package, "--icon " + Quote(work_ / "cut.ico"));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("cut.ico: image 3 of the icon runs past the end of the file"), std::string::npos) << r.output;
    // A failed build leaves no output file behind.
    EXPECT_FALSE(fs::exists(package));
}

}  // namespace
