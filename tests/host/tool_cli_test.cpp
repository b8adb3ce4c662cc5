// The command-line habits of `karvello`, run as a user runs it: help and
// unknown commands, exit status (0 success, 1 failure, 2 usage), one
// "karvello COMMAND: " prefix with a reason on every message; `list` and
// `extract` with their selection, overwrite and output choices; names that
// are not ASCII through build, list and extract.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "pack/cabinet_writer.h"
#include "package/package_check.h"
#include "package/package_format.h"
#include "package/windows_names.h"
#include "unpack/package_reader.h"
#include "tool_test_support.h"

namespace {

using namespace testsupport;

struct Expectation {
    std::string arguments;
    int exitCode;
    std::string message;  // a part of the output
};

// Runs `karvello ARGUMENTS` for every row; the output must hold the message,
// and every line on standard error that is not a usage hint must carry the
// command's prefix.
void ExpectRows(const std::string& command, const std::vector<Expectation>& rows) {
    for (const auto& row : rows) {
        // SCOPED_TRACE puts the full command line into every failure message from this pass, so a
        // failing row can be told apart from the others.
        SCOPED_TRACE(command + " " + row.arguments);
        // Standard error alone.
        const CommandResult r = RunCommand("(" + Karvello() + " " + command + " " + row.arguments + " 2>&1 >/dev/null)");
        EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
        EXPECT_NE(r.output.find(row.message), std::string::npos) << r.output;
        // A top-level error has no command word in it, so the expected prefix drops to bare
        // "karvello". That still matches "karvello: unknown command ...". Every other command
        // expects "karvello COMMAND: " with its colon and space.
        const std::string prefix = command.empty() ? "karvello" : "karvello " + command + ": ";
        size_t start = 0;
        // Splits the captured stream into lines and checks each one on its own. If the output ends
        // in '\n', the loop stops there without producing an empty last line. A last line with no
        // newline is still checked, because substr with npos takes the rest of the output.
        while (start < r.output.size()) {
            const size_t end = r.output.find('\n', start);
            const std::string line = r.output.substr(start, end - start);
            // Lines starting with the "see 'karvello help" hint are exempt from the prefix check.
            // So is the whole output of a bare `karvello` run with no arguments, which prints
            // usage text rather than prefixed errors.
            if (line.rfind("see 'karvello help", 0) != 0 && !(command.empty() && row.arguments.empty())) {
                EXPECT_EQ(line.rfind(prefix, 0), 0u) << "line without the prefix: " << line;
            }
            // When no newline remains, start jumps to the end of the output, which ends the loop
            // after the last line.
            start = end == std::string::npos ? r.output.size() : end + 1;
        }
    }
}

// Each test gets its own scratch folder named "cli". The fixture writes a small input tree into
// it, which gives the expected totals used below: "read me\n" is 8 bytes, tool.exe 3000, x.dll 100
// and guide.txt 6, so 8+3000+100+6 = 3114 bytes in 4 files.
class ToolCli : public ::testing::Test {
protected:
    ToolCli() : dir_("cli") {
        WriteFile(dir_ / "stub.exe", TinyStub());
        WriteFile(dir_ / "in" / "README.txt", std::string("read me\n"));
        WriteFile(dir_ / "in" / "bin" / "tool.exe", MixedData(3000, 1));
        WriteFile(dir_ / "in" / "bin" / "lib" / "x.dll", MixedData(100, 2));
        WriteFile(dir_ / "in" / "docs" / "guide.txt", std::string("guide\n"));
        // The password file holds the package password "s3cret" on its first line and then a
        // second line. The tests expect `--password-file` with this file to unlock a package built
        // with `--password s3cret`.
        WriteFile(dir_ / "pw.txt", std::string("s3cret\nsecond line\n"));
    }

    // The arguments reach the shell unquoted, so callers pass paths through Quote. RunCommand
    // merges stderr into output, so r.output holds both streams.
    CommandResult Karv(const std::string& arguments) { return RunCommand(Karvello() + " " + arguments); }

    // A package of in/ with folder paths (optionally password-protected).
    std::string Package(const std::string& extra = "") {
        // counter_ gives each call its own file name (p0.exe, p1.exe, ...), so a plain package and
        // a locked one in the same test never overwrite each other.
        const fs::path out = dir_ / ("p" + std::to_string(counter_++) + ".exe");
        // --keep-paths keeps the folder structure under in/, which is why list shows names like
        // bin/lib/x.dll rather than bare file names.
        auto r = Karv("build -q --stub " + Quote(dir_ / "stub.exe") + " --keep-paths -o " + Quote(out) + " " + extra +
                      " " + Quote(dir_ / "in"));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The path comes back already shell-quoted. Callers that need the plain path strip the
        // first and last character, as the later tests do with substr(1, size - 2).
        return Quote(out);
    }

    // Collects the regular files under a folder as relative, forward-slash paths, so results
    // compare directly with expected sets like "bin/lib/x.dll".
    std::set<std::string> FilesBelow(const fs::path& folder) {
        std::set<std::string> names;
        // A folder that was never created gives an empty set, not an exception. That lets a failed
        // extract be checked as "no files".
        if (!fs::exists(folder)) return names;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file()) names.insert(fs::relative(e.path(), folder).generic_string());
        return names;
    }

