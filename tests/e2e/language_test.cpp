// Packages as `karvello build` makes them, in each language that comes with
// Karvello, driven through every page under Wine and Xvfb: the frame's
// caption, every button and every control of every page and of the overwrite
// question carry the language file's text, each text fits its control, the
// branding label stays hidden, and a message box speaks the language too.
// Every page is photographed into build/host/screenshots/<language>-<page>.png;
// with KARVELLO_UPDATE_SCREENSHOTS=1 the English pictures (of a package built
// without --language) and the German licence page are copied to
// docs/screenshots for the README and the documentation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/wizard_harness.h"
#include "pack/language_file.h"

namespace {

namespace fs = std::filesystem;
using wine::Bytes;
using wizard::Publish;

// The text of `key` in `section` of a language file, as the stub reads it.
class LanguageTexts {
public:
    explicit LanguageTexts(const std::string& name) {
        const fs::path path = fs::path(KV_SOURCE_DIR) / "languages" / (name + ".ini");
        const Bytes packed = PackedLanguageFile(ToWindowsCodePage(wine::ReadBytes(path), path.string()));
        text_.assign(packed.begin(), packed.end());
    }
    std::string operator()(const std::string& section, int key) const {
        size_t start = text_.find("[" + section + "]\r\n");
        EXPECT_NE(start, std::string::npos) << section;
        size_t end = text_.find("\r\n[", start);
        const std::string lines = "\r\n" + text_.substr(start, end == std::string::npos ? end : end - start);
        const std::string prefix = "\r\n" + std::to_string(key) + "=";
        size_t at = lines.find(prefix);
        EXPECT_NE(at, std::string::npos) << section << " " << key;
        at += prefix.size();
        return lines.substr(at, lines.find("\r\n", at) - at);
    }

private:
    std::string text_;
};

std::string WithTitle(std::string text, const std::string& title) {
    size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, title);
    return text;
}

const std::string kTitle = "KB Test";
const std::string kPassword = "kb pass";

class LanguageWizard : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        folder_ = wine::WorkFolder("language-" + GetParam());
        fs::create_directories(folder_ / "pay" / "docs");
        wine::WriteBytes(folder_ / "pay" / "readme.txt", Bytes(3000, 'r'));
        wine::WriteBytes(folder_ / "pay" / "docs" / "guide.txt", Bytes(5000, 'g'));
        wine::WriteBytes(folder_ / "pay" / "tool.bin", Bytes(20000, 't'));
        const std::string licence = kLicence;
        wine::WriteBytes(folder_ / "licence.txt", Bytes(licence.begin(), licence.end()));
        target_ = folder_ / "installed";
    }

    // The package of a new user's first try, with a password page and an
    // extension that slows the unpacking down enough to photograph it.
    fs::path Build(const std::string& extra = "") {
        const fs::path package = folder_ / "kb.exe";
        std::string command = std::string("'") + KV_BINARY_DIR + "/bin/karvello' build -q --stub '" + wine::StubPath() +
                              "' -o '" + package.string() + "' --title '" + kTitle + "' --license '" +
                              (folder_ / "licence.txt").string() + "' --password '" + kPassword + "' --target '" +
                              wine::WinPath(target_) + "' --folder-page show --extension '" +
                              wine::Win32Bin("ext_slow.dll") + "' --entries unpack '" + (folder_ / "pay").string() +
                              "'";
        // English is what a package gets without --language.
        if (GetParam() != "en") command += " --language " + GetParam();
        command += extra;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return package;
    }

    // "text" and "fits" for each control of the page or dialog in front.
    void Controls(std::vector<std::string>& script, const std::string& section, std::initializer_list<int> ids) {
        for (int id : ids) {
            script.push_back("text " + std::to_string(id) + " " + WithTitle(texts_(section, id), kTitle));
            script.push_back("fits " + std::to_string(id));
        }
    }

    void Frame(std::vector<std::string>& script) {
        script.push_back("caption " + kTitle + " - " + texts_("WizardButtons", 4));
        script.push_back("text 12323 " + texts_("WizardButtons", 1));
        script.push_back("text 12324 " + texts_("WizardButtons", 2));
        script.push_back("text 2 " + texts_("WizardButtons", 3));
        for (int id : {12323, 12324, 2}) script.push_back("fits " + std::to_string(id));
        script.push_back("visible 1006 0");
    }

    std::string Shot(const std::string& page) const { return "shot " + GetParam() + "-" + page; }

    static constexpr const char* kLicence =
        "KB TEST LICENCE\r\n\r\nYou may use this software on any number of computers.";
    const LanguageTexts texts_{GetParam()};
    fs::path folder_, target_;
};

