// Packages written by the tool, read back by the tool's reader and by
// cabextract; `karvello build` and `karvello info` as a user runs them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "pack/cabinet_writer.h"
#include "package/package_check.h"
#include "pack/lz_item.h"
#include "pack/package_builder.h"
#include "unpack/package_reader.h"
#include "pack/package_writer.h"
#include "package/package_constants.h"
#include "header_record_cases.h"
#include "tool_test_support.h"

namespace {

using namespace testsupport;

// Checks the package tool end to end: packages are built with WritePackage or the karvello binary,
// then read back with ReadPackageInfo, StoredPiece and PlainPiece, and the pieces are checked
// again with outside tools such as cabextract and msexpand. SmallCabinet wraps one named file in a
// cabinet with BuildCabinet, and most tests use it as a ready-made piece. Command tests run in a
// BuildCommand fixture, which keeps a scratch folder with the stub in it for every build. The last
// test reads the shared header record table, so the tool's reader and the stub's tests check the
// same cases.
Bytes SmallCabinet(const std::string& name, const Bytes& data) {
    CabinetFile f;
    f.name = name;
    f.data = data;
    return BuildCabinet({f}, {});
}

TEST(PackageWriter, EverySettingAndPieceReadsBack) {
    PackageOptions o;
    o.title = "Title";
    o.startPrompt = "Go?";
    o.licenseText = "{\\rtf1 licence}";
    // The empty run command must come back as a present, empty optional, not as an absent one.
    o.runCommand = "";  // present and empty
    o.runArguments = "/x";
    o.targetFolder = "%1%\\App";
    o.welcomeText = Bytes{'h', 'i'};
    o.languageFile = Bytes{'[', 'S', ']'};
    o.extensionLibrary = Bytes{'M', 'Z'};
    o.extensionEntries = EntryPackageStartup | EntryPackageShutdown;
    o.password = "open sesame";
    o.showCommand = 3;
    o.keepFolderPaths = true;
    o.noWelcome = true;
    o.showFolderPage = false;
    o.extractToTemp = true;
    // The two pieces differ in size, 5000 and 70000 bytes of mixed data, so both a small piece and
    // a larger one are read back.
    const std::vector<Bytes> pieces = {SmallCabinet("a.txt", MixedData(5000, 1)),
                                       SmallCabinet("b.txt", MixedData(70000, 2))};
    const Bytes package = WritePackage(TinyStub(), o, pieces);

    // Nothing of the header or the pieces is readable in the file as stored.
    const std::string asText(package.begin(), package.end());
    // The stored file is searched as text for the title, the licence, the password, the cabinet
    // signature and a file name. Any of them found means part of the header or a piece was stored
    // as it was given.
    for (const char* hidden : {"Title", "licence", "open sesame", "MSCF", "a.txt"})
        EXPECT_EQ(asText.find(hidden), std::string::npos) << hidden;

    const PackageInfo info = ReadPackageInfo(package);
    // The appended data is expected to start at 0x900, where TinyStub's image ends, and to run to
    // the file's end with nothing after it.
    EXPECT_EQ(info.imageEnd, 0x900u);
    ASSERT_EQ(info.pieces.size(), 2u);
    EXPECT_EQ(info.packageEnd, package.size());
    EXPECT_EQ(info.trailingSize, 0u);
    const PackageOptions& r = info.options;
    EXPECT_EQ(r.title, o.title);
    EXPECT_EQ(r.startPrompt, o.startPrompt);
    EXPECT_EQ(r.licenseText, o.licenseText);
    // The reader must keep the empty run command as a present, empty value, the same as the writer
    // was given it.
    EXPECT_EQ(r.runCommand, std::optional<std::string>(""));
    EXPECT_EQ(r.runArguments, o.runArguments);
    EXPECT_EQ(r.targetFolder, o.targetFolder);
    EXPECT_EQ(r.welcomeText, o.welcomeText);
    EXPECT_EQ(r.languageFile, o.languageFile);
    EXPECT_EQ(r.extensionLibrary, o.extensionLibrary);
    EXPECT_EQ(r.extensionEntries, o.extensionEntries);
    EXPECT_EQ(r.showCommand, o.showCommand);
    EXPECT_TRUE(r.keepFolderPaths);
    EXPECT_TRUE(r.noWelcome);
    EXPECT_EQ(r.showFolderPage, std::optional<bool>(false));
    EXPECT_TRUE(r.extractToTemp);
    // The password itself is never read back, only the check value that the writer derived from
    // it.
    EXPECT_TRUE(r.password.empty());
    ASSERT_TRUE(info.passwordCheck);
    EXPECT_EQ(*info.passwordCheck, PasswordCheckOf("open sesame"));

    for (size_t i = 0; i < pieces.size(); ++i) {
        // The CRC-32 covers the piece as stored (enciphered).
        const auto stored = StoredPiece(package, info, i);
        EXPECT_EQ(*info.pieces[i].crc, Crc32(stored.data(), stored.size()));
        // Given the right password, PlainPiece returns each piece byte for byte as it was passed
        // in.
        EXPECT_EQ(PlainPiece(package, info, i, "open sesame"), pieces[i]);
    }
    // A password that differs by one letter's case, and an empty password, must both be refused.
    EXPECT_THROW(PlainPiece(package, info, 0, "open sesamE"), std::runtime_error);
    EXPECT_THROW(PlainPiece(package, info, 0, ""), std::runtime_error);
}

TEST(PackageWriter, FolderPageRecordsFollowTheTargetAndEntriesTheLibrary) {
    PackageOptions o;
    o.targetFolder = "C:\\x";
    o.showFolderPage = true;
    o.extensionLibrary = Bytes{1};
    o.extensionEntries = EntryUnpackFile;
    o.welcomePage = false;
    // HeaderRecordsOf gives the records in the order they are written, so this test checks
    // positions only, not the bytes.
    const auto records = HeaderRecordsOf(o);
    // Returns the index of the first record of the given type, or records.size() if no record has
    // that type.
    auto position = [&](uint8_t type) {
        return std::find_if(records.begin(), records.end(), [&](const PackageRecord& r) { return r.type == type; }) -
               records.begin();
    };
    // The folder page record must come after the target folder record, and the entry bits after
    // the extension library.
    EXPECT_LT(position(RecordTargetFolder), position(RecordShowFolderPage));
    EXPECT_LT(position(RecordExtensionLibrary), position(RecordExtensionEntries));
    // With welcomePage false, no welcome marker record is written, so its position is the end of
    // the list.
    EXPECT_EQ(position(RecordWelcomeMarker), std::ptrdiff_t(records.size()));
}

TEST(PackageWriter, RefusesWhatTheStubCouldNotRead) {
    const std::vector<Bytes> pieces = {SmallCabinet("a", {1})};
    // Sixteen bytes after the stub's image count as data after its image, and the writer must
    // refuse such a stub.
    Bytes signedStub = TinyStub();
    signedStub.resize(signedStub.size() + 16);
    Bytes notPe = TinyStub();
    // Changing the first byte makes the stub fail the PE image check.
    notPe[0] = 'X';
    // Builds default options and applies a single change, so each case differs from the default in
    // one setting only.
    auto with = [](auto change) {
        PackageOptions o;
        change(o);
        return o;
    };
    struct Case {
        const char* name;
        Bytes stub;
        PackageOptions options;
    } cases[] = {
        {"stub with data after its image", signedStub, {}},
        {"stub that is no PE image", notPe, {}},
        {"password the stub cannot hold", TinyStub(), with([](PackageOptions& o) { o.password = std::string(128, 'p'); })},
        {"folder page without target", TinyStub(), with([](PackageOptions& o) { o.showFolderPage = true; })},
        {"extract to temp without target", TinyStub(), with([](PackageOptions& o) { o.extractToTemp = true; })},
        {"entries without library", TinyStub(), with([](PackageOptions& o) { o.extensionEntries = 1; })},
        {"licence over 64 KB", TinyStub(), with([](PackageOptions& o) { o.licenseText = std::string(65536, 'x'); })},
    };
    // Every case must throw. The case name is printed so a failure shows which rule let bad input
    // through.
    for (const auto& c : cases) EXPECT_THROW(WritePackage(c.stub, c.options, pieces), std::runtime_error) << c.name;
    // 127 characters is the most the stub reads, and still fine.
    PackageOptions longest;
    // A 127-character password is accepted and a 128-character one is refused, so 127 is the
    // boundary.
    longest.password = std::string(127, 'p');
    EXPECT_NO_THROW(WritePackage(TinyStub(), longest, pieces));
}

TEST(PackageWriter, ItemsTooLargeForARecordGoInCompressed) {
    ScratchDir dir("lzitem");
    // Writes the item, runs msexpand on it and returns the expanded bytes. A nonzero exit prints
    // msexpand's output.
    auto expand = [&](const Bytes& item) {
        WriteFile(dir / "item", item);
        auto r = RunCommand("msexpand < " + Quote(dir / "item") + " > " + Quote(dir / "plain"));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return ReadFile(dir / "plain");
    };
    // Runs, repeats at every distance the window allows, and literal stretches.
    Bytes text = MixedData(150000, 21);
    // Copies 300 bytes forward by 4000 every 7919 bytes. For example, i=0 copies bytes 0..299 to
    // 4000..4299, and i=7919 copies 7919..8218 to 11919..12218. The i+5000 bound keeps each copy,
    // which ends at i+4300, inside the buffer.
    for (size_t i = 0; i + 5000 < text.size(); i += 7919) std::copy_n(text.begin() + i, 300, text.begin() + i + 4000);
    EXPECT_TRUE(expand(LzCompressItem(text)) == text);
    // A long run of one byte and an empty item must also expand back to exactly what was
    // compressed.
    EXPECT_TRUE(expand(LzCompressItem(Bytes(10000, 'a'))) == Bytes(10000, 'a'));
    EXPECT_TRUE(expand(LzCompressItem(Bytes{})) == Bytes{});

    PackageOptions o;
    // A 150000-byte welcome text is too large for a record, so the writer must store it
    // compressed.
    o.welcomeText = text;
    o.languageFile = Bytes{'[', 'x', ']'};  // small items stay as they are
    const Bytes package = WritePackage(TinyStub(), o, {SmallCabinet("a", {1})});
    const PackageInfo info = ReadPackageInfo(package);
    ASSERT_TRUE(info.options.welcomeText);
    // The reader returns the item as stored, still compressed, so msexpand must expand it back to
    // the text.
    EXPECT_TRUE(IsLzCompressedItem(*info.options.welcomeText));
    EXPECT_TRUE(expand(*info.options.welcomeText) == text);
    // A three-byte item needs no compression and must come back unchanged.
    EXPECT_EQ(info.options.languageFile, o.languageFile);

    // Noise does not shrink: refused with the reason.
    Bytes noise(70000);
    // Seed 5 makes the noise the same on every run, so the refusal can be reproduced.
    std::mt19937 rng(5);
    for (auto& b : noise) b = uint8_t(rng());
    o.welcomeText = noise;
    // Random bytes do not get smaller when compressed, so the oversized welcome text has no form
    // that fits, and the writer must throw.
    EXPECT_THROW(WritePackage(TinyStub(), o, {SmallCabinet("a", {1})}), std::runtime_error);
}

TEST(PackageReader, DamagedPackagesAreNamed) {
    const Bytes good = WritePackage(TinyStub(), {}, {SmallCabinet("a", MixedData(3000, 3))});
    // The header length takes four bytes at 0x900, at the stub's image end, and the header itself
    // starts right after them.
    const size_t headerAt = 0x900 + 4;
    // Copies the good package and applies one change, so each case has exactly one fault.
    auto changed = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"bare stub", TinyStub(), "nothing is appended"},
        {"header length cut", changed([&](Bytes& b) { b.resize(0x902); }), "header length is cut off"},
        {"header length 0", changed([&](Bytes& b) { b[0x900] = b[0x901] = b[0x902] = b[0x903] = 0; }), "length is 0"},
        {"header past the end", changed([&](Bytes& b) { b[0x903] = 0x7F; }), "header bytes announced"},
        {"bad magic", changed([&](Bytes& b) { b[headerAt] ^= 1; }), "magic"},
    };
    for (const auto& c : cases) {
        try {
            ReadPackageInfo(c.file);
            // Reached only if ReadPackageInfo returned without throwing, which counts as a
            // failure.
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // A truncated piece reads as a structure, and fails when taken.
    const Bytes truncated(good.begin(), good.end() - 10);
    // Cutting 10 bytes from the end leaves the header whole, so the structure still reads, but the
    // first piece's bytes are now short.
    const PackageInfo info = ReadPackageInfo(truncated);
    EXPECT_THROW(StoredPiece(truncated, info, 0), std::runtime_error);
}

// --- karvello build and info, run as a user runs them ---------------------------

class BuildCommand : public ::testing::Test {
protected:
    // Writes TinyStub into the scratch folder once per test, and every Build passes it with
    // --stub.
    BuildCommand() : dir_("build") { WriteFile(dir_ / "stub.exe", TinyStub()); }

    // Runs karvello build with the fixture's stub, then the given arguments. The result holds the
    // exit code and the combined output.
    CommandResult Build(const std::string& arguments) {
        return RunCommand(Karvello() + " build --stub " + Quote(dir_ / "stub.exe") + " " + arguments);
    }

    // Every piece of a package written to its own cabinet file and extracted
    // by cabextract into one folder.
    std::map<std::string, Bytes> ExtractWithCabextract(const fs::path& package, const std::string& password = "") {
        // Reads the package with the tool's own reader, then checks its pieces with cabextract.
        const Bytes file = ReadFile(package);
        const PackageInfo info = ReadPackageInfo(file);
        const fs::path out = dir_ / "cabextract";
        // Clears the output of any earlier call, so the returned tree holds only this package's
        // files.
        fs::remove_all(out);
        for (size_t i = 0; i < info.pieces.size(); ++i) {
            // Each piece is written to a numbered cabinet file, starting at piece1.cab.
            const fs::path piece = dir_ / ("piece" + std::to_string(i + 1) + ".cab");
            // The same password is used for every piece. An empty password suits packages built
            // without one.
            WriteFile(piece, PlainPiece(file, info, i, password));
            auto r = RunCommand("cabextract -q -d " + Quote(out) + " " + Quote(piece));
            EXPECT_EQ(r.exitCode, 0) << r.output;
        }
        std::map<std::string, Bytes> tree;
        // Keys are relative paths with forward slashes, as in "docs/read me.txt", and the map
        // keeps them sorted.
        for (auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) tree[fs::relative(e.path(), out).generic_string()] = ReadFile(e.path());
        return tree;
    }

    ScratchDir dir_;
};

TEST_F(BuildCommand, FoldersAreStoredRelativeAndTheSameInputsGiveTheSameBytes) {
    const fs::path in = dir_ / "in";
    WriteFile(in / "setup.exe", MixedData(1000, 1));
    // Puts a name with a space and an empty file two folders deep among the inputs, so both must
    // survive packing.
    WriteFile(in / "docs" / "read me.txt", std::string("hello"));
    WriteFile(in / "docs" / "deep" / "empty.dat", Bytes{});
    WriteFile(dir_ / "extra.bin", MixedData(40000, 2));
    const std::string inputs = Quote(in) + " " + Quote(dir_ / "extra.bin");

    auto r = Build("-o " + Quote(dir_ / "a.exe") + " --keep-paths " + inputs);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The output's name is an input too (the version information's original
    // file name): the second package has the same name in another folder.
    fs::create_directories(dir_ / "again");
    // With -q a successful build prints nothing.
    r = Build("-q -o " + Quote(dir_ / "again" / "a.exe") + " --keep-paths " + inputs);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "");
    // The same inputs and the same output file name give identical bytes, even in a different
    // folder.
    EXPECT_TRUE(ReadFile(dir_ / "a.exe") == ReadFile(dir_ / "again" / "a.exe"));

    const auto tree = ExtractWithCabextract(dir_ / "a.exe");
    std::vector<std::string> names;
    for (const auto& [name, data] : tree) names.push_back(name);
    // The folder's files keep their paths relative to the input folder. The file given on its own
    // is stored by its name alone.
    EXPECT_EQ(names, (std::vector<std::string>{"docs/deep/empty.dat", "docs/read me.txt", "extra.bin", "setup.exe"}));
    EXPECT_TRUE(tree.at("extra.bin") == MixedData(40000, 2));

    // A package written into an input folder is not packed into its next build.
    r = Build("-q -o " + Quote(in / "self.exe") + " --keep-paths " + inputs);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = Build("-q -o " + Quote(in / "self.exe") + " --keep-paths " + inputs);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The first piece of the second self.exe is the same size as a.exe's, which shows that
    // self.exe was not packed.
    EXPECT_EQ(ReadPackageInfo(ReadFile(in / "self.exe")).pieces[0].size, ReadPackageInfo(ReadFile(dir_ / "a.exe")).pieces[0].size);
    // Removes self.exe so it does not stay among the inputs for the builds that follow.
    fs::remove(in / "self.exe");

    // Without --keep-paths only the names are stored.
    r = Build("-o " + Quote(dir_ / "flat.exe") + " " + inputs);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Without --keep-paths the nested file is stored under its name alone, at the top level.
    EXPECT_EQ(ExtractWithCabextract(dir_ / "flat.exe").count("read me.txt"), 1u);
}

