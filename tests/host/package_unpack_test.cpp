// karvello extract, list and verify on packages, natively: a varied tree
// comes back byte for byte, damage is named, passwords are checked first,
// hostile names stay inside the destination, and signed packages still read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "pack/cabinet_writer.h"
#include "unpack/package_reader.h"
#include "pack/package_writer.h"
#include "tool_test_support.h"

namespace {

using namespace testsupport;

// One file as read back from disk: its bytes, whether the owner lacks write permission, and its
// modification time in whole seconds.
struct TreeEntry {
    Bytes data;
    bool readOnly;
    int64_t mtime;
};
using Tree = std::map<std::string, TreeEntry>;

// Maps each regular file under root to its relative path with forward slashes, so trees from
// different roots compare key by key; directories, empty ones included, are left out.
Tree ReadTree(const fs::path& root) {
    Tree tree;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        struct stat st{};
        ::stat(e.path().c_str(), &st);
        // The owner-write bit alone decides readOnly, which is how the 0444 file from
        // MakeVariedTree shows up as read-only after extraction.
        tree[fs::relative(e.path(), root).generic_string()] = {ReadFile(e.path()), !(st.st_mode & S_IWUSR),
                                                               int64_t(st.st_mtime)};
    }
    return tree;
}

// Checks the file count first, so an extra file fails as surely as a missing one, then compares
// bytes, read-only flag and time for each expected name.
void ExpectSameTree(const Tree& got, const Tree& want) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, w] : want) {
        ASSERT_EQ(got.count(name), 1u) << name;
        const TreeEntry& g = got.at(name);
        EXPECT_TRUE(g.data == w.data) << name;
        EXPECT_EQ(g.readOnly, w.readOnly) << name;
        // A file written at second 1001 may come back as 1000 or 1002, so two seconds either way
        // is allowed.
        EXPECT_LE(std::abs(g.mtime - w.mtime), 2) << name;  // DOS times count in 2 s steps
    }
}

class PackageUnpack : public ::testing::Test {
protected:
    // Each test gets a fresh scratch directory holding the stub that Build and the verify calls
    // point at.
    PackageUnpack() : dir_("unpack") { WriteFile(dir_ / "stub.exe", TinyStub()); }

    CommandResult Karvello(const std::string& arguments) { return RunCommand(testsupport::Karvello() + " " + arguments); }
    // Runs quietly with the shared stub, so only the caller's options vary between builds.
    CommandResult Build(const std::string& arguments) {
        return Karvello("build -q --stub " + Quote(dir_ / "stub.exe") + " " + arguments);
    }
    // Builds the package in process through the writer library rather than the command, which lets
    // tests set options such as crcTable directly and damage the result byte by byte.
    fs::path WritePackageFile(const std::string& name, const PackageOptions& o, const std::vector<Bytes>& pieces) {
        WriteFile(dir_ / name, WritePackage(TinyStub(), o, pieces));
        return dir_ / name;
    }

