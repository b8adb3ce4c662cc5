// `karvello build` written straight to disk: the same bytes as a package
// built in memory, the same bytes for any number of threads, large folders
// streamed through every compressor, the format's limits met by new folders
// and pieces or refused before any input is read.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "codecs/little_endian.h"
#include "pack/package_builder.h"
#include "pack/package_stream.h"
#include "pack/package_writer.h"
#include "pack/program_resources.h"
#include "tiny_stub.h"
#include "tool_test_support.h"
#include "unpack/package_reader.h"

namespace {

using namespace testsupport;

// The files of a folder tree, by their names with '/'.
std::map<std::string, Bytes> TreeOf(const fs::path& root) {
    std::map<std::string, Bytes> tree;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) tree[fs::relative(e.path(), root).generic_string()] = ReadFile(e.path());
    return tree;
}

class StreamedBuildTest : public ::testing::Test {
protected:
    StreamedBuildTest() : dir_("stream") { WriteFile(dir_ / "stub.exe", TinyStub()); }

    CommandResult Build(const std::string& arguments) {
        return RunCommand(Karvello() + " build --stub " + Quote(dir_ / "stub.exe") + " " + arguments);
    }

    // Files of the given sizes, compressible in part, named f0.bin, f1.bin...
    fs::path Inputs(const std::vector<size_t>& sizes, const std::string& name = "in") {
        const fs::path in = dir_ / name;
        for (size_t i = 0; i < sizes.size(); ++i) WriteFile(in / ("f" + std::to_string(i) + ".bin"), MixedData(sizes[i], uint32_t(i + 1)));
        return in;
    }

    StreamedPackage Write(const fs::path& out, const fs::path& in, const StreamedBuild& build,
                          const PackageOptions& options = {}) {
        return WritePackageStreamed(out.string(), TinyStub(), options, CollectInputs({in.string()}, false), build);
    }

    // What `karvello extract` takes out of a package, by name.
    std::map<std::string, Bytes> Extracted(const fs::path& package, const std::string& password = "") {
        const fs::path out = dir_ / "out";
        fs::remove_all(out);
        auto r = RunCommand(Karvello() + " extract -q -C " + Quote(out) +
                            (password.empty() ? "" : " --password " + password) + " " + Quote(package));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return TreeOf(out);
    }

    ScratchDir dir_;
};

// Ordinary inputs come out byte for byte as the package built in memory:
// every compression, with and without a password, in one piece or several.
TEST_F(StreamedBuildTest, OutputEqualsThePackageBuiltInMemory) {
    const fs::path in = Inputs({0, 5000, 70000, 1500000, 33000, 400000});
    for (const char* compression : {"none", "mszip", "lzx:17", "quantum:15"}) {
        // The largest file alone fits a piece; the others go into more.
        const bool stored = std::string(compression) == "none";
        for (const uint64_t maxPiece : {uint64_t(0), uint64_t(stored ? 1600000 : 450000)}) {
            for (const std::string password : {"", "s3cret"}) {
                const std::string what = std::string(compression) + " piece " + std::to_string(maxPiece) + " " + password;
                PackageOptions options;
                options.title = "Title";
                options.password = password;
                StreamedBuild build;
                build.compression = ParseCompressionChoice(compression);
                build.maxPieceSize = maxPiece;
                build.jobs = 2;
                Write(dir_ / "s.exe", in, build, options);
                Bytes expected = WritePackage(TinyStub(), options,
                                              BuildPieces(CollectFiles({in.string()}, false), build.compression, maxPiece));
                pack::SetPeChecksum(expected);
                EXPECT_TRUE(ReadFile(dir_ / "s.exe") == expected) << what;
                if (maxPiece) {
                    EXPECT_GT(ReadPackageInfo(expected).pieces.size(), 1u) << what;
                }
            }
        }
    }
}