TEST_F(BuildCommand, CollidingNamesAreRefusedClearly) {
    // The two names differ only in letter case, so once folders are dropped they collide.
    WriteFile(dir_ / "in" / "a" / "Same.txt", std::string("1"));
    WriteFile(dir_ / "in" / "b" / "same.TXT", std::string("2"));
    auto r = Build("-o " + Quote(dir_ / "x.exe") + " " + Quote(dir_ / "in"));
    // The refusal exits with 1, names the clash, suggests --keep-paths and writes no output file.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("would both unpack as"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("--keep-paths"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir_ / "x.exe"));
    // With folder paths they differ.
    r = Build("-o " + Quote(dir_ / "x.exe") + " --keep-paths " + Quote(dir_ / "in"));
    // With --keep-paths, a/ and b/ keep the two files apart, so the build succeeds.
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST_F(BuildCommand, PiecesStayWithinTheLimitAndHoldWholeFiles) {
    std::map<std::string, Bytes> expected;
    for (int i = 0; i < 6; ++i) {
        Bytes data = MixedData(60000 + 1000 * i, 10 + i);
        std::mt19937 rng(i);
        // Replacing every third byte with a random one keeps the files large after compression, so
        // they cannot all share one piece.
        for (size_t k = 0; k < data.size(); k += 3) data[k] = uint8_t(rng());  // keep them large when compressed
        const std::string name = "f" + std::to_string(i) + ".bin";
        WriteFile(dir_ / "in" / name, data);
        expected[name] = data;
    }
    // Six files of 60000 to 65000 bytes against a 150000-byte limit are expected to need more than
    // two pieces.
    const uint64_t limit = 150000;
    auto r = Build("-o " + Quote(dir_ / "p.exe") + " --max-piece-size " + std::to_string(limit) + " " + Quote(dir_ / "in"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const PackageInfo info = ReadPackageInfo(ReadFile(dir_ / "p.exe"));
    EXPECT_GT(info.pieces.size(), 2u);
    for (const auto& p : info.pieces) EXPECT_LE(p.size, limit);
    // The extracted files must match the inputs exactly. Since every piece is extracted as its own
    // cabinet, each file must sit whole in one piece.
    EXPECT_TRUE(ExtractWithCabextract(dir_ / "p.exe") == expected);

    // A file that cannot fit any piece is named.
    r = Build("-o " + Quote(dir_ / "q.exe") + " --max-piece-size 1000 " + Quote(dir_ / "in"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("f0.bin alone makes a cabinet"), std::string::npos) << r.output;
}

TEST_F(BuildCommand, PasswordPackagesUnpackOnlyWithThePasswordAndInfoNeverShowsIt) {
    WriteFile(dir_ / "in" / "secret.txt", MixedData(10000, 4));
    const std::string password = "Tr0ub4dor&3";
    auto r = Build("-o " + Quote(dir_ / "pw.exe") + " --password " + Quote(password) + " " + Quote(dir_ / "in"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The build warns that the password is not encryption.
    EXPECT_NE(r.output.find("not encryption"), std::string::npos);
    // cabextract only reads the pieces after PlainPiece has reversed them with the password.
    EXPECT_TRUE(ExtractWithCabextract(dir_ / "pw.exe", password).at("secret.txt") == MixedData(10000, 4));

    // Plain and --json info output must both leave the password out and both show the warning.
    for (const char* flags : {"", "--json"}) {
        auto info = RunCommand(Karvello() + " info " + flags + " " + Quote(dir_ / "pw.exe"));
        ASSERT_EQ(info.exitCode, 0) << info.output;
        EXPECT_EQ(info.output.find(password), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("not encryption"), std::string::npos) << info.output;
    }
    auto help = RunCommand(Karvello() + " build --help");
    // The build help text states the same warning in capitals.
    EXPECT_NE(help.output.find("NOT encryption"), std::string::npos);
}

TEST_F(BuildCommand, InfoJsonCarriesTheSettings) {
    WriteFile(dir_ / "in" / "a.txt", std::string("a"));
    WriteFile(dir_ / "lic.txt", std::string("Be nice."));
    // Sets nearly every option on the command line, so info --json can be checked for each of
    // them.
    auto r = Build("-o " + Quote(dir_ / "s.exe") + " --title T --prompt P --license " + Quote(dir_ / "lic.txt") +
                   " --command setup.exe --args '/q' --target '%6%\\t' --folder-page hide --extract-to-temp --show maximized"
                   " --no-welcome --compress none " +
                   Quote(dir_ / "in" / "a.txt"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto info = RunCommand(Karvello() + " info --json " + Quote(dir_ / "s.exe"));
    ASSERT_EQ(info.exitCode, 0) << info.output;
    const auto j = nlohmann::json::parse(info.output);
    const auto& s = j["settings"];
    EXPECT_EQ(s["title"], "T");
    EXPECT_EQ(s["prompt"], "P");
    // The licence is reported by its size. "Be nice." is 8 bytes.
    EXPECT_EQ(s["license"]["bytes"], 8);
    EXPECT_EQ(s["command"], "setup.exe");
    EXPECT_EQ(s["args"], "/q");
    EXPECT_EQ(s["target"], "%6%\\t");
    EXPECT_EQ(s["folderPage"], "hide");
    EXPECT_EQ(s["extractToTemp"], true);
    EXPECT_EQ(s["show"], ShowCommandMaximized);
    EXPECT_EQ(s["welcomePage"], false);
    // No password was given, so the password setting reads false.
    EXPECT_EQ(s["password"], false);
    // --compress none must show as "none" on the only piece, which holds the one file given.
    EXPECT_EQ(j["pieces"][0]["compression"], "none");
    EXPECT_EQ(j["pieces"][0]["files"], 1);
}

TEST_F(BuildCommand, BadOptionsAreRefusedWithAReason) {
    WriteFile(dir_ / "a.txt", std::string("a"));
    WriteFile(dir_ / "not.cab", std::string("hello"));
    // A '?' in a file name is refused, since Windows does not allow it in names.
    WriteFile(dir_ / "odd" / "what?.txt", std::string("?"));
    const std::string a = Quote(dir_ / "a.txt");
    struct Case {
        std::string arguments;
        const char* message;
    } cases[] = {
        {"--folder-page show " + a, "needs --target"},
        {"--extract-to-temp " + a, "needs --target"},
        {"--compress lzx:9 " + a, "window exponent"},
        {"--password '' " + a, "at least one character"},
        {"--show 3 " + a, "--show takes normal, minimized, maximized or as-started"},
        {"--entries startup " + a, "--entries needs --extension"},
        {"--cabinet " + Quote(dir_ / "not.cab"), "not a cabinet"},
        {"--cabinet " + Quote(dir_ / "not.cab") + " " + a, "not both"},
        {"", "nothing to pack"},
        {Quote(dir_ / "missing"), "no such file or folder"},
        {Quote(dir_ / "odd"), "a character Windows does not allow"},
        {"--stub " + Quote(dir_ / "a.txt") + " " + a, "not a Windows executable"},
    };
    for (const auto& c : cases) {
        // Every case writes to the same output path, so any file found there was left by the case
        // that just ran.
        auto r = Build("-o " + Quote(dir_ / "out.exe") + " " + c.arguments);
        EXPECT_NE(r.exitCode, 0) << c.arguments;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
        // A refused build must leave no output file behind, not even a partial one.
        EXPECT_FALSE(fs::exists(dir_ / "out.exe")) << c.arguments;
    }
}

TEST_F(BuildCommand, ReadyMadeCabinetsArePiecesUnchanged) {
    const Bytes one = SmallCabinet("one.txt", MixedData(500, 1)), two = SmallCabinet("two.txt", MixedData(900, 2));
    WriteFile(dir_ / "1.cab", one);
    WriteFile(dir_ / "2.cab", two);
    // Cabinets passed with --cabinet become pieces in the order they are given.
    auto r = Build("-o " + Quote(dir_ / "c.exe") + " --cabinet " + Quote(dir_ / "1.cab") + " --cabinet " +
                   Quote(dir_ / "2.cab"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Bytes file = ReadFile(dir_ / "c.exe");
    const PackageInfo info = ReadPackageInfo(file);
    ASSERT_EQ(info.pieces.size(), 2u);
    // Without a password, PlainPiece with an empty password returns each cabinet byte for byte.
    EXPECT_TRUE(PlainPiece(file, info, 0, "") == one);
    EXPECT_TRUE(PlainPiece(file, info, 1, "") == two);
}

TEST(PackageBuilder, AttributesFromTheFiles) {
    ScratchDir dir("attrs");
    WriteFile(dir / "ro.txt", std::string("r"));
    WriteFile(dir / ".hidden", std::string("h"));
    ::chmod((dir / "ro.txt").c_str(), 0444);
    const auto files = CollectFiles({dir.path().string()}, false);
    ASSERT_EQ(files.size(), 2u);
    // Files come back sorted by name, so ".hidden" comes before "ro.txt".
    EXPECT_EQ(files[0].name, ".hidden");
    // The expected values tell a dot-led name apart from a read-only mode.
    EXPECT_EQ(files[0].attributes, 0x22);
    EXPECT_EQ(files[1].attributes, 0x21);
}

// The entry points found in the extension fixtures of the Windows tree agree
// with the exports objdump lists.
TEST(PackageBuilder, EntryBitsFollowTheLibrarysExports) {
    // The fixture libraries come from the Windows build tree, and any that were not built are
    // skipped.
    const fs::path bin = fs::path(KV_WIN32_BINARY_DIR) / "bin";
    int checked = 0;
    for (const char* name : {"ext_startup.dll", "ext_unpack.dll", "ext_slow.dll"}) {
        if (!fs::exists(bin / name)) continue;
        auto listing = RunCommand("i686-w64-mingw32-objdump -p " + Quote(bin / name));
        ASSERT_EQ(listing.exitCode, 0) << listing.output;
        uint8_t expected = 0;
        // Only the export name table part of objdump's output is searched, so names found
        // elsewhere in the listing are not matched.
        const std::string table = listing.output.substr(listing.output.find("[Ordinal/Name Pointer] Table"));
        // Matching "] Name" followed by a line end finds the whole export name only, not a longer
        // name that starts with it.
        if (table.find("] PackageStartup\n") != std::string::npos) expected |= EntryPackageStartup;
        if (table.find("] UnpackFile\n") != std::string::npos) expected |= EntryUnpackFile;
        if (table.find("] PackageShutdown\n") != std::string::npos) expected |= EntryPackageShutdown;
        EXPECT_EQ(ExportedEntryBits(ReadFile(bin / name)), expected) << name;
        ++checked;
    }
    // The test is skipped only when none of the three libraries exist. Otherwise each library
    // found has been checked.
    if (!checked) GTEST_SKIP() << "the Windows tree has not built the extension fixtures";
    // Bytes that are not a PE image are refused, while a stub without an export table gives no
    // entry bits.
    EXPECT_THROW(ExportedEntryBits(Bytes{'S', 'Z', 'D', 'D'}), std::runtime_error);
    EXPECT_EQ(ExportedEntryBits(TinyStub()), 0);  // no export table
}

TEST(PackageBuilder, EntryLists) {
    // The three names together are expected to give 7, and "none" gives no bits.
    EXPECT_EQ(ParseEntryList("startup,unpack,shutdown"), 7);
    EXPECT_EQ(ParseEntryList("shutdown"), EntryPackageShutdown);
    EXPECT_EQ(ParseEntryList("none"), 0);
    // An empty list, an unknown or cut-off name, a trailing comma and "none" mixed with another
    // name are all refused.
    for (const char* bad : {"", "start", "startup,", "none,startup"}) EXPECT_THROW(ParseEntryList(bad), std::runtime_error) << bad;
}

}  // namespace

// The tool's reader gives each sequence of the shared table the meaning the
// stub gives it (tests/win32/startup_test.cpp runs the same table).
TEST(PackageReader, HeaderRecordSequencesMeanWhatTheStubReads) {
    // The same table drives the stub's tests, so the reader and the stub must agree on every case.
    for (const HeaderCase& c : HeaderCases()) {
        SCOPED_TRACE(c.what);
        // Each header is joined to the stub with a single piece of 100 zero bytes. Only the header
        // differs between cases.
        const Bytes package = AssemblePackage(TinyStub(), HeaderOfCase(c), {Bytes(100, 0)});
        if (c.bad) {
            // A bad sequence must not be taken for a package at all, so the reader's fields are
            // not checked for it.
            EXPECT_FALSE(LooksLikePackage(package));
            continue;
        }
        const PackageInfo info = ReadPackageInfo(package);
        const PackageOptions& o = info.options;
        EXPECT_EQ(o.title.has_value(), c.title != nullptr);
        // Values are compared only when both are present, so a missing value is reported once, by
        // the has_value check above.
        if (c.title && o.title) {
            EXPECT_EQ(*o.title, c.title);
        }
        EXPECT_EQ(o.runCommand.has_value(), c.runCommand != nullptr);
        if (c.runCommand && o.runCommand) {
            EXPECT_EQ(*o.runCommand, c.runCommand);
        }
        // An absent folder page setting counts as false, and an absent password check counts as 0,
        // to match the table's plain fields.
        EXPECT_EQ(o.showFolderPage.value_or(false), c.showFolderPage);
        EXPECT_EQ(o.extractToTemp, c.extractToTemp);
        EXPECT_EQ(o.welcomePage, c.welcome);
        EXPECT_EQ(info.passwordCheck.value_or(0), c.passwordCheck);
        EXPECT_EQ(o.keepFolderPaths, c.keepFolderPaths);
    }
}

// A later part of a chained set names its neighbours before its folders:
// info reads the piece's real compression past them (split-2.cab is MSZIP).
TEST(PackageInfoCommand, LaterPartOfAChainedSetReportsItsCompression) {
    ScratchDir dir("info-split");
    // A later part of a chained cabinet set is used as the only piece, just as it is stored.
    const Bytes piece = ReadFile(fs::path(KV_TESTDATA_DIR) / "cabs" / "split-2.cab");
    // An empty read means the test data is missing, and the test stops there.
    ASSERT_FALSE(piece.empty());
    PackageOptions o;
    o.title = "split";
    WriteFile(dir.path() / "split.exe", WritePackage(TinyStub(), o, {piece}));
    const CommandResult run = RunCommand(Quote(fs::path(KV_BINARY_DIR) / "bin" / "karvello") + " info --json " +
                                         Quote(dir.path() / "split.exe"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The text match needs the JSON spacing, a colon and a space, that info --json prints.
    EXPECT_NE(run.output.find("\"compression\": \"mszip\""), std::string::npos) << run.output;
}
