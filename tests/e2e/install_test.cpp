// karvello installed like a real tool: `cmake --install` into a fresh prefix
// gives a karvello that builds packages from any folder without --stub (run
// under Wine), a manual page that man renders with every option --help names,
// and a bash completion; scripts/package-deb gives a .deb whose files, unpacked
// into an empty root, are a working karvello; and the README's first-package
// walk-through runs as written.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/wine_harness.h"
#include "host/tool_test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::Quote;
using testsupport::RunCommand;

// The work folder is computed on the first call and then shared by every helper and test below, so
// each output lands under one folder.
const fs::path& Work() {
    static const fs::path work = wine::WorkFolder("install");
    return work;
}

fs::path InstallPrefix() { return Work() / "prefix"; }

fs::path Example() { return fs::path(KV_SOURCE_DIR) / "examples" / "hello"; }

// Reads the whole file in binary mode, so line endings come back unchanged.
std::string TextOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files below `folder` with their contents, to compare two trees.
std::map<std::string, wine::Bytes> Tree(const fs::path& folder) {
    // Keys are paths relative to `folder`, written with forward slashes, so two trees compare
    // equal only when the same relative files hold the same bytes; directories, including empty
    // ones, are not compared.
    std::map<std::string, wine::Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).generic_string()] = wine::ReadBytes(entry.path());
    return files;
}

// A copy of examples/hello to pack, in a folder of its own.
fs::path FreshExample(const std::string& name) {
    const fs::path folder = Work() / name / "hello";
    // Removes the parent as well, so leftovers from an earlier run, such as a package built next
    // to hello, are gone before the copy.
    fs::remove_all(folder.parent_path());
    fs::create_directories(folder);
    fs::copy(Example(), folder, fs::copy_options::recursive);
    return folder;
}

class Installed : public ::testing::Test {
protected:
    // Installs once for the whole suite before any test runs, and keeps the result so that each
    // test reports a failed install through its own assertion.
    static void SetUpTestSuite() {
        fs::remove_all(InstallPrefix());
        installed_ = RunCommand("cmake --install " + Quote(KV_BINARY_DIR) + " --prefix " + Quote(InstallPrefix()));
    }
    void SetUp() override {
        // The stub check comes first, so a missing stub skips every test even when the install
        // also failed.
        if (!fs::exists(wine::StubPath())) GTEST_SKIP() << "no stub at " << wine::StubPath();
        ASSERT_EQ(installed_.exitCode, 0) << installed_.output;
    }
    static std::string Tool() { return Quote(InstallPrefix() / "bin" / "karvello"); }
    // Declared inline static, so it needs no definition outside the class and is shared by every
    // test of the suite.
    static inline CommandResult installed_;
};

