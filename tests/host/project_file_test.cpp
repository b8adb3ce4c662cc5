// `karvello init` and `karvello build --project FILE`: the starter file builds
// the same bytes as the command line it stands for, every kind of option
// (text, flag, path, size, list, checked value) reads from a project file as
// from the command line, paths are relative to the file, the command line
// wins, and a hostile or mistyped file is refused naming its file, line and
// key.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "option_kinds.h"
#include "tool_test_support.h"

namespace {

using namespace testsupport;

// Each test gets a scratch folder "project" holding a stub and a small "hello" tree: a readme, a
// 5000-byte data file under data, and a notes folder whose a.txt makes it a real folder for the
// rows that name a folder where a file is wanted.
class ProjectFile : public ::testing::Test {
protected:
    ProjectFile() : dir_("project") {
        WriteFile(dir_ / "stub.exe", TinyStub());
        WriteFile(dir_ / "hello" / "readme.txt", std::string("read me\n"));
        WriteFile(dir_ / "hello" / "data" / "colours.csv", MixedData(5000, 3));
        WriteFile(dir_ / "hello" / "notes" / "a.txt", std::string("note\n"));
    }

    // Runs karvello with ARGUMENTS in FOLDER.
    CommandResult KarvelloIn(const fs::path& folder, const std::string& arguments) {
        // The cd and karvello are joined with &&, so a failed cd ends the command instead of
        // running karvello elsewhere, and relative paths in ARGUMENTS resolve against FOLDER.
        return RunCommand("cd " + Quote(folder) + " && " + Karvello() + " " + arguments);
    }

    // The leading space lets every test append this straight after its own arguments.
    std::string Stub() { return " --stub " + Quote(dir_ / "stub.exe"); }

