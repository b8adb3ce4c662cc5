// The wizard of a package `karvello build` makes, at 96 and at 144 DPI under
// Wine and Xvfb. The package declares itself DPI aware, so the wizard does its
// own scaling: the side picture fills the welcome and finish pages down to
// the lower divider, the header picture fills its band as at 96 DPI, and
// every text fits its control. 144 DPI runs in a Wine prefix of its own
// (the test prefix's name with "-dpi144"), so that every other test keeps 96.
// Every page is photographed into build/host/screenshots/dpi<N>-<page>.png;
// with KARVELLO_UPDATE_SCREENSHOTS=1 the welcome, licence and finish pages
// are copied to docs/screenshots.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/wizard_harness.h"

namespace {

namespace fs = std::filesystem;
using wine::Bytes;

// Runs a shell command and returns what it printed.
std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
        pclose(pipe);
    }
    return text;
}

// Makes (once) the Wine prefix a DPI other than 96 runs in, and sets its
// DPI. Wine keeps the setting in the prefix's registry.
fs::path PrefixAt(int dpi) {
    if (dpi == 96) return wine::Prefix();
    const fs::path prefix = wine::Prefix() + "-dpi" + std::to_string(dpi);
    const std::string at = "WINEPREFIX='" + prefix.string() + "' ";
    if (!fs::exists(prefix / "system.reg"))
        std::system((at + "DISPLAY= wineboot -i >/dev/null 2>&1; " + at + "wineserver -w").c_str());
    std::system((at + "wine reg add 'HKCU\\Control Panel\\Desktop' /v LogPixels /t REG_DWORD /d " +
                 std::to_string(dpi) + " /f >/dev/null 2>&1")
                    .c_str());
    std::system((at + "wine reg add 'HKCU\\Software\\Wine\\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1")
                    .c_str());
    return prefix;
}

// WINEPREFIX for this process and the Wine programs it starts, while alive.
class PrefixScope {
public:
    explicit PrefixScope(const fs::path& prefix) : old_(wine::Prefix()) { setenv("WINEPREFIX", prefix.c_str(), 1); }
    ~PrefixScope() { setenv("WINEPREFIX", old_.c_str(), 1); }

private:
    std::string old_;
};

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

// The driver's "rect ID ..." line.
Rect RectOf(const wizard::Run& run, int id) {
    Rect r;
    std::istringstream fields(run.Line("rect " + std::to_string(id) + " "));
    std::string verb;
    fields >> verb >> id >> r.left >> r.top >> r.right >> r.bottom;
    return r;
}

// imagemagick's answer to `format` about a part of a screenshot.
std::string Measure(const fs::path& shot, const Rect& part, const std::string& format) {
    const std::string geometry = std::to_string(part.Width()) + "x" + std::to_string(part.Height()) + "+" +
                                 std::to_string(part.left) + "+" + std::to_string(part.top);
    return Output("convert '" + shot.string() + "' -crop " + geometry + " +repage " + format + " info: 2>/dev/null");
}

// The mean brightness of a part of a screenshot: 0 black, 1 white (also
// when it cannot be read).
double Brightness(const fs::path& shot, const Rect& part) {
    const std::string mean = Measure(shot, part, "-format '%[fx:mean]'");
    return mean.empty() ? 1.0 : std::atof(mean.c_str());
}

// The height of what is not white in a part of a screenshot.
int InkHeight(const fs::path& shot, const Rect& part) {
    return std::atoi(Measure(shot, part, "-fuzz 2% -trim -format '%h'").c_str());
}

class WizardAtDpi : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        folder_ = wine::WorkFolder("dpi-" + std::to_string(GetParam()));
        wine::WriteBytes(folder_ / "pay" / "readme.txt", Bytes(3000, 'r'));
        const std::string licence = "DPI TEST LICENCE\r\n\r\nYou may use this software on any number of computers.";
        wine::WriteBytes(folder_ / "licence.txt", Bytes(licence.begin(), licence.end()));
    }
    std::string Shot(const std::string& page) const { return "dpi" + std::to_string(GetParam()) + "-" + page; }
    fs::path ShotFile(const std::string& page) const { return wizard::ScreenshotFolder() / (Shot(page) + ".png"); }
    fs::path folder_;
};

TEST_P(WizardAtDpi, PicturesFillTheirPlacesAndTextsFit) {
    const fs::path package = folder_ / "dpi.exe";
    const std::string build = std::string("'") + KV_BINARY_DIR + "/bin/karvello' build -q --stub '" +
                              wine::StubPath() + "' -o '" + package.string() + "' --title 'DPI Test' --license '" +
                              (folder_ / "licence.txt").string() + "' --target '" + wine::WinPath(folder_ / "out") +
                              "' --folder-page show '" + (folder_ / "pay").string() + "'";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;

    const PrefixScope scope(PrefixAt(GetParam()));
    const wizard::Run run = wizard::Drive(package, "", {
        "page 1000", "rect -1", "rect 0", "rect 133", "shot " + Shot("welcome"), "click 12324",
        "page 1001", "rect 1004", "fits 121", "fits 122", "click 121", "shot " + Shot("licence"), "click 12324",
        "page 1002", "fits 101", "fits 102", "fits 103", "shot " + Shot("destination"), "click 12324",
        "page 1006", "fits 100", "fits 101", "fits 12325", "shot " + Shot("finish"), "click 12325", "exit 0",
    });
    ASSERT_TRUE(run.completed) << run.output;
    EXPECT_TRUE(fs::exists(folder_ / "out" / "readme.txt"));

    // The side picture reaches the bottom of the page: no white band below
    // it, in the picture's column, on either exterior page.
    const Rect client = RectOf(run, -1), page = RectOf(run, 0), picture = RectOf(run, 133);
    EXPECT_GE(picture.bottom, page.bottom) << run.output;
    const Rect below = {picture.left, page.bottom - 12, picture.right, page.bottom - 2};
    for (const char* shot : {"welcome", "finish"})
        EXPECT_LT(Brightness(ShotFile(shot), below), 0.8) << shot << "\n" << run.output;

    // The header picture against the right edge keeps its share of the band
    // above the top divider: at 96 DPI the box it shows is 47 pixels tall in
    // a band of 59.
    const int band = RectOf(run, 1004).top - client.top;
    const Rect corner = {client.right - band * 3 / 2, client.top, client.right, client.top + band};
    EXPECT_GE(InkHeight(ShotFile("licence"), corner), band * 7 / 10) << run.output;

    for (const char* shot : {"welcome", "licence", "finish"}) wizard::Publish(Shot(shot), Shot(shot));
}

INSTANTIATE_TEST_SUITE_P(Dpi, WizardAtDpi, ::testing::Values(96, 144),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