TEST_F(Installed, LayoutVersionManualPageAndCompletion) {
    for (const char* file : {"bin/karvello", "share/karvello/karvello-stub.exe", "share/karvello/languages/en.ini",
                             "share/karvello/languages/de.ini", "share/karvello/languages/fr.ini",
                             "share/man/man1/karvello.1", "share/bash-completion/completions/karvello"})
        EXPECT_TRUE(fs::is_regular_file(InstallPrefix() / file)) << file;
    // The installed stub must match the built stub byte for byte.
    EXPECT_TRUE(wine::ReadBytes(InstallPrefix() / "share/karvello/karvello-stub.exe") == wine::ReadBytes(wine::StubPath()));

    auto r = RunCommand(Tool() + " --version");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Only the text up to "CRC-32 " is matched: the installed stub path and its size in bytes must
    // be there, while the checksum value itself is not checked.
    EXPECT_NE(r.output.find("stub: " + (InstallPrefix() / "share/karvello/karvello-stub.exe").string() + ", " +
                            std::to_string(fs::file_size(wine::StubPath())) + " bytes, CRC-32 "),
              std::string::npos)
        << r.output;

    // The page names every option that a command's --help names.
    const CommandResult page = RunCommand("LC_ALL=C MANPAGER=cat man -l " + Quote(InstallPrefix() / "share/man/man1/karvello.1"));
    ASSERT_EQ(page.exitCode, 0) << page.output;
    EXPECT_NE(page.output.find("KARVELLO(1)"), std::string::npos) << page.output;
    // Matches dashed words with at least two characters after the dashes, such as "--json", in the
    // --help output.
    const std::regex longOption("--[a-z][a-z-]+");
    for (const char* command : {"init", "build", "list", "extract", "info", "verify"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(page.output.find(std::string("karvello ") + command), std::string::npos);
        const std::string help = RunCommand(Tool() + " " + command + " --help").output;
        size_t found = 0;
        // Every long option in a command's help must appear somewhere in the page. `found` counts
        // the matches, so a help text with one option or none fails the check below.
        for (std::sregex_iterator it(help.begin(), help.end(), longOption), end; it != end; ++it, ++found)
            EXPECT_NE(page.output.find(it->str()), std::string::npos) << it->str();
        EXPECT_GT(found, 1u);
    }

    // The completion: commands, options, an option's values, file names.
    const fs::path completion = InstallPrefix() / "share/bash-completion/completions/karvello";
    // Sourcing the script and printing its registration shows that the function _karvello
    // completes the karvello command.
    r = RunCommand("bash -c " + Quote("source " + Quote(completion) + "; complete -p karvello"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("-F _karvello karvello"), std::string::npos) << r.output;
    const fs::path files = Work() / "completion";
    fs::create_directories(files);
    testsupport::WriteFile(files / "dist-a.txt", std::string("a"));
    // Each pair holds the words typed and the expected COMPREPLY joined by spaces. An empty
    // expectation means no suggestions, as for the free text after --title, even though a matching
    // file exists.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"karvello i", "init info"},
        {"karvello help ver", "verify"},
        {"karvello build --exec", "--execution-level"},
        {"karvello build --compress l", "lzx"},
        {"karvello build --show m", "minimized maximized"},
        {"karvello build --folder-page = s", "show"},
        {"karvello build --execution-level r", "requireAdministrator"},
        {"karvello build --license dist", "dist-a.txt"},
        {"karvello build -o x.exe dist", "dist-a.txt"},
        {"karvello build --title dist", ""},
        {"karvello list --js", "--json"},
    };
    for (const auto& [line, expected] : cases) {
        // Mimics bash calling the completion: COMP_WORDS is the typed line split into words, and
        // COMP_CWORD points at the last word, the one being completed. For "karvello i" the index
        // is 1.
        const std::string script = "source " + Quote(completion) + "; COMP_WORDS=(" + line +
                                   " ); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _karvello; echo \"${COMPREPLY[*]}\"";
        // Runs inside the completion folder, so file-name completion finds only dist-a.txt.
        r = RunCommand("cd " + Quote(files) + " && bash -c " + Quote(script));
        EXPECT_EQ(r.output, expected + "\n") << line;
    }
}

TEST_F(Installed, BuildsWithoutStubFromAnotherFolderAndThePackageRunsUnderWine) {
    const fs::path hello = FreshExample("another-folder");
    // The build runs from inside the copy and has no --stub, so the tool must locate its installed
    // stub by itself. The package is written one level up, next to the copy.
    auto r = RunCommand("cd " + Quote(hello) + " && " + Tool() + " build -q -o ../hello-setup.exe --language de --keep-paths .");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const fs::path out = Work() / "another-folder" / "out";
    // The package is run with the output folder given as a Windows path; it must unpack a tree
    // identical to the example.
    const wine::Run run = wine::RunProgram(hello.parent_path() / "hello-setup.exe", "/s /f " + wine::WinPath(out));
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(Tree(out) == Tree(Example()));
}

// The three commands of the README's "Your first package", exactly as written
// there, in a copy of examples/hello, with the installed karvello.
TEST_F(Installed, ReadmeFirstPackageRunsAsWritten) {
    std::istringstream readme(TextOf(fs::path(KV_SOURCE_DIR) / "README.md"));
    std::vector<std::string> commands;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        // Every level-two heading switches the section, and only "## Your first package" turns it
        // on.
        if (line.rfind("## ", 0) == 0) inSection = line == "## Your first package";
        if (!inSection) continue;
        // Lines indented by four spaces form the code block. The first other line after at least
        // one command ends the collection, so a blank line inside the block would cut it short.
        if (line.rfind("    ", 0) == 0) {
            commands.push_back(line.substr(4));
        } else if (!commands.empty()) {
            break;  // the end of the first block
        }
    }
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].rfind("karvello init", 0), 0u);
    EXPECT_EQ(commands[1].rfind("karvello build", 0), 0u);
    EXPECT_EQ(commands[2].rfind("wine ", 0), 0u);

    // The README unpacks into C:\hello, which only makes sense inside the tests' own Wine prefix,
    // so without one the test skips.
    if (wine::Prefix().empty()) GTEST_SKIP() << "the walk-through unpacks into C:\\hello: run it with the tests' WINEPREFIX";
    const fs::path hello = FreshExample("readme");
    const fs::path unpacked = fs::path(wine::Prefix()) / "drive_c" / "hello";
    // Clears any earlier unpacking, so the comparison below sees only this run's files.
    fs::remove_all(unpacked);
    wine::EnsureDisplay();
    // Puts the installed bin folder first on PATH, so a bare "karvello" in the README resolves to
    // the installed tool.
    const std::string environment = "PATH=" + Quote((InstallPrefix() / "bin").string() + ":" + getenv("PATH")) + " ";
    for (const auto& command : commands) {
        // Each command runs through sh exactly as written, inside the copy and capped at 300
        // seconds; the first command that fails stops the test.
        const auto r = RunCommand("cd " + Quote(hello) + " && " + environment + "timeout 300 sh -c " + Quote(command));
        ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
    }
    ASSERT_TRUE(fs::is_directory(unpacked));
    EXPECT_TRUE(Tree(unpacked) == Tree(Example()));
    fs::remove_all(unpacked);
}