TEST_P(LanguageWizard, EveryPageShowsTheLanguagesTexts) {
    const fs::path package = Build();
    // Each file waits this long before it is unpacked, so the progress page
    // stays up for its picture.
    wine::RunOptions slow;
    slow.environment = {{"KV_EXT_DELAY_MS", "1500"}};

    // The wizard as the package asks for it: welcome, licence, password,
    // destination, progress and finish.
    std::vector<std::string> script = {"page 1000"};
    Frame(script);
    script.insert(script.end(), {Shot("welcome"), "click 12324", "page 1001"});
    Frame(script);
    Controls(script, "Dialog1001", {121, 122});
    script.insert(script.end(), {"click 121", Shot("licence"), "click 12324", "page 1003"});
    Controls(script, "Dialog1003", {107, 106});
    script.insert(script.end(), {"type 1028 " + kPassword, Shot("password"), "click 12324", "page 1002"});
    Frame(script);
    Controls(script, "Dialog1002", {101, 102, 103});
    script.insert(script.end(), {"text 1000 " + wine::WinPath(target_), Shot("destination"), "type 1000 Q:",
                                 "click 12324", "box ok " + texts_("Strings", 52), "page 1002",
                                 "type 1000 " + wine::WinPath(target_), "click 12324", "page 1005"});
    Controls(script, "Dialog1005", {124});
    script.insert(script.end(), {"sleep 500", Shot("progress"), "page 1006"});
    Controls(script, "Dialog1006", {100, 101});
    script.insert(script.end(), {"text 12325 " + texts_("FinishButton", 1), "fits 12325", Shot("finish"),
                                 "click 12325", "exit 0"});
    wizard::Run run = wizard::Drive(package, "", script, slow);
    ASSERT_TRUE(run.completed) << run.output;
    EXPECT_EQ(run.boxes, (std::vector<wine::Box>{{kTitle, texts_("Strings", 52)}}));
    EXPECT_TRUE(fs::exists(target_ / "guide.txt"));

    // Again with the two-choice destination page (/p /pd); the files are
    // there now, so the overwrite question comes up.
    script = {"page 1000", "click 12324", "page 1001", "click 121", "click 12324", "page 1003",
              "type 1028 " + kPassword, "click 12324", "page 1007"};
    Frame(script);
    Controls(script, "Dialog1007", {107, 101, 102, 103, 108});
    script.insert(script.end(), {Shot("destination-choice"), "click 12324", "dialog",
                                 "caption " + texts_("Dialog1004", 0)});
    Controls(script, "Dialog1004", {113, 114, 109, 110, 111, 112, 2});
    script.insert(script.end(), {Shot("overwrite"), "click 111", "closed", "frame", "page 1006", "click 12325",
                                 "exit 0"});
    slow.environment = {{"KV_EXT_DELAY_MS", "0"}};
    run = wizard::Drive(package, "/p /pd", script, slow);
    ASSERT_TRUE(run.completed) << run.output;

    if (GetParam() == "en")
        for (const char* page : {"welcome", "licence", "password", "destination", "destination-choice", "progress",
                                 "finish", "overwrite"})
            Publish("en-" + std::string(page), page);
    if (GetParam() == "de") Publish("de-licence", "de-licence");
}

// The publisher's branding sits on the lower divider of the interior pages,
// whatever the language.
class LanguageBranding : public LanguageWizard {};

TEST_P(LanguageBranding, ShowsOnInteriorPagesOnly) {
    const fs::path package = Build(" --branding 'Acme Software'");
    wizard::Run run = wizard::Drive(package, "", {
        "page 1000", "visible 1006 0", "click 12324",
        "page 1001", "visible 1006 1", "text 1006 Acme Software", Shot("branding"), "click 2", "exit 0",
    });
    ASSERT_TRUE(run.completed) << run.output;
    Publish("en-branding", "branding");
}

INSTANTIATE_TEST_SUITE_P(Languages, LanguageWizard, ::testing::Values("en", "de", "fr"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(English, LanguageBranding, ::testing::Values("en"),
                         [](const auto& info) { return info.param; });

}  // namespace