    // Nested folders, empty and tiny files, a file of exactly one block, a
    // large one, read-only and hidden files, names with spaces.
    void MakeVariedTree(const fs::path& in) {
        WriteFile(in / "empty", Bytes{});
        WriteFile(in / "one byte", Bytes{7});
        WriteFile(in / "a" / "block.bin", MixedData(32768, 1));
        // 3 << 20 is 3145728 bytes, close to the 3200000-byte piece limit used below and far above
        // the 800000-byte one.
        WriteFile(in / "a" / "b" / "c" / "big file.dat", MixedData(3 << 20, 2));
        WriteFile(in / "a" / "b" / ".hidden", std::string("h"));
        WriteFile(in / "docs" / "read only.txt", std::string("do not touch"));
        ::chmod((in / "docs" / "read only.txt").c_str(), 0444);
        // Moves the time about 400 days back, so a time simply set to the moment of extraction
        // would fail ExpectSameTree.
        fs::last_write_time(in / "one byte", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    }

    ScratchDir dir_;
};

TEST_F(PackageUnpack, VariedTreeComesBackWithAndWithoutPathsInOneOrSeveralPieces) {
    const fs::path in = dir_ / "in";
    MakeVariedTree(in);
    const Tree original = ReadTree(in);
    Tree flat;
    // Without --keep-paths files land by their last name part only; the six names here have
    // distinct last parts, so flat has as many entries as original.
    for (const auto& [name, entry] : original) flat[fs::path(name).filename().string()] = entry;

    struct Case {
        const char* name;
        std::string options;
        // Held by reference; both trees outlive the loop.
        const Tree& expected;
    } cases[] = {
        {"paths, one piece", "--keep-paths", original},
        {"paths, several pieces", "--keep-paths --max-piece-size 3200000 --compress none", original},
        {"no paths, one piece", "", flat},
        {"no paths, several pieces, password", "--max-piece-size 800000 --password 'pass word'", flat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path package = dir_ / "p.exe", out = dir_ / "out";
        // Clears the previous case's output so that files left over from it cannot satisfy this
        // case.
        fs::remove_all(out);
        auto r = Build("-o " + Quote(package) + " " + c.options + " " + Quote(in));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // The case's option string decides whether every later command needs the password too.
        const std::string password = c.options.find("--password") != std::string::npos ? " --password 'pass word'" : "";
        r = Karvello("extract -C " + Quote(out) + password + " " + Quote(package));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, "");  // no progress bar when not on a terminal
        ExpectSameTree(ReadTree(out), c.expected);
        r = Karvello("verify --stub " + Quote(dir_ / "stub.exe") + password + " " + Quote(package));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        r = Karvello("list --json" + password + " " + Quote(package));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const nlohmann::json listing = nlohmann::json::parse(r.output);
        // Compared with original in all four cases, since flattening keeps the count.
        EXPECT_EQ(listing.size(), original.size());
        // --stdout: every file's bytes, in the order of the listing.
        std::string streamed;
        for (const auto& entry : listing) {
            std::string name = entry["name"].get<std::string>();
            // Listing names may use backslashes; turning them into slashes makes them the keys of
            // the expected tree, and a bare file name passes through unchanged.
            std::replace(name.begin(), name.end(), '\\', '/');
            const Bytes& data = c.expected.at(name).data;
            streamed.append(data.begin(), data.end());
        }
        r = Karvello("extract --stdout" + password + " " + Quote(package));
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.output == streamed) << r.output.size() << " bytes against " << streamed.size();
    }
}