TEST_F(Installed, DebianPackageHasTheLayoutAndWorksUnpackedIntoAnEmptyRoot) {
    const fs::path host = KV_BINARY_DIR;
    // The packaging script expects sibling host and win32 build trees, so it is handed the parent
    // of this binary folder.
    if (host.filename() != "host") GTEST_SKIP() << "scripts/package-deb takes the trees ROOT/host and ROOT/win32";
    const fs::path debs = Work() / "deb";
    auto r = RunCommand("KARVELLO_DEB_NO_BUILD=1 KARVELLO_BUILD_ROOT=" + Quote(host.parent_path()) + " " +
                        Quote(fs::path(KV_SOURCE_DIR) / "scripts" / "package-deb") + " " + Quote(debs));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The first line of the script's output is taken as the path of the .deb it made.
    const std::string deb = r.output.substr(0, r.output.find('\n'));
    EXPECT_EQ(fs::path(deb).filename().string().rfind("karvello_", 0), 0u) << deb;

    r = RunCommand("dpkg-deb --info " + Quote(deb));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The control data must name the package, a version and each listed dependency.
    for (const char* field : {"Package: karvello", "Version: ", "Depends: ", "libc6", "libstdc++6", "zlib1g",
                              "libtomlplusplus3"})
        EXPECT_NE(r.output.find(field), std::string::npos) << field << "\n" << r.output;
    r = RunCommand("dpkg-deb --contents " + Quote(deb));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* file : {"./usr/bin/karvello", "./usr/share/karvello/karvello-stub.exe",
                             "./usr/share/karvello/languages/en.ini", "./usr/share/man/man1/karvello.1.gz",
                             "./usr/share/bash-completion/completions/karvello", "./usr/share/doc/karvello/copyright"})
        EXPECT_NE(r.output.find(file), std::string::npos) << file << "\n" << r.output;

    // Starts from an empty root, so the tool can only find files that the package itself provides.
    const fs::path root = Work() / "deb-root";
    fs::remove_all(root);
    fs::create_directories(root);
    // dpkg -x only unpacks the archive; nothing is installed or registered.
    r = RunCommand("dpkg -x " + Quote(deb) + " " + Quote(root));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string tool = Quote(root / "usr/bin/karvello");
    // The unpacked tool must report the stub under this root, which shows it locates its data
    // relative to its own position rather than the install prefix.
    r = RunCommand(tool + " --version");
    EXPECT_NE(r.output.find("stub: " + (root / "usr/share/karvello/karvello-stub.exe").string()), std::string::npos)
        << r.output;
    const fs::path hello = FreshExample("deb-build");
    // init writes package.toml in the copy, and build then reads it via --project, so the two must
    // run in this order.
    r = RunCommand("cd " + Quote(hello) + " && " + tool + " init && " + tool + " build -q --project package.toml --language fr");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunCommand(tool + " verify " + Quote(hello / "hello-setup.exe"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const fs::path out = Work() / "deb-build" / "out";
    // Extracting on Linux without Wine must reproduce the example exactly, which checks the French
    // package's contents.
    r = RunCommand(tool + " extract -q -C " + Quote(out) + " " + Quote(hello / "hello-setup.exe"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(Tree(out) == Tree(Example()));
}

}  // namespace