// Several folders (LZX and Quantum cut them by --folder-size), several
// stretches of one folder (stored, MSZIP) and several pieces: -j 1 and -j 2
// give the same bytes, which unpack to the inputs.
TEST_F(StreamedBuildTest, ThreadsDoNotChangeTheBytes) {
    const fs::path in = Inputs({300000, 200000, 1300000, 100000, 0, 40000});
    const auto expected = TreeOf(in);
    for (const std::string compression : {"none", "mszip", "lzx", "lzx:16:max", "quantum:16"}) {
        // The largest file alone fits a piece.
        for (const std::string pieces : {"", compression == "none" ? "--max-piece-size 1400K" : "--max-piece-size 400K"}) {
            Bytes first;
            for (const char* jobs : {"1", "2"}) {
                // The output's name is one of the inputs (the version information's).
                const fs::path out = dir_ / (std::string("j") + jobs) / "p.exe";
                fs::create_directories(out.parent_path());
                auto r = Build("-q -o " + Quote(out) + " --compress " + compression + " --folder-size 512K " + pieces +
                                    " -j " + jobs + " " + Quote(in));
                ASSERT_EQ(r.exitCode, 0) << r.output;
                if (first.empty()) {
                    first = ReadFile(out);
                    EXPECT_TRUE(Extracted(out) == expected) << compression << " " << pieces;
                    if (!pieces.empty()) {
                        EXPECT_GT(ReadPackageInfo(first).pieces.size(), 1u) << compression;
                    }
                } else {
                    EXPECT_TRUE(ReadFile(out) == first) << compression << " " << pieces;
                }
            }
        }
    }
}

// A file of several stretches with pieces that repeat across every
// boundary, in a folder of its own, streamed through LZX and Quantum: -j 1
// and -j 2 give the same bytes, and the package's cabinet unpacks to the
// inputs with our extractor and with cabextract and 7zz.
TEST_F(StreamedBuildTest, LargeFoldersStreamThroughLzxAndQuantum) {
    const fs::path in = dir_ / "large";
    WriteFile(in / "big.bin", RepeatedPieces(2600000, 20000, 41));
    WriteFile(in / "small.txt", MixedData(50000, 42));
    const auto expected = TreeOf(in);
    for (const std::string compression : {"lzx:15", "lzx", "quantum:16"}) {
        Bytes first;
        for (const char* jobs : {"1", "2"}) {
            // The output's name is one of the inputs (the version information's).
            const fs::path out = dir_ / (std::string("j") + jobs) / "p.exe";
            fs::create_directories(out.parent_path());
            auto r = Build("-q -o " + Quote(out) + " --compress " + compression + " --folder-size 1M -j " + jobs + " " +
                           Quote(in));
            ASSERT_EQ(r.exitCode, 0) << r.output;
            if (!first.empty()) {
                EXPECT_TRUE(ReadFile(out) == first) << compression;
                continue;
            }
            first = ReadFile(out);
            EXPECT_TRUE(Extracted(out) == expected) << compression;
            const PackageInfo info = ReadPackageInfo(first);
            ASSERT_EQ(info.pieces.size(), 1u);
            const fs::path cab = dir_ / "piece.cab";
            WriteFile(cab, Bytes(first.begin() + std::ptrdiff_t(info.pieces[0].offset),
                                 first.begin() + std::ptrdiff_t(info.pieces[0].offset + info.pieces[0].size)));
            // The packed size shows the repeats found across the boundaries.
            EXPECT_LT(info.pieces[0].size, 1500000u) << compression;
            for (const std::string tool : {"cabextract -q -d", "7zz x -y -bso0 -o"}) {
                const fs::path to = dir_ / "oracle";
                fs::remove_all(to);
                fs::create_directories(to);
                r = RunCommand(tool + (tool[0] == '7' ? "" : " ") + Quote(to) + " " + Quote(cab) + " 2>&1");
                ASSERT_EQ(r.exitCode, 0) << tool << ": " << r.output;
                EXPECT_TRUE(TreeOf(to) == expected) << tool << " " << compression;
            }
        }
    }
}

