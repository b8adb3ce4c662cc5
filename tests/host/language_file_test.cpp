// Language files: the ones that come with Karvello pass the check whole, the
// check reports what a publisher's file gets wrong by key, and `karvello
// build` packs English unless told otherwise.
#include <gtest/gtest.h>

#include <algorithm>

#include "pack/language_file.h"
#include "package/language_keys.h"
#include "unpack/package_reader.h"
#include "tool_test_support.h"

namespace {

using namespace testsupport;

// Reads a shipped file from the source tree and converts it as the build does; the path goes into
// any error message.
std::string ShippedLanguage(const std::string& name) {
    const fs::path path = fs::path(KV_SOURCE_DIR) / "languages" / (name + ".ini");
    return ToWindowsCodePage(ReadFile(path), path.string());
}

// One string for all problems, so a failing EXPECT_EQ shows every report; empty means none.
std::string Problems(const std::vector<LanguageProblem>& problems) {
    std::string text;
    for (const auto& p : problems) text += (p.error ? "error: " : "warning: ") + p.message + "\n";
    return text;
}

TEST(LanguageFile, ShippedLanguagesHaveEveryKeyAndNothingElse) {
    for (const char* name : {"en", "de", "fr"}) {
        SCOPED_TRACE(name);
        const std::string text = ShippedLanguage(name);
        // The second argument says a title is given; with false, the English file draws a
        // complaint about its %s, as a later test shows.
        EXPECT_EQ(Problems(CheckLanguageFile(text, true)), "");
        // None brands the wizard: the label stays hidden unless the publisher
        // gives a text.
        const size_t frame = text.find("[WizardButtons]");
        ASSERT_NE(frame, std::string::npos);
        // The slice runs from [WizardButtons] to the next '['; when no section follows, find gives
        // npos and substr takes the rest of the text.
        const std::string buttons = text.substr(frame, text.find('[', frame + 1) - frame);
        // Key 5 at the start of a line is the branding label, absent from every shipped file.
        EXPECT_EQ(buttons.find("\n5="), std::string::npos) << buttons;
    }
    // German and French letters become their code-page-1252 bytes.
    const std::string de = ShippedLanguage("de");
    // The literal is split so the hex escape ends after F6; otherwise the following 'c', being a
    // hex digit, would be read as part of the escape.
    EXPECT_NE(de.find("32=M\xF6" "chten Sie die Installation abbrechen?"), std::string::npos);
    const std::string fr = ShippedLanguage("fr");
    EXPECT_NE(fr.find("35=Le mot de passe est incorrect."), std::string::npos);
    EXPECT_NE(fr.find("106=&Mot de passe\xA0:"), std::string::npos);
}

TEST(LanguageFile, CheckNamesTheKeyOfEachFault) {
    // One character above the 519 the stub reads.
    const std::string tooLong(520, 'x');
    struct Case {
        std::string text;
        bool error;
        std::string expected;   // part of the one report about the fault
    };
    // Section names match without case ([strings] is [Strings]), "032" is not key 32, and
    // surrounding quotes are not counted toward the length limit; a repeated key and a second %s
    // are warnings, while a repeated section is an error.
    const Case cases[] = {
        {"[Dialog999]\n0=x\n", true, "line 1: unknown section [Dialog999]"},
        {"[Dialog1001]\n123=x\n", true, "line 2: unknown key [Dialog1001] 123"},
        {"[strings]\n032=x\n", true, "unknown key [Strings] 032"},
        {"[Dialog1001]\n121=" + tooLong + "\n", true,
         "[Dialog1001] 121 (licence page: the accepting choice) is 520 characters long; the stub reads at most 519"},
        {"[Strings]\n1=" + std::string(50, 'c') + "\n", true, "[Strings] 1 (caption of the final error box) is 50"},
        {"[WizardButtons]\n5=" + std::string(50, 'b') + "\n", true, "[WizardButtons] 5 (branding label"},
        {"[Fonts]\n6002=\"" + std::string(49, 'f') + "\"\n", false, ""},   // quotes are not part of the text
        {"[Fonts]\n6002=1\n[fonts]\n6001=2\n", true, "line 3: section [fonts] appears again"},
        {"[Fonts]\n6002=1\n6002=2\n", false, "line 3: [Fonts] 6002 appears again"},
        {"6002=1\n", true, "line 1: a key outside any section"},
        {"[Fonts]\nsize 8\n", true, "line 2: \"size 8\" is neither"},
        {"[Dialog1006]\n101=%s and %s\n", false, "[Dialog1006] 101 has more than one %s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::vector<LanguageProblem> found;
        // Each case file lacks nearly every key, so the "missing key" warnings are dropped; rfind
        // at position 0 is a prefix test.
        for (const auto& p : CheckLanguageFile(c.text, true))
            if (p.message.rfind("missing key", 0) != 0) found.push_back(p);
        if (c.expected.empty()) {
            EXPECT_EQ(Problems(found), "");
            continue;
        }
        // A fault must give exactly one report, not one per consequence.
        ASSERT_EQ(found.size(), 1u) << Problems(found);
        EXPECT_EQ(found[0].error, c.error);
        EXPECT_NE(found[0].message.find(c.expected), std::string::npos) << found[0].message;
    }
}

TEST(LanguageFile, MissingKeysWarnAndTheTitleIsAskedFor) {
    std::string english = ShippedLanguage("en");
    const std::string line = "32=Do you want to cancel Setup?\n";
    ASSERT_NE(english.find(line), std::string::npos);
    // With one line removed from a complete file, that key's warning is the only report.
    english.erase(english.find(line), line.size());
    const auto problems = CheckLanguageFile(english, true);
    ASSERT_EQ(problems.size(), 1u) << Problems(problems);
    EXPECT_FALSE(problems[0].error);
    EXPECT_EQ(problems[0].message, "missing key [Strings] 32 (question: Cancel pressed on the progress page)");
    // Optional keys (the branding, the exterior pages' header texts) are not
    // asked for; every expected one is.
    size_t expected = size_t(std::count_if(std::begin(languageKeys), std::end(languageKeys),
                                           [](const LanguageKey& k) { return k.expected; }));
    // Empty text warns once for each expected key and for nothing else.
    EXPECT_EQ(CheckLanguageFile("", true).size(), expected);

    // Without a title, the English Dialog1000 key 100 still holds %s, which is the only report.
    const auto untitled = CheckLanguageFile(ShippedLanguage("en"), false);
    ASSERT_EQ(untitled.size(), 1u) << Problems(untitled);
    EXPECT_NE(untitled[0].message.find("[Dialog1000] 100 shows the package title with %s"), std::string::npos);
}

TEST(LanguageFile, Utf8BecomesTheWindowsCodePageAndOtherBytesStay) {
    auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    // The byte order mark is dropped and each of the three UTF-8 sequences becomes a single
    // code-page byte.
    EXPECT_EQ(ToWindowsCodePage(bytes("\xEF\xBB\xBF[A]\nx=\xC3\xA4\xE2\x82\xAC\xE2\x80\x9E"), "f"), "[A]\nx=\xE4\x80\x84");
    // Bytes that are not valid UTF-8 are taken as already encoded and kept.
    EXPECT_EQ(ToWindowsCodePage(bytes("x=\xE4\xF6"), "f"), "x=\xE4\xF6");   // already 1252: kept
    EXPECT_EQ(ToWindowsCodePage(bytes("x=\x83\x65"), "f"), "x=\x83\x65");   // Shift-JIS: kept
    try {
        // The error names the file, the line counted from 1, and the code point.
        ToWindowsCodePage(bytes("[A]\nx=ok\ny=\xC5\x82\n"), "pl.ini");
        FAIL() << "a character outside the code page must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("pl.ini:3: the character U+0142"), std::string::npos) << e.what();
    }
    // With a byte order mark the text must be UTF-8, so a cut-off sequence is refused instead of
    // kept.
    EXPECT_THROW(ToWindowsCodePage(bytes("\xEF\xBB\xBFx=\xC3"), "f"), std::runtime_error);
}

TEST(LanguageFile, BrandingReplacesTheFilesOwnOrAddsTheSection) {
    // The old key 5 of [WizardButtons] is replaced and the new one goes first in that section; key
    // 5 of [Fonts] is untouched.
    EXPECT_EQ(WithBranding("[WizardButtons]\n1=Back\n5=Old\n[Fonts]\n5=x\n", "Acme"),
              "[WizardButtons]\n5=Acme\n1=Back\n[Fonts]\n5=x\n");
    // Without a [WizardButtons] section, one is appended at the end.
    EXPECT_EQ(WithBranding("[Strings]\n4=Setup\n", "Acme"), "[Strings]\n4=Setup\n[WizardButtons]\n5=Acme\n");
    EXPECT_THROW(WithBranding("", "two\nlines"), std::runtime_error);
    // Comments and blank lines go, each line is trimmed at both ends (inner spaces around '='
    // stay), and lines end in CRLF.
    EXPECT_EQ(PackedLanguageFile("; note\n\n[A]\r\n  x = y  \n"), Bytes({'[', 'A', ']', '\r', '\n', 'x', ' ', '=', ' ',
                                                                        'y', '\r', '\n'}));
}

class BuildLanguage : public ::testing::Test {
protected:
    // Every test gets its own stub and one small file to pack.
    BuildLanguage() : dir_("language") {
        WriteFile(dir_ / "stub.exe", TinyStub());
        WriteFile(dir_ / "a.txt", std::string("a"));
    }
    // -q keeps a successful build silent, which the tests check by expecting empty output.
    CommandResult Build(const std::string& arguments) {
        return RunCommand(Karvello() + " build -q --stub " + Quote(dir_ / "stub.exe") + " -o " + Quote(dir_ / "p.exe") +
                          " " + arguments + " " + Quote(dir_ / "a.txt"));
    }
    // Reads the built package back; nullopt means no language file was packed.
    std::optional<Bytes> PackedLanguage() { return ReadPackageInfo(ReadFile(dir_ / "p.exe")).options.languageFile; }

    ScratchDir dir_;
};

TEST_F(BuildLanguage, EnglishByDefaultOthersByNameOrFileAndNoneOnRequest) {
    struct Case {
        std::string arguments;
        std::optional<std::string> language;   // shipped language expected in the package; nullopt: none
    };
    const Case cases[] = {
        {"--title T", "en"}, {"--title T --language de", "de"}, {"--title T --language fr", "fr"},
        {"--title T --language " + Quote(fs::path(KV_SOURCE_DIR) / "languages" / "fr.ini"), "fr"},
        {"--language none", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto r = Build(c.arguments);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, "");
        if (c.language) {
            // The expected bytes are the shipped file passed through the same packing.
            EXPECT_EQ(PackedLanguage(), PackedLanguageFile(ShippedLanguage(*c.language)));
        } else {
            EXPECT_FALSE(PackedLanguage().has_value());
        }
    }
}

TEST_F(BuildLanguage, BrandingGoesIntoTheLanguageFile) {
    auto r = Build("--title T --branding \"Acme Software\"");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // value() throws, failing the test, when no language file was packed.
    const Bytes packed = PackedLanguage().value();
    const std::string text(packed.begin(), packed.end());
    // Branding passes through the packing, so its line ends in CRLF.
    EXPECT_NE(text.find("[WizardButtons]\r\n5=Acme Software\r\n"), std::string::npos);
    r = Build("--language none --branding Acme");
    // Exit 2 marks a usage error, where a faulty language file gives 1.
    EXPECT_EQ(r.exitCode, 2);  // options that do not go together: a usage error
    EXPECT_NE(r.output.find("--branding needs a language file"), std::string::npos) << r.output;
}

TEST_F(BuildLanguage, FaultsOfAPublishersFileAreReportedByKey) {
    WriteFile(dir_ / "bad.ini", "[Strings]\n4=Setup\n[Dialog1001]\n121=" + std::string(600, 'x') + "\n999=?\n");
    auto r = Build("--title T --language " + Quote(dir_ / "bad.ini"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("error: line 4: [Dialog1001] 121 (licence page: the accepting choice) is 600 characters"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("error: line 5: unknown key [Dialog1001] 999"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("warning: missing key [Strings] 32"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("has 2 errors"), std::string::npos) << r.output;
    // Errors stop the build before the output file is written.
    EXPECT_FALSE(fs::exists(dir_ / "p.exe"));

    // Only warnings: the package is written.
    WriteFile(dir_ / "short.ini", "[WizardButtons]\n4=Setup\n");
    r = Build("--title T --language " + Quote(dir_ / "short.ini"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("warning: missing key [Dialog1002] 101"), std::string::npos) << r.output;

    // A file already in the platform's compressed form goes in as it is.
    const Bytes compressed = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', 0, 0, 0, 0, 0};
    WriteFile(dir_ / "packed.in_", compressed);
    r = Build("--title T --language " + Quote(dir_ / "packed.in_"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("is compressed; its texts are not checked"), std::string::npos) << r.output;
    EXPECT_EQ(PackedLanguage(), compressed);

    r = Build("--language xx");
    EXPECT_EQ(r.exitCode, 1);
    // An unknown name lists the shipped languages in alphabetical order.
    EXPECT_NE(r.output.find("no language \"xx\" (there are: de, en, fr)"), std::string::npos) << r.output;
}

}  // namespace