// Builds and extracts on a pseudo-terminal, where both must print a finished progress line, then
// verifies without one, where no byte counts may appear.
TEST_F(PackageUnpack, ProgressBarOnlyOnATerminal) {
    WriteFile(dir_ / "in" / "f.bin", MixedData(300000, 8));
    // script(1) gives the command a terminal.
    auto onTerminal = [&](const std::string& arguments) {
        // The command runs inside script with its typescript sent to /dev/null, so only the
        // terminal output is captured in r.output.
        return RunCommand("script -qec " + Quote(testsupport::Karvello() + " " + arguments) + " /dev/null");
    };
    auto r = onTerminal("build --stub " + Quote(dir_ / "stub.exe") + " -o " + Quote(dir_ / "p.exe") + " " +
                        Quote(dir_ / "in"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("100%  300000 / 300000 bytes"), std::string::npos) << r.output;
    r = onTerminal("extract -C " + Quote(dir_ / "tty") + " " + Quote(dir_ / "p.exe"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("100%  300000 / 300000 bytes"), std::string::npos) << r.output;
    r = Karvello("verify --stub " + Quote(dir_ / "stub.exe") + " " + Quote(dir_ / "p.exe"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("bytes"), std::string::npos) << r.output;
}

// Builds one uncompressed 200000-byte file into a package, then derives four broken variants; each
// must fail verify with a named fault, report ok false in JSON and fail extract without leaving
// data.bin behind.
TEST_F(PackageUnpack, DamageIsNamedAndNothingIsWritten) {
    CabinetFile f;
    f.name = "data.bin";
    f.data = MixedData(200000, 5);
    const Bytes cabinet = BuildCabinet({f}, {CompressNone, 0});
    const fs::path good = WritePackageFile("good.exe", {}, {cabinet});
    const Bytes bytes = ReadFile(good);
    const PackageInfo info = ReadPackageInfo(bytes);

    Bytes flipped = bytes;
    // The flip lands 100000 bytes into the first piece, inside the file's stored data.
    flipped[info.pieces[0].offset + 100000] ^= 0x10;
    WriteFile(dir_ / "flipped.exe", flipped);
    // Dropping the last 1000 bytes cuts into the piece itself.
    WriteFile(dir_ / "truncated.exe", Bytes(bytes.begin(), bytes.end() - 1000));
    // Without the CRC table the stored bytes cannot be checked; the block
    // checksum still catches the flip.
    PackageOptions noTable;
    noTable.crcTable = false;
    Bytes flippedNoTable = ReadFile(WritePackageFile("notable.exe", noTable, {cabinet}));
    // Reuses the good package's piece offset; with the table gone only the block checksum can
    // notice the flipped bit.
    flippedNoTable[info.pieces[0].offset + 100000] ^= 0x10;
    WriteFile(dir_ / "notable.exe", flippedNoTable);
    // Only the stub, with no package after it.
    WriteFile(dir_ / "bare.exe", TinyStub());

    struct Case {
        const char* file;
        const char* fault;
    } cases[] = {
        {"flipped.exe", "piece 1 is damaged: CRC-32"},
        {"truncated.exe", "piece 1 is cut off"},
        {"notable.exe", "piece 1: data block 4 of folder 1 fails its checksum"},
        {"bare.exe", "nothing is appended"},
    };
    for (const auto& c : cases) {
        auto r = Karvello("verify " + Quote(dir_ / c.file));
        EXPECT_EQ(r.exitCode, 1) << c.file;
        EXPECT_NE(r.output.find(c.fault), std::string::npos) << c.file << "\n" << r.output;
        r = Karvello("verify --json " + Quote(dir_ / c.file));
        // JSON output must still parse and carry ok false for every kind of damage.
        EXPECT_EQ(nlohmann::json::parse(r.output)["ok"], false) << c.file;
        const fs::path out = dir_ / (std::string("out-") + c.file);
        r = Karvello("extract -C " + Quote(out) + " " + Quote(dir_ / c.file));
        EXPECT_NE(r.exitCode, 0) << c.file;
        // For the table-less case damage is found only while data.bin is being read, so partial
        // output may exist; the other cases are caught before anything is written.
        if (std::string(c.file) != "notable.exe") {  // the reader stops within the damaged file
            EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << c.file;
        }
        // Holds in every case: a damaged file must never appear under its final name.
        EXPECT_FALSE(fs::exists(out / "data.bin")) << c.file;
    }
}

TEST_F(PackageUnpack, PasswordIsCheckedBeforeAnythingIsWritten) {
    WriteFile(dir_ / "in" / "f.txt", std::string("secret"));
    auto r = Build("-o " + Quote(dir_ / "pw.exe") + " --password right " + Quote(dir_ / "in"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Runs once with no password and once with a wrong one; both must fail, mention the password
    // and leave no output directory.
    for (const char* wrong : {"", "--password wrong"}) {
        r = Karvello("extract -C " + Quote(dir_ / "out") + " " + wrong + " " + Quote(dir_ / "pw.exe"));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.output.find("password"), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
    // Listing needs the password as well, because names are protected too.
    r = Karvello("list " + Quote(dir_ / "pw.exe"));
    EXPECT_EQ(r.exitCode, 1);
    r = Karvello("verify --password wrong " + Quote(dir_ / "pw.exe"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("wrong password"), std::string::npos) << r.output;
    r = Karvello("extract -C " + Quote(dir_ / "out") + " --password right " + Quote(dir_ / "pw.exe"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The right password must give back the exact bytes.
    EXPECT_TRUE(ReadFile(dir_ / "out" / "f.txt") == Bytes({'s', 'e', 'c', 'r', 'e', 't'}));
}

TEST_F(PackageUnpack, HostileNamesNeverLeaveTheDestination) {
    // Builds one-byte entries whose names use backslash separators.
    auto file = [](const char* name) {
        CabinetFile f;
        f.name = name;
        f.data = {'x'};
        return f;
    };
    // Covers a parent climb, a rooted name, a drive-letter name, a climb hidden behind a normal
    // folder, and one harmless name for contrast.
    const Bytes cabinet = BuildCabinet({file("..\\..\\up.txt"), file("\\abs.txt"), file("C:\\drive.txt"),
                                        file("ok\\..\\..\\climb.txt"), file("fine\\in.txt")},
                                       {});
    PackageOptions keep;
    keep.keepFolderPaths = true;
    // Two levels deep, so names that climb out of out still land inside dir_ and the last loop can
    // find them.
    const fs::path out = dir_ / "deep" / "out";
    fs::create_directories(out);

    // With folder paths every hostile entry is refused; the good one lands.
    auto r = Karvello("extract -C " + Quote(out) + " " + Quote(WritePackageFile("keep.exe", keep, {cabinet})));
    // A refused entry makes the whole extraction fail, yet the harmless entry is still written.
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("refusing entry"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(out / "fine" / "in.txt"));
    // Without them only the last name part counts, which stays inside.
    fs::remove_all(out);
    r = Karvello("extract -C " + Quote(out) + " " + Quote(WritePackageFile("flat.exe", {}, {cabinet})));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> names;
    for (const auto& [name, entry] : ReadTree(out)) names.push_back(name);
    // ReadTree's map keeps the names sorted, so the vector compares in alphabetical order.
    EXPECT_EQ(names, (std::vector<std::string>{"abs.txt", "climb.txt", "drive.txt", "in.txt", "up.txt"}));
    // Nothing anywhere above the destination.
    for (auto& e : fs::recursive_directory_iterator(dir_.path())) {
        if (e.is_regular_file()) {
            EXPECT_TRUE(e.path().string().rfind(out.string(), 0) == 0 || e.path().extension() == ".exe")
                << e.path();
        }
    }
}

// Signs a built package, then checks that verify notes the signature after the pieces and
// extraction still gives back the file; a signed stub must be refused by build.
TEST_F(PackageUnpack, SignedPackageStillVerifiesAndUnpacks) {
    WriteFile(dir_ / "in" / "app.txt", MixedData(50000, 9));
    auto r = Build("-o " + Quote(dir_ / "unsigned.exe") + " " + Quote(dir_ / "in"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = SignAndCheck(dir_.path(), dir_ / "unsigned.exe", dir_ / "signed.exe");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    r = Karvello("verify --stub " + Quote(dir_ / "stub.exe") + " " + Quote(dir_ / "signed.exe"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("an Authenticode signature follows the pieces"), std::string::npos) << r.output;
    r = Karvello("extract -C " + Quote(dir_ / "out") + " " + Quote(dir_ / "signed.exe"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(ReadFile(dir_ / "out" / "app.txt") == MixedData(50000, 9));
    // A stub that is already signed is refused: its package would sit after
    // the signature.
    r = Karvello("build -o " + Quote(dir_ / "twice.exe") + " --stub " + Quote(dir_ / "signed.exe") + " " +
                 Quote(dir_ / "in"));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("sign the finished package"), std::string::npos) << r.output;
}

}  // namespace