// The format's limits, made small: a folder, a cabinet's files, folders and
// bytes, the pieces and the package. What fits is arranged into new folders
// and pieces; what cannot is refused before the package is begun.
TEST_F(StreamedBuildTest, LimitsAreMetOrRefusedBeforeReading) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        const char* compression;
        PackLimits limits;
        size_t pieces;         // 0: refused
        size_t folders;        // in the first piece
        const char* refusal;   // part of the message
        bool beforeWriting;    // refused before the package file is made
    };
    auto limits = [](auto change) {
        PackLimits l;
        change(l);
        return l;
    };
    const Case cases[] = {
        {"a new folder when one is full", {60000, 60000, 30000}, "none", limits([](PackLimits& l) { l.folderBytes = 100000; }), 1, 2, "", false},
        {"a new piece after the most files", {10, 20, 30, 40, 50}, "mszip", limits([](PackLimits& l) { l.cabinetFiles = 2; }), 3, 1, "", false},
        {"a new piece when the cabinet would overflow", {60000, 60000, 60000}, "none", limits([](PackLimits& l) { l.cabinetBytes = 150000; }), 2, 1, "", false},
        {"a new piece after the most folders", {60000, 60000, 60000}, "none",
         limits([](PackLimits& l) { l.folderBytes = 70000, l.cabinetFolders = 2; }), 2, 2, "", false},
        {"a file larger than a folder", {1000, 200000}, "mszip", limits([](PackLimits& l) { l.folderBytes = 100000; }), 0, 0,
         "f1.bin is 200000 bytes, more than the 100000 bytes one file can have", true},
        {"a file larger than a cabinet", {300000}, "lzx", limits([](PackLimits& l) { l.cabinetBytes = 200000; }), 0, 0,
         "f0.bin is 300000 bytes", true},
        {"more pieces than a package holds", {60000, 60000, 60000}, "none",
         limits([](PackLimits& l) { l.cabinetBytes = 100000, l.pieces = 2; }), 0, 0, "the files need 3 pieces", true},
        {"a stored package over the limit", {60000, 60000}, "none", limits([](PackLimits& l) { l.packageBytes = 100000; }), 0, 0,
         "stored, more than the 100000", true},
        {"a compressed package over the limit", {60000, 60000}, "quantum", limits([](PackLimits& l) { l.packageBytes = 20000; }), 0, 0,
         "the package would exceed 20000 bytes", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "in");
        const fs::path in = Inputs(c.sizes);
        const fs::path out = dir_ / "l.exe";
        fs::remove(out);
        StreamedBuild build;
        build.compression = ParseCompressionChoice(c.compression);
        build.limits = c.limits;
        build.jobs = 2;
        if (c.pieces == 0) {
            try {
                Write(out, in, build);
                ADD_FAILURE() << c.name << ": not refused";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << c.name << ": " << e.what();
            }
            if (c.beforeWriting) {
                EXPECT_FALSE(fs::exists(out)) << c.name;
            }
            continue;
        }
        EXPECT_EQ(Write(out, in, build).pieces, c.pieces) << c.name;
        const Bytes file = ReadFile(out);
        const PackageInfo info = ReadPackageInfo(file);
        ASSERT_EQ(info.pieces.size(), c.pieces) << c.name;
        for (const auto& piece : info.pieces) EXPECT_LE(piece.size, c.limits.cabinetBytes) << c.name;
        const Bytes first = PlainPiece(file, info, 0, "");
        EXPECT_EQ(LoadLe16(first.data() + CabinetFieldFolderCount), c.folders) << c.name;
        EXPECT_TRUE(Extracted(out) == TreeOf(in)) << c.name;
    }
}

// A single file beyond what a cabinet holds is refused at once, naming it
// and the limit (a sparse file: nothing is read), and nothing is left.
TEST_F(StreamedBuildTest, AFileNoCabinetHoldsIsRefusedAtOnce) {
    const fs::path big = dir_ / "in" / "huge.iso";
    fs::create_directories(big.parent_path());
    { std::ofstream(big.string()); }
    fs::resize_file(big, 5ull << 30);
    const fs::path out = dir_ / "big.exe";
    auto r = Build("-o " + Quote(out) + " --compress none " + Quote(dir_ / "in"));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("huge.iso is 5368709120 bytes, more than the"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("one cabinet folder"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir_ / "big.exe.part"));

    // Files that fit one by one but not together in one package: refused too.
    for (const char* name : {"huge.iso", "b.iso", "c.iso"}) {
        { std::ofstream((dir_ / "in" / name).string()); }
        fs::resize_file(dir_ / "in" / name, 1600ull << 20);
    }
    r = Build("-o " + Quote(out) + " --compress none " + Quote(dir_ / "in"));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("more than the 4294967295 a 32-bit program can read"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir_ / "big.exe.part"));
}

}  // namespace