    ScratchDir dir_;
};

TEST_F(ProjectFile, InitThenBuildGivesTheBytesOfTheCommandLine) {
    const fs::path hello = dir_ / "hello";
    // init writes package.toml into the folder it runs in.
    auto r = KarvelloIn(hello, "init");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Bytes starter = ReadFile(hello / "package.toml");
    // Never replaced unless asked.
    r = KarvelloIn(hello, "init");
    // A second init without --force fails with exit code 1, and the check below shows the file
    // keeps its bytes.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("package.toml already exists here; give --force"), std::string::npos) << r.output;
    // With --force the file is written again, giving the same starter.
    EXPECT_EQ(KarvelloIn(hello, "init --force").exitCode, 0);
    EXPECT_TRUE(ReadFile(hello / "package.toml") == starter);

    // The starter's output is hello-setup.exe, the name the command line below gives with -o.
    r = KarvelloIn(hello, "build -q --project package.toml" + Stub());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Bytes fromProject = ReadFile(hello / "hello-setup.exe");
    // The project file is not packed: without it (and without the first
    // package) the folder gives the same package from the command line.
    fs::rename(hello / "package.toml", dir_ / "package.toml");
    fs::remove(hello / "hello-setup.exe");
    // The command line the starter stands for: the output and the title hello follow the folder's
    // name, paths are kept and the folder itself is the input.
    r = KarvelloIn(hello, "build -q -o hello-setup.exe --title hello --keep-paths ." + Stub());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(ReadFile(hello / "hello-setup.exe") == fromProject);
}

// Every key the starter file lists is an option of build, and every option
// of build is listed: an option added to build comes with its key.
TEST_F(ProjectFile, StarterListsEveryOptionOfBuild) {
    ASSERT_EQ(KarvelloIn(dir_ / "hello", "init").exitCode, 0);
    const Bytes starter = ReadFile(dir_ / "hello" / "package.toml");
    const std::string text(starter.begin(), starter.end());
    CLI::App app;
    AddAllCommands(app);
    const CLI::App* build = app.get_subcommand("build");
    size_t keys = 0;
    for (const CLI::Option* option : build->get_options()) {
        // Options without a project key give an empty key and are not counted.
        const std::string key = ProjectKeyOf(*option);
        if (key.empty()) continue;
        ++keys;
        // A key counts as listed whether set or commented out, as long as it starts a line.
        const bool listed = text.find("\n" + key + " = ") != std::string::npos ||
                            text.find("\n# " + key + " = ") != std::string::npos;
        EXPECT_TRUE(listed) << key;
    }
    // Guards against a loop that checks nothing, for instance if ProjectKeyOf gave an empty key
    // for every option.
    EXPECT_GT(keys, 30u);
}

TEST_F(ProjectFile, EveryKindOfOptionReadsAsOnTheCommandLine) {
    // The project lies in another folder than the one the tool runs in.
    const fs::path project = dir_ / "proj";
    WriteFile(project / "licence.txt", std::string("Use it well.\n"));
    WriteFile(project / "texts" / "welcome.txt", std::string("Welcome!\n"));
    WriteFile(project / "pw.txt", std::string("s3cret\n"));
    WriteFile(project / "dist" / "setup.exe", MixedData(20000, 4));
    WriteFile(project / "dist" / "lib" / "x.dll", MixedData(3000, 5));
    WriteFile(project / "extra.txt", std::string("extra\n"));
    // One key of each kind; every path in it is relative to proj, while the first build runs one
    // folder up in dir_.
    WriteFile(project / "package.toml", std::string(R"(# every kind of key
output = "out/acme.exe"
title = "Acme Tools"
prompt = "Install Acme?"
license = "licence.txt"
welcome = "texts/welcome.txt"
language = "de"
branding = "Acme Ltd"
command = "setup.exe"
args = "/quiet"
target = '%1%\Acme'
password-file = "pw.txt"
show = "minimized"
keep-paths = true
no-welcome = false
folder-page = "show"
compress = "lzx:16"
max-piece-size = 65536
file-version = "2.1.0.0"
company = "Acme Ltd"
execution-level = "highestAvailable"
visual-styles = true
inputs = ["dist", "extra.txt"]
)"));
    // out is made beforehand for the output out/acme.exe.
    fs::create_directories(project / "out");
    // Run from dir_ with the project given as proj/package.toml, so the build succeeds only if
    // licence.txt, dist and the other paths resolve against the project file's folder.
    auto r = KarvelloIn(dir_.path(), "build -q --project proj/package.toml" + Stub());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The same options on the command line, run inside proj; the output name differs, so
    // --original-filename acme.exe is given to keep that value equal, and no-welcome = false has
    // no flag at all.
    r = KarvelloIn(project, "build -q -o out/cli.exe --original-filename acme.exe --title 'Acme Tools' --prompt "
                            "'Install Acme?' --license licence.txt --welcome texts/welcome.txt --language de "
                            "--branding 'Acme Ltd' --command setup.exe --args /quiet --target '%1%\\Acme' "
                            "--password-file pw.txt --show minimized --keep-paths --folder-page show --compress "
                            "lzx:16 --max-piece-size 65536 --file-version 2.1.0.0 --company 'Acme Ltd' "
                            "--execution-level highestAvailable --visual-styles dist extra.txt" + Stub());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Bytes fromProject = ReadFile(project / "out" / "acme.exe");
    // Over 10000 bytes shows the 20000-byte setup.exe was really packed, so the equality below is
    // not between two near-empty packages.
    EXPECT_GT(fromProject.size(), 10000u);
    EXPECT_TRUE(fromProject == ReadFile(project / "out" / "cli.exe"));

    // The command line wins, a list as a whole.
    r = KarvelloIn(dir_.path(), "build -q --project proj/package.toml --title Other -o over.exe --compress none " +
                                    Quote(project / "extra.txt") + Stub());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunCommand(Karvello() + " info --json " + Quote(dir_ / "over.exe"));
    EXPECT_NE(r.output.find("\"Other\""), std::string::npos) << r.output;
    r = RunCommand(Karvello() + " list --password s3cret " + Quote(dir_ / "over.exe"));
    EXPECT_NE(r.output.find("extra.txt"), std::string::npos) << r.output;
    // No setup.exe from the project's dist appears in the listing.
    EXPECT_EQ(r.output.find("setup.exe"), std::string::npos) << r.output;
}

// One project file that must be refused, with the exit code and the message part expected for it.
struct HostileProject {
    std::string text;
    int exitCode;
    std::string message;  // a part of the error, after "karvello build: package.toml:"
};

TEST_F(ProjectFile, HostileAndMistypedFilesAreRefusedWithFileLineAndKey) {
    const fs::path folder = dir_ / "hello";
    // A valid output and input, so rows built on it get past those checks to the later validation;
    // its two lines move the reported line to 3.
    const std::string head = "output = \"x.exe\"\ninputs = [\"readme.txt\"]\n";
    // Line numbers count from the file's start: "\n\nhelp" is reported at 3, a redefined key at
    // its second line, and rows after head at 3, or 4 after an extra blank line.
    const std::vector<HostileProject> rows = {
        {"titel = \"x\"", 2, "1: unknown key 'titel' (did you mean 'title'?)"},
        {"\n\nhelp = true", 2, "3: unknown key 'help'"},
        {"project = \"other.toml\"", 2, "1: project: a project file cannot name another one"},
        {"[program]\nicon = \"a.ico\"", 2, "1: unknown key 'program'"},
        {"title.text = \"x\"", 2, "1: title: takes a string, not a table"},
        {"title = 5", 2, "1: title: takes a string, not an integer"},
        {"title = [\"a\"]", 2, "1: title: takes a string, not an array"},
        {"keep-paths = \"yes\"", 2, "1: keep-paths: takes true or false, not a string"},
        {"max-piece-size = 1.5", 2, "1: max-piece-size: takes a size"},
        {"inputs = [\"readme.txt\", 7]", 2, "1: inputs: takes a string or an array of strings, not an integer"},
        {"inputs = []", 2, "1: inputs: the array is empty"},
        {"inputs = [\"missing\"]", 2, "1: inputs: no file or folder"},
        {"output = \"\"", 2, "1: output: the path is empty"},
        {"welcome = \"notes\"", 2, "1: welcome: notes is a folder, not a file"},
        {"license = \"../../../../../../../../etc/nothing\"", 2, "1: license: no file or folder"},
        {head + "folder-page = \"shw\"", 2, "3: folder-page: --folder-page: shw not in {show,hide}"},
        {head + "compress = \"zip\"", 2, "3: compress: --compress: unknown compression 'zip'"},
        {head + "\nmax-piece-size = 0", 2, "4: max-piece-size: --max-piece-size must be more than 0"},
        {head + "target = \"%9%\"", 2, "3: target: --target \"%9%\""},
        {head + "password = \"x\"\npassword-file = \"readme.txt\"", 2,
         "3: password: give --password or --password-file, not both"},
        {"title = \"a", 2, "1: Error while parsing string"},
        {"title = \"x\"\ntitle = \"y\"", 2, "2: Error while parsing key-value pair: cannot redefine"},
        {"title = \"\xff\xfe\"", 2, "1: Encountered invalid utf-8"},
        {"inputs = [\"readme.txt\\u0000../x\"]", 2, "1: inputs: the text holds a NUL character"},
        {"= 3", 2, "1: Error while parsing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Each row overwrites the same package.toml in hello, where readme.txt and notes exist for
        // the rows that name them.
        WriteFile(folder / "package.toml", row.text);
        const auto r = KarvelloIn(folder, "build -q --project package.toml" + Stub());
        EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
        // The message names the file as given on the command line, then the line, then the key.
        EXPECT_NE(r.output.find("karvello build: package.toml:" + row.message), std::string::npos) << r.output;
    }
    // A missing project file is reported with the file but without a line number.
    auto r = KarvelloIn(folder, "build --project nothing.toml" + Stub());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find("karvello build: the project file: cannot open nothing.toml"), std::string::npos) << r.output;
    // A folder given as the project file is refused too.
    r = KarvelloIn(folder, "build --project notes" + Stub());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find("notes is a folder, not a file"), std::string::npos) << r.output;
}

}  // namespace