    ScratchDir dir_;
    int counter_ = 0;
};

TEST_F(ToolCli, HelpUnknownCommandsAndUsageLines) {
    auto help = Karv("help");
    EXPECT_EQ(help.exitCode, 0);
    // The top-level help has to spell out the exit-status convention that every ExpectRows row
    // below relies on.
    EXPECT_NE(help.output.find("Exit status: 0 success, 1 failure, 2 usage error"), std::string::npos) << help.output;
    for (const char* command : {"build", "list", "extract", "info", "verify"}) {
        SCOPED_TRACE(command);
        auto r = Karv(std::string("help ") + command);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The usage line names the tool, not the path it was started by.
        EXPECT_NE(r.output.find(std::string("Usage: karvello ") + command), std::string::npos) << r.output;
        // KV_BINARY_DIR is where the tool was started from. Finding it in the help would mean the
        // usage line echoes the invoking path instead of the tool name.
        EXPECT_EQ(r.output.find(KV_BINARY_DIR), std::string::npos) << r.output;
        // `COMMAND --help` must print exactly the same text as `help COMMAND`.
        EXPECT_EQ(Karv(std::string(command) + " --help").output, r.output);
    }
    // An empty command string makes ExpectRows run `karvello ARGUMENTS` directly, testing errors
    // raised before any command is chosen. `help biuld` is a usage error (exit 2), just like
    // running the misspelled command.
    ExpectRows("", {
                       {"", 2, "Usage: karvello"},
                       {"biuld -o x.exe in", 2, "karvello: unknown command 'biuld'"},
                       {"help biuld", 2, "unknown command 'biuld'"},
                       {"--frobnicate", 2, "karvello: "},
                   });
}

TEST_F(ToolCli, BuildErrorsAndExitCodes) {
    const std::string in = Quote(dir_ / "in");
    // The fragment has spaces on both sides, so each row can glue it between other arguments. It
    // supplies both required options, letting each row fault exactly one thing.
    const std::string out = " -o " + Quote(dir_ / "out.exe") + " --stub " + Quote(dir_ / "stub.exe") + " ";
    WriteFile(dir_ / "not.cab", std::string("hello"));
    WriteFile(dir_ / "dev" / "ok.txt", std::string("x"));
    // The convention these rows hold: bad or conflicting options exit 2, while an input that
    // cannot be read or an output that cannot be created exits 1. `--max-piece-size` refuses 0, a
    // negative value and an unknown suffix, each with its own reason.
    ExpectRows("build", {
                            {out + "--bogus " + in, 2, "--bogus"},
                            {"--stub " + Quote(dir_ / "stub.exe") + " " + in, 2, "--output is required"},
                            {out, 2, "nothing to pack"},
                            {out + "--entries startup " + in, 2, "--entries needs --extension"},
                            {out + "--password x --password-file " + Quote(dir_ / "pw.txt") + " " + in, 2, "not both"},
                            {out + "--compress lzx:9 " + in, 2, "window exponent"},
                            {out + "--compress none --cabinet " + Quote(dir_ / "not.cab"), 2,
                             "--compress does not apply to --cabinet"},
                            {out + "--max-piece-size 0 " + in, 2, "more than 0"},
                            {out + "--max-piece-size -5 " + in, 2, "takes a number of bytes"},
                            {out + "--max-piece-size 10Q " + in, 2, "not '10Q'"},
                            {out + "--target '%7%\\x' " + in, 2, "only %1% to %6%"},
                            {out + "--target '%0%' " + in, 2, "only %1% to %6%"},
                            {out + "--target 'C:\\a<>|?' " + in, 2, "does not allow in paths"},
                            {out + "--target 'C:\\" + std::string(300, 'x') + "' " + in, 2, "too long"},
                            {out + "--target 'C:\\x\\CON' " + in, 2, "a device on Windows"},
                            {out + "--target 'C:\\x.' " + in, 2, "ends with a dot"},
                            {out + Quote(dir_ / "missing"), 1, "no such file or folder"},
                            {" -o " + Quote(dir_ / "nofolder" / "a.exe") + " --stub " + Quote(dir_ / "stub.exe") + " " + in, 1,
                             "cannot create " + (dir_ / "nofolder" / "a.exe").string() + ": there is no folder"},
                        });
    // Every row above failed, so the shared output path must not exist. A failing build leaves no
    // output file behind.
    EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
    // No internal name in the reason.
    auto r = Karv("build -o " + Quote(dir_ / "nofolder" / "a.exe") + " --stub " + Quote(dir_ / "stub.exe") + " " + in);
    EXPECT_EQ(r.output.find(".part"), std::string::npos) << r.output;
}

// Names Windows cannot create are refused at build time, each naming the
// file; sizes take K, M and G.
TEST_F(ToolCli, BuildRefusesNamesWindowsCannotCreate) {
    const std::string out = " -o " + Quote(dir_ / "out.exe") + " --stub " + Quote(dir_ / "stub.exe") + " ";
    // Device names are refused whatever their case and whatever extension follows ("NUL.tar.gz").
    // So are names ending in a dot or a space.
    for (const char* name : {"CON", "con.txt", "Prn.log", "AUX", "NUL.tar.gz", "COM1", "com9.txt", "LPT1", "lpt5.x",
                             "trailing.", "trailing "}) {
        SCOPED_TRACE(name);
        // Clearing the folder on each pass leaves exactly one bad name in it, so the failure and
        // the name in the message can be pinned to that entry.
        fs::remove_all(dir_ / "bad");
        WriteFile(dir_ / "bad" / name, std::string("x"));
        auto r = Karv("build" + out + Quote(dir_ / "bad"));
        EXPECT_EQ(r.exitCode, 1) << r.output;
        // The message must name the offending file, not just say that some name was refused.
        EXPECT_NE(r.output.find(name), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("karvello build: "), std::string::npos) << r.output;
    }
    // Names only like a device are fine.
    fs::remove_all(dir_ / "bad");
    // These names come close to device names but are not ones: COM10 and LPT0 fall outside the
    // numbered ranges the refused list uses, and CONSOLE and nul_ are longer than the device word.
    // The build must accept all of them.
    for (const char* name : {"CONSOLE.txt", "COM10", "LPT0.txt", "nul_", "a.b.c"}) WriteFile(dir_ / "bad" / name, "x");
    // This run and the next also show that size suffixes are accepted: 10M here and 1G below. The
    // second run adds a --target that starts with %1%.
    auto r = Karv("build -q" + out + "--max-piece-size 10M " + Quote(dir_ / "bad"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    r = Karv("build -q" + out + "--max-piece-size 1G --target '%1%\\My Tool' " + Quote(dir_ / "bad"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST(WindowsNames, TargetRulesAndDeviceNames) {
    // TargetFolderFault returns null for an acceptable target and a non-null reason otherwise. The
    // lambda turns that into a bool.
    auto fault = [](const std::string& t) { return TargetFolderFault(t.data(), t.size()) != nullptr; };
    // Acceptable targets include a UNC path, a relative path with "..", and a variable followed
    // directly by text ("%5%\\%6%x").
    for (const char* good : {"%1%\\My Tool", "C:\\Program Files\\x", "%6%", "\\\\server\\share\\x", "rel\\..\\x",
                             "%5%\\%6%x"})
        EXPECT_FALSE(fault(good)) << good;
    // Each of these must be refused: an empty target, %7% and %0% (only %1% to %6% exist), an
    // unclosed "%1", a stray "50%", a colon that is not a drive colon, '|', a device name inside
    // the path, and a component ending in "..".
    for (const char* bad : {"", "%7%\\x", "%0%", "%1", "50%", "a:b", "C:\\a|b", "C:\\x\\nul.txt", "C:\\dots..\\x",
                            "%1%%2%%3%%4%"})
        EXPECT_TRUE(fault(bad)) << bad;
    // This probes the length limit exactly. "C:\\" is three characters, so this string's length is
    // 3 + (MaxWindowsPath - MinNameRoom - 3) = MaxWindowsPath - MinNameRoom, which is accepted.
    // The next line is one character longer and must be refused.
    EXPECT_FALSE(fault("C:\\" + std::string(MaxWindowsPath - MinNameRoom - 3, 'x')));
    EXPECT_TRUE(fault("C:\\" + std::string(MaxWindowsPath - MinNameRoom - 2, 'x')));
}

TEST_F(ToolCli, BuildWarnsAboutACommandThatIsNotInThePackage) {
    const std::string base = "build --stub " + Quote(dir_ / "stub.exe") + " -o " + Quote(dir_ / "c.exe") + " ";
    // The misspelt "setpu.exe" matches no packed file. The build still succeeds with exit 0 and
    // only prints a warning.
    auto r = Karv(base + "--command setpu.exe " + Quote(dir_ / "in"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("karvello build: warning: --command \"setpu.exe\": no file of the package"),
              std::string::npos)
        << r.output;
    // No warning is expected for an exact name, for the same name in another case, or for a quoted
    // program name followed by arguments. So only the program part of the command is compared, and
    // the comparison ignores case.
    for (const char* command : {"README.txt", "readme.TXT", "\"tool.exe\" /q"}) {
        // Single quotes keep the shell from splitting or unquoting the command, so the tool
        // receives it exactly as written.
        r = Karv(base + "--command '" + command + "' " + Quote(dir_ / "in"));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output.find("warning"), std::string::npos) << command << "\n" << r.output;
    }
}

TEST_F(ToolCli, ListErrorsAndExitCodes) {
    // The plain and the locked package come from two Package calls, so they are separate files.
    const std::string package = Package(), locked = Package("--password s3cret");
    // A missing archive, a missing password, a wrong password and an unreadable password file are
    // failures (exit 1). Giving both password options, or an unknown option, is a usage error
    // (exit 2).
    ExpectRows("list", {
                           {"", 2, "ARCHIVE is required"},
                           {Quote(dir_ / "missing.cab"), 1, "missing.cab"},
                           {locked, 1, "give it with --password"},
                           {locked + " --password wrong", 1, "wrong password"},
                           {locked + " --password x --password-file " + Quote(dir_ / "pw.txt"), 2, "not both"},
                           {locked + " --password-file " + Quote(dir_ / "nothere"), 1, "cannot read the password file"},
                           {package + " --bogus", 2, "--bogus"},
                       });
    EXPECT_EQ(Karv("list " + locked + " --password-file " + Quote(dir_ / "pw.txt")).exitCode, 0);
    // --json on failure: an error object on stdout, never an empty list.
    auto r = RunCommand("(" + Karvello() + " list --json " + locked + " 2>/dev/null)");
    EXPECT_EQ(r.exitCode, 1);
    // parse throws on output that is not JSON, which fails the test just as a wrong shape would.
    const auto j = nlohmann::json::parse(r.output);
    ASSERT_TRUE(j.is_object()) << r.output;
    EXPECT_NE(j["error"].get<std::string>().find("password"), std::string::npos);
}

TEST_F(ToolCli, ListShowsSlashesHeaderTotalsAndSeveralArchives) {
    const std::string package = Package();
    auto r = Karv("list " + package);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The column header must be the very first bytes of the output; rfind(..., 0) only matches at
    // position 0.
    EXPECT_EQ(r.output.rfind("      Size  Modified             Attr   Name\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("  bin/lib/x.dll\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\\'), std::string::npos) << r.output;
    // The total is right-aligned to ten characters: 3114 from the fixture's four files, preceded
    // by six spaces.
    EXPECT_NE(r.output.find("      3114  4 files\n"), std::string::npos) << r.output;

    // One file: "1 file".
    WriteFile(dir_ / "one" / "a.txt", std::string("abc"));
    const fs::path cabinet = dir_ / "one.cab";
    CabinetFile file;
    // The cabinet stores the name with a backslash. list must show it as "deep/a.txt".
    file.name = "deep\\a.txt";
    file.data = {'a', 'b', 'c'};
    WriteFile(cabinet, BuildCabinet({file}, {}));
    // With two archives, each block is headed by "PATH:". The singular "1 file" total is followed
    // by a blank line that separates it from the next archive's block.
    r = Karv("list " + Quote(cabinet) + " " + package);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind(cabinet.string() + ":\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("         3  1 file\n\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("deep/a.txt"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("4 files"), std::string::npos) << r.output;

    // --json merges all archives into one flat array, 1 + 4 = 5 entries, each tagged with its
    // archive. Stderr is merged in too, so any stray message would break the parse.
    r = RunCommand(Karvello() + " list --json " + Quote(cabinet) + " " + package + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 5u);
    EXPECT_EQ(j[0]["name"], "deep/a.txt");
    EXPECT_EQ(j[0]["archive"], cabinet.string());
    EXPECT_EQ(r.output.find("Size"), std::string::npos);

    // A failing archive among good ones: the good ones are listed, exit 1.
    r = Karv("list " + Quote(cabinet) + " " + Quote(dir_ / "missing.cab"));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("deep/a.txt"), std::string::npos) << r.output;
}

TEST_F(ToolCli, ExtractErrorsAndExitCodes) {
    const std::string package = Package(), locked = Package("--password s3cret");
    // -C names the destination folder. The leading and trailing spaces let the fragment sit
    // between other arguments.
    const std::string to = " -C " + Quote(dir_ / "x") + " ";
    // Contradictory switches (--overwrite with --keep-existing, -v with -q, --stdout with
    // --keep-existing) are usage errors. A selection that matches nothing is a failure (exit 1)
    // and quotes the pattern back.
    ExpectRows("extract", {
                              {"", 2, "ARCHIVE is required"},
                              {to + Quote(dir_ / "missing.cab"), 1, "missing.cab"},
                              {to + locked, 1, "give it with --password"},
                              {to + "--overwrite --keep-existing " + package, 2, "not both"},
                              {to + "-v -q " + package, 2, "not both"},
                              {"--stdout --keep-existing " + package, 2, "--stdout writes no files"},
                              {to + package + " nothing.txt", 1, "no file matches 'nothing.txt'"},
                              {"--stdout " + package + " 'nothing*'", 1, "no file matches 'nothing*'"},
                              {to + locked + " --password s --password-file " + Quote(dir_ / "pw.txt"), 2, "not both"},
                          });
    auto r = Karv("extract -q" + to + locked + " --password-file " + Quote(dir_ / "pw.txt"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Extracting the locked package with the password file yields all four files of in/.
    EXPECT_EQ(FilesBelow(dir_ / "x").size(), 4u);
}

// The cases show how selection works. Patterns are matched against the whole stored path, and '*'
// crosses '/': '*.txt' finds docs/guide.txt, and '[!b]*' drops everything under bin/. A bare
// folder name, with or without a trailing '/', selects the folder's contents, and backslashes in a
// pattern act as '/'.
TEST_F(ToolCli, ExtractSelectsByNameOrPattern) {
    const std::string package = Package();
    struct Case {
        std::string patterns;
        std::set<std::string> files;
    } cases[] = {
        {"", {"README.txt", "bin/tool.exe", "bin/lib/x.dll", "docs/guide.txt"}},
        {"'bin/*'", {"bin/tool.exe", "bin/lib/x.dll"}},
        {"bin", {"bin/tool.exe", "bin/lib/x.dll"}},
        {"bin/", {"bin/tool.exe", "bin/lib/x.dll"}},
        {"'bin\\lib\\x.dll' README.txt", {"bin/lib/x.dll", "README.txt"}},
        {"'*.txt'", {"README.txt", "docs/guide.txt"}},
        {"'docs/g?ide.[st]xt'", {"docs/guide.txt"}},
        {"'[!b]*'", {"README.txt", "docs/guide.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patterns);
        // Clearing the destination between cases means files left over from an earlier case cannot
        // satisfy a later expectation.
        fs::remove_all(dir_ / "x");
        // Patterns are wrapped in single quotes in the case table so the shell passes glob
        // characters through unexpanded.
        auto r = Karv("extract -C " + Quote(dir_ / "x") + " " + package + " " + c.patterns);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(FilesBelow(dir_ / "x"), c.files);
    }
    // --stdout: only the selected file's bytes; -v names it on stderr.
    auto r = RunCommand("(" + Karvello() + " extract --stdout -v " + package + " docs/guide.txt 2>" + Quote(dir_ / "err") + ")");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "guide\n");
    // With -v, the selected name appears on stderr with '/' separators and a trailing newline, and
    // nothing else is written there.
    EXPECT_EQ(ReadFile(dir_ / "err"), Bytes({'d', 'o', 'c', 's', '/', 'g', 'u', 'i', 'd', 'e', '.', 't', 'x', 't', '\n'}));
    // The same for a plain cabinet.
    CabinetFile a, b;
    a.name = "one\\a.txt";
    a.data = {'A'};
    b.name = "two.txt";
    b.data = {'B'};
    WriteFile(dir_ / "c.cab", BuildCabinet({a, b}, {}));
    r = Karv("extract --stdout " + Quote(dir_ / "c.cab") + " 'one/*'");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "A");
}

TEST_F(ToolCli, ExtractOverwritesByDefaultOrKeepsExistingFiles) {
    const std::string package = Package();
    const fs::path x = dir_ / "x";
    WriteFile(x / "README.txt", std::string("mine"));
    // --keep-existing leaves the user's README.txt as "mine" and still writes the other three
    // files, for 4 in all.
    auto r = Karv("extract -C " + Quote(x) + " --keep-existing " + package);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(ReadFile(x / "README.txt"), Bytes({'m', 'i', 'n', 'e'}));
    EXPECT_EQ(FilesBelow(x).size(), 4u);
    // The warning counts the skipped files ("1 file") and carries the command prefix.
    EXPECT_NE(r.output.find("karvello extract: warning: 1 file already there left as it was"), std::string::npos)
        << r.output;
    // -q suppresses that warning entirely, so even the merged output is empty.
    r = Karv("extract -q -C " + Quote(x) + " --keep-existing " + package);
    EXPECT_EQ(r.output, "");
    // Running with no flag and running with --overwrite must behave the same: the existing file is
    // replaced with the packed content.
    for (const char* flag : {"", "--overwrite"}) {
        WriteFile(x / "README.txt", std::string("mine"));
        r = Karv("extract -C " + Quote(x) + " " + flag + " " + package);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(ReadFile(x / "README.txt"), Bytes({'r', 'e', 'a', 'd', ' ', 'm', 'e', '\n'})) << flag;
    }
    // -v names every file written, on stdout.
    r = RunCommand("(" + Karvello() + " extract -v -C " + Quote(x) + " " + package + " 2>/dev/null)");
    EXPECT_EQ(r.output, "README.txt\nbin/lib/x.dll\nbin/tool.exe\ndocs/guide.txt\n");
}

// Names beyond ASCII are stored as UTF-8 with the cabinet's name-is-UTF-8
// attribute; list and extract give them back as packed. A name that is not
// UTF-8 on disk is refused, naming it.
TEST_F(ToolCli, NamesBeyondAsciiSurviveTheTrip) {
    // Three names beyond ASCII, given as raw UTF-8 bytes, plus one plain ASCII name as a control.
    // Each file's content is its own name.
    const std::vector<std::string> names = {"h\xC3\xA9llo.txt", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt",
                                            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "plain.txt"};
    // in/ is emptied first so the package holds exactly these four files.
    fs::remove_all(dir_ / "in");
    for (const auto& name : names) WriteFile(dir_ / "in" / name, name);
    const std::string package = Package();
    // The quotes that Package added are stripped to get a plain path. The package bytes are read
    // both for ReadPackageInfo and for building a separate cabinet below.
    const Bytes file = ReadFile(fs::path(package.substr(1, package.size() - 2)));
    const PackageInfo info = ReadPackageInfo(file);
    auto r = RunCommand(Karvello() + " list --json " + package);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::set<std::string> listed;
    for (const auto& entry : nlohmann::json::parse(r.output)) {
        listed.insert(entry["name"].get<std::string>());
        const bool ascii = entry["name"] == "plain.txt";
        // Bit 0x80 of the attributes is expected to be set exactly on the names beyond ASCII and
        // clear on "plain.txt".
        EXPECT_EQ((entry["attributes"].get<int>() & 0x80) != 0, !ascii) << entry["name"];
    }
    EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
    r = Karv("extract -C " + Quote(dir_ / "x") + " " + package);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(FilesBelow(dir_ / "x"), std::set<std::string>(names.begin(), names.end()));
    // cabextract, an outside reader that honours the attribute, agrees.
    const fs::path piece = dir_ / "piece.cab";
    // PlainPiece turns the package into a standalone cabinet that cabextract can open. The test
    // needs the cabextract program on the PATH.
    WriteFile(piece, PlainPiece(file, info, 0, ""));
    r = RunCommand("cabextract -q -d " + Quote(dir_ / "cabextract") + " " + Quote(piece));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(FilesBelow(dir_ / "cabextract"), std::set<std::string>(names.begin(), names.end()));

    // The name contains a byte above 0x7F that is not followed by continuation bytes, so it is not
    // valid UTF-8. The build must refuse it with exit 1 and quote the name.
    WriteFile(dir_ / "latin1" / "caf\xE9.txt", std::string("x"));
    r = Karv("build --stub " + Quote(dir_ / "stub.exe") + " -o " + Quote(dir_ / "l.exe") + " " + Quote(dir_ / "latin1"));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("caf\xE9.txt: the name is not UTF-8"), std::string::npos) << r.output;
}

// A foreign cabinet (gcab's) that marks its names UTF-8 lists and extracts
// under those names.
TEST_F(ToolCli, ForeignUtf8NamesAreHonoured) {
    const std::string name = "\xD0\xBA\xD0\xBE\xD1\x82.txt";
    WriteFile(dir_ / "g" / name, std::string("meow"));
    // gcab runs inside g/ so the stored name carries no folder part. The test needs the gcab
    // program on the PATH.
    auto r = RunCommand("cd " + Quote(dir_ / "g") + " && gcab -c " + Quote(dir_ / "g.cab") + " '" + name + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunCommand(Karvello() + " list --json " + Quote(dir_ / "g.cab"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["name"], name);
    // The cabinet came from gcab, so the 0x80 bit seen here was set by that tool. karvello must
    // honour it when listing and extracting.
    EXPECT_NE(j[0]["attributes"].get<int>() & 0x80, 0);
    r = Karv("extract -C " + Quote(dir_ / "x") + " " + Quote(dir_ / "g.cab"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(ReadFile(dir_ / "x" / name), Bytes({'m', 'e', 'o', 'w'}));
}

// The stub the tool packs by default, beside it.
fs::path RealStub() { return fs::path(KV_BINARY_DIR) / "bin" / "karvello-stub.exe"; }

fs::path TestCabinet(const std::string& name) { return fs::path(KV_TESTDATA_DIR) / "cabs" / name; }

TEST_F(ToolCli, InfoErrorsAndExitCodes) {
    const std::string package = Package();
    // Dropping the last 100 bytes of a good package gives a file whose pieces run past its end.
    const Bytes whole = ReadFile(package.substr(1, package.size() - 2));
    WriteFile(dir_ / "cut.exe", Bytes(whole.begin(), whole.end() - 100));
    WriteFile(dir_ / "text.txt", std::string("hello, not an archive"));
    // The rows tell apart a missing file, a truncated package, a bare stub with nothing appended,
    // a file that is no archive at all, and a cabinet with a bad signature. The
    // partial_nofiles.cab row only requires the command prefix.
    ExpectRows("info", {
                           {"", 2, "ARCHIVE is required"},
                           {Quote(dir_ / "missing.exe"), 1, "missing.exe: No such file"},
                           {Quote(dir_ / "cut.exe"), 1, "the package is truncated: its pieces end at byte"},
                           {"--json " + Quote(dir_ / "cut.exe"), 1, "truncated"},
                           {Quote(dir_ / "stub.exe"), 1, "not a package: nothing is appended"},
                           {Quote(dir_ / "text.txt"), 1, "not a package or a cabinet"},
                           {Quote(TestCabinet("bad_signature.cab")), 1, "not a package or a cabinet"},
                           {Quote(TestCabinet("partial_nofiles.cab")), 1, "karvello info: "},
                           {package + " --bogus", 2, "--bogus"},
                       });
    // What a truncated package holds is still shown; JSON names the fault.
    auto r = RunCommand("(" + Karvello() + " info --json " + Quote(dir_ / "cut.exe") + " 2>/dev/null)");
    // Even on failure, --json still prints the package description on stdout, with a truncated
    // flag and an error text.
    EXPECT_EQ(r.exitCode, 1);
    const auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j["truncated"], true);
    EXPECT_NE(j["error"].get<std::string>().find("truncated"), std::string::npos);
}

TEST_F(ToolCli, VerifyErrorsAndExitCodes) {
    // Test packages are built on the tiny stub, so verify needs --stub to recognise the program
    // part. The row without --stub fails for exactly that reason.
    const std::string stub = " --stub " + Quote(dir_ / "stub.exe") + " ";
    const std::string package = Package(), locked = Package("--password s3cret");
    const Bytes whole = ReadFile(package.substr(1, package.size() - 2));
    WriteFile(dir_ / "cut.exe", Bytes(whole.begin(), whole.end() - 100));
    ExpectRows("verify", {
                             {"", 2, "ARCHIVE is required"},
                             {Quote(dir_ / "missing.exe"), 1, "missing.exe: No such file"},
                             {stub + Quote(dir_ / "cut.exe"), 1, "FAILED: piece 1 is cut off"},
                             {stub + locked + " --password wrong", 1, "wrong password"},
                             {stub + locked + " --password x --password-file " + Quote(dir_ / "pw.txt"), 2, "not both"},
                             // The tiny stub is not the one beside the tool.
                             {package, 1, "the program part is not the stub this tool knows"},
                             {Quote(TestCabinet("bad_signature.cab")), 1, "not a cabinet"},
                             {Quote(TestCabinet("partial_shortfile1.cab")), 1, "FAILED"},
                             {package + " --bogus", 2, "--bogus"},
                         });
    // With the right stub, the plain package verifies (exit 0), and so does the locked one when
    // given the password file.
    EXPECT_EQ(Karv("verify" + stub + package).exitCode, 0);
    EXPECT_EQ(Karv("verify" + stub + locked + " --password-file " + Quote(dir_ / "pw.txt")).exitCode, 0);
}

// Nothing checks the header: verify says so, and a flipped bit there (the
// title changes) is not taken for a sound header. A flipped bit in the
// program part is found by comparing with the stub; a signature is named as
// what protects both.
TEST_F(ToolCli, VerifySaysWhatItCheckedAndWhatItCouldNot) {
    // With no --stub, build packs the default stub at RealStub(). That is the stub verify checks
    // against when it is also given none.
    auto r = Karv("build -q -o " + Quote(dir_ / "real.exe") + " --title 'My Title' " + Quote(dir_ / "in"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Bytes good = ReadFile(dir_ / "real.exe");
    r = Karv("verify " + Quote(dir_ / "real.exe"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("checked      program part: the stub " + RealStub().string() + " unchanged"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("not checked  header"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("not signed: signing the package (Authenticode) is what protects"), std::string::npos)
        << r.output;

    // A flipped bit in the title: the pieces and the program still pass, and
    // verify says the header could not be checked.
    const PackageInfo info = ReadPackageInfo(good);
    // The header is taken to start 4 bytes past imageEnd and to run headerLength bytes. It is
    // descrambled in place so the title text can be searched for.
    Bytes header(good.begin() + info.imageEnd + 4, good.begin() + info.imageEnd + 4 + info.headerLength);
    DescrambleHeader(header.data(), uint32_t(header.size()));
    const std::string plain(header.begin(), header.end());
    const size_t title = plain.find("My Title");
    ASSERT_NE(title, std::string::npos);
    Bytes flipped = good;
    // The offset of the title in the descrambled text is used to flip a bit at the same position
    // in the stored, scrambled bytes.
    flipped[info.imageEnd + 4 + title] ^= 0x01;
    WriteFile(dir_ / "title.exe", flipped);
    // This assertion confirms that the flip really changed the title the reader sees, so the rest
    // of this part tests a damaged header.
    ASSERT_NE(ReadPackageInfo(flipped).options.title, std::optional<std::string>("My Title"));
    r = Karv("verify --json " + Quote(dir_ / "title.exe"));
    auto j = nlohmann::json::parse(r.output);
    // The program part is untouched, so the stub is still recognised even though the header
    // changed.
    EXPECT_EQ(j["program"]["known"], true);
    ASSERT_FALSE(j["unchecked"].empty()) << r.output;
    EXPECT_EQ(j["unchecked"][0].get<std::string>().rfind("header (title, texts, command, settings): it has no checksum", 0),
              0u)
        << r.output;

    // A flipped bit in the program's code: no longer the known stub.
    flipped = good;
    // The offset is a fixed position in the program image, before imageEnd.
    flipped[0x400 + 0x100] ^= 0x01;  // in the first section, the code
    WriteFile(dir_ / "program.exe", flipped);
    r = Karv("verify " + Quote(dir_ / "program.exe"));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("FAILED: the program part is not the stub this tool knows"), std::string::npos) << r.output;
    r = Karv("verify --json " + Quote(dir_ / "program.exe"));
    j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j["program"]["known"], false);
    EXPECT_EQ(j["ok"], false);

    // Icon, version information and manifest are build's to write: a
    // package with its own still has the known stub.
    r = Karv("build -q -o " + Quote(dir_ / "versioned.exe") + " --file-version 2.1 --execution-level highestAvailable " +
             Quote(dir_ / "in"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Karv("verify " + Quote(dir_ / "versioned.exe")).exitCode, 0);

    // SignAndCheck needs openssl and osslsigncode. It signs real.exe into signed.exe and stops at
    // the first failing step.
    r = SignAndCheck(dir_.path(), dir_ / "real.exe", dir_ / "signed.exe");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = Karv("verify --json " + Quote(dir_ / "signed.exe"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    j = nlohmann::json::parse(r.output);
    // The signature is reported, and the signed program part still counts as the known stub.
    EXPECT_EQ(j["signature"], true);
    EXPECT_EQ(j["program"]["known"], true);
}

// Plain cabinets, as other tools made them: verify checks and decodes every
// block (through a whole set), info shows sets, folders, compression and files.
TEST_F(ToolCli, VerifyAndInfoReadCabinets) {
    struct Case {
        const char* cabinet;
        const char* verified;  // in verify's last line
        // The expected compression method of each folder, in folder order. An empty list skips
        // that check for the case.
        std::vector<std::string> compression;
    } cases[] = {
        {"mszip_lzx_qtm.cab", "OK (1 cabinet, 3 files)", {"mszip", "lzx:18", "quantum:18"}},
        {"normal_2files_2folders.cab", "OK (1 cabinet, 4 files)", {"mszip", "lzx:18"}},
        {"reserve_HFD.cab", "OK (1 cabinet,", {}},
        {"cabd_multi_basic_pt1.cab", "OK (5 cabinets,", {}},
        {"split-1.cab", "OK (5 cabinets,", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cabinet);
        const std::string path = Quote(TestCabinet(c.cabinet));
        auto r = Karv("verify " + path);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find(c.verified), std::string::npos) << r.output;
        // This line must be in every cabinet's report, including multi-cabinet sets, whose count
        // appears in the "OK (5 cabinets," text.
        EXPECT_NE(r.output.find("checked      cabinet: header, folder table and size; every data block's checksum"),
                  std::string::npos)
            << r.output;
        r = Karv("verify --json " + path);
        EXPECT_EQ(nlohmann::json::parse(r.output)["ok"], true) << r.output;
        r = Karv("info " + path);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("folders      "), std::string::npos) << r.output;
        r = RunCommand(Karvello() + " info --json " + path);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const auto j = nlohmann::json::parse(r.output);
        EXPECT_EQ(j["kind"], "cabinet");
        std::vector<std::string> methods;
        for (const auto& folder : j["folders"]) methods.push_back(folder["compression"].get<std::string>());
        if (!c.compression.empty()) {
            EXPECT_EQ(methods, c.compression);
        }
    }
    // split-1.cab is the first of a five-cabinet set: index 0, no previous cabinet, and the next
    // one named exactly as stored in the cabinet.
    auto j = nlohmann::json::parse(Karv("info --json " + Quote(TestCabinet("split-1.cab"))).output);
    EXPECT_EQ(j["set"]["index"], 0);
    EXPECT_EQ(j["set"]["previous"], nullptr);
    EXPECT_EQ(j["set"]["next"], "Split-2.CAB");
    EXPECT_EQ(j["setFrom"]["cabinets"], 5);
    j = nlohmann::json::parse(Karv("info --json " + Quote(TestCabinet("reserve_HFD.cab"))).output);
    // reserve_HFD.cab has a non-zero header reserve size.
    EXPECT_NE(j["reserve"]["header"], 0);
    // A damaged block is named.
    Bytes cabinet = ReadFile(TestCabinet("normal_2files_2folders.cab"));
    // Flipping bit 0x40 twenty bytes from the end of the file must make verify fail and name a
    // data block.
    cabinet[cabinet.size() - 20] ^= 0x40;
    WriteFile(dir_ / "damaged.cab", cabinet);
    auto r = Karv("verify " + Quote(dir_ / "damaged.cab"));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("FAILED: data block"), std::string::npos) << r.output;
}

// About one wrong password in 16384 passes the package's 14-bit check value;
// the pieces then do not decipher to cabinets. That is said as a wrong
// password, and no message shows a temporary path.
TEST_F(ToolCli, AWrongPasswordThatPassesTheShortCheckIsStillWrong) {
    const std::string locked = Package("--password s3cret");
    std::string wrong;
    // The loop stops at the first candidate whose 14-bit check value equals that of "s3cret". At
    // about one chance in 16384 per guess, it ends after some thousands of tries.
    for (unsigned i = 0; wrong.empty(); ++i) {
        const std::string candidate = "guess" + std::to_string(i);
        if (PasswordCheckOf(candidate.c_str()) == PasswordCheckOf("s3cret")) wrong = candidate;
    }
    // The same wrong-but-passing password is tried on every command that deciphers pieces: extract
    // to a folder, list, verify, and extract to stdout.
    for (const std::string& command : {"extract -C " + Quote(dir_ / "x"), std::string("list"),
                                      "verify --stub " + Quote(dir_ / "stub.exe"),
                                      std::string("extract --stdout")}) {
        SCOPED_TRACE(command);
        const auto r = Karv(command + " --password " + wrong + " " + locked);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("wrong password"), std::string::npos) << r.output;
        // The test's own folder may lie in the temporary folder: only what
        // is left without its paths must name no temporary place.
        std::string rest = r.output;
        // Every occurrence of the scratch folder's path is erased, not just the first, so only
        // text outside the test's own paths is searched.
        for (size_t at; (at = rest.find(dir_.path().string())) != std::string::npos;) rest.erase(at, dir_.path().string().size());
        // "karvello-" and the system temporary folder must not appear in what remains.
        EXPECT_EQ(rest.find("karvello-"), std::string::npos) << r.output;
        EXPECT_EQ(rest.find(fs::temp_directory_path().string()), std::string::npos) << r.output;
        // A piece that fails to decipher must be reported as a wrong password, never as "not a
        // cabinet".
        EXPECT_EQ(r.output.find("not a cabinet"), std::string::npos) << r.output;
    }
    // The failed extract must not create its destination folder at all.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

}  // namespace
