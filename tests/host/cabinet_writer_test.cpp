// Cabinets written by the tool, read back by independent cabinet tools.
#include <gtest/gtest.h>

#include <map>

#include "pack/cabinet_writer.h"
#include "tool_test_support.h"

namespace {

using namespace testsupport;

// Sizes around the 32 KB block edge, an empty file, incompressible and
// compressible data, and names with folders and spaces.
std::vector<CabinetFile> SampleFiles() {
    // Each sample file is added through this lambda, so every entry carries the same date and
    // time, which the listing check at the end of the oracle test looks for.
    std::vector<CabinetFile> files;
    auto add = [&](std::string name, Bytes data) {
        CabinetFile f;
        f.name = std::move(name);
        f.data = std::move(data);
        // Packed DOS date: years since 1980 in bits 9 to 15, month in bits 5 to 8, day in bits 0
        // to 4.
        f.date = uint16_t((44 << 9) | (7 << 5) | 14);  // 2024-07-14
        // Packed DOS time: hours in bits 11 to 15, minutes in bits 5 to 10, seconds halved in bits
        // 0 to 4, so the 10 here stands for 20 seconds.
        f.time = uint16_t((13 << 11) | (5 << 5) | 10);  // 13:05:20
        files.push_back(std::move(f));
    };
    add("empty.txt", {});
    add("one.bin", {0x42});
    add("docs\\exactly 32k.bin", MixedData(32768, 1));
    // Pseudo-random bytes from a fixed seed do not compress, yet give the same cabinet on every
    // run.
    Bytes noise(70001);
    std::mt19937 rng(7);
    for (auto& b : noise) b = uint8_t(rng());
    add("docs\\deep\\noise.bin", noise);
    add("text.txt", MixedData(300000, 2));
    return files;
}

// Keys are paths relative to the extraction root with forward slashes, so they compare directly
// with Expected; zero-byte files count too, as regular files.
std::map<std::string, Bytes> TreeOf(const fs::path& root) {
    std::map<std::string, Bytes> tree;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) tree[fs::relative(e.path(), root).generic_string()] = ReadFile(e.path());
    return tree;
}

std::map<std::string, Bytes> Expected(const std::vector<CabinetFile>& files) {
    std::map<std::string, Bytes> tree;
    for (const auto& f : files) {
        std::string name = f.name;
        // Stored names use backslashes as folder separators; "docs\\deep\\noise.bin" becomes
        // "docs/deep/noise.bin" to match what an extractor creates.
        for (auto& c : name)
            if (c == '\\') c = '/';
        tree[name] = f.data;
    }
    return tree;
}

class CabinetWriterOracles : public ::testing::TestWithParam<const char*> {};

TEST_P(CabinetWriterOracles, ReadBackByCabextract7zzAndGcab) {
    ScratchDir dir("cabwriter");
    const auto files = SampleFiles();
    const Bytes cab = BuildCabinet(files, ParseCompressionChoice(GetParam()));
    const fs::path cabPath = dir / "sample.cab";
    WriteFile(cabPath, cab);

    // The -t run only verifies the cabinet and writes nothing; it is an EXPECT so the extraction
    // below still runs and reports.
    auto test = RunCommand("cabextract -t " + Quote(cabPath));
    EXPECT_EQ(test.exitCode, 0) << test.output;
    auto x = RunCommand("cabextract -q -d " + Quote(dir / "cabextract") + " " + Quote(cabPath));
    ASSERT_EQ(x.exitCode, 0) << x.output;
    EXPECT_TRUE(TreeOf(dir / "cabextract") == Expected(files));

    // 7zz takes its output folder glued to -o, without a space.
    auto z = RunCommand("7zz x -y -o" + Quote(dir / "7zz") + " " + Quote(cabPath));
    ASSERT_EQ(z.exitCode, 0) << z.output;
    EXPECT_TRUE(TreeOf(dir / "7zz") == Expected(files));

    auto list = RunCommand("gcab --list " + Quote(cabPath));
    ASSERT_EQ(list.exitCode, 0) << list.output;
    // gcab only lists, so each name is searched as stored, backslashes included.
    for (const auto& f : files) EXPECT_NE(list.output.find(f.name), std::string::npos) << f.name << "\n" << list.output;

    // The stored date and time reach the extracted files.
    auto details = RunCommand("cabextract -l " + Quote(cabPath));
    // cabextract lists the date as day.month.year, so this text is the packed date and time read
    // back.
    EXPECT_NE(details.output.find("14.07.2024 13:05:20"), std::string::npos) << details.output;
}

// Each oracle check runs once stored and once with MSZIP.
INSTANTIATE_TEST_SUITE_P(Methods, CabinetWriterOracles, ::testing::Values("none", "mszip"));

TEST(CabinetWriter, OnlyZeroByteFilesMakeAFolderWithoutBlocks) {
    ScratchDir dir("cabwriter");
    CabinetFile empty;
    empty.name = "nothing";
    // Two zero-byte files with the same name and the default compression choice.
    WriteFile(dir / "e.cab", BuildCabinet({empty, empty}, {}));
    auto r = RunCommand("cabextract -t " + Quote(dir / "e.cab"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST(CabinetWriter, RefusesNamesReadersCannotHold) {
    CabinetFile f;
    // An empty name, a 256-byte name and a name with an embedded NUL; the last is built with an
    // explicit length, otherwise the NUL would end the literal.
    for (const std::string& name : {std::string(), std::string(256, 'n'), std::string("a\0b", 3)}) {
        f.name = name;
        EXPECT_THROW(BuildCabinet({f}, {}), std::runtime_error) << name.size();
    }
    f.name = std::string(255, 'n');
    EXPECT_NO_THROW(BuildCabinet({f}, {}));
}

TEST(CabinetWriter, ChecksumCoversDataAndSizes) {
    // Three words XORed, then a tail of three bytes taken high byte first,
    // then the sizes word.
    const Bytes data = {1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 0xAA, 0xBB, 0xCC};
    // Low 16 bits hold the data size (15), high 16 bits the uncompressed size (100).
    const uint32_t sizes = uint32_t(data.size()) | (100u << 16);
    // 1 ^ 2 ^ 4 = 7 from the three little-endian words.
    EXPECT_EQ(CabinetBlockChecksum(data, 100), 7u ^ 0xAABBCCu ^ sizes);
}

TEST(CabinetWriter, CompressionChoices) {
    // The method sits in the low byte and the window bits in the high byte: plain lzx gives 0x15
    // (21), lzx:15 gives 0x0F.
    EXPECT_EQ(TypeCompressOf(ParseCompressionChoice("none")), 0);
    EXPECT_EQ(TypeCompressOf(ParseCompressionChoice("mszip")), 1);
    EXPECT_EQ(TypeCompressOf(ParseCompressionChoice("lzx")), 0x1503);
    EXPECT_EQ(TypeCompressOf(ParseCompressionChoice("lzx:15")), 0x0F03);
    EXPECT_EQ(TypeCompressOf(ParseCompressionChoice("quantum:10")), 0x0A02);
    EXPECT_EQ(DescribeCompression(0x1203), "lzx:18");
    // A window number alone leaves the level unset.
    EXPECT_FALSE(ParseCompressionChoice("lzx:21").maxLevel);
    for (const char* max : {"lzx:max", "lzx:21:max", "lzx:16:max"}) {
        const CompressionChoice c = ParseCompressionChoice(max);
        EXPECT_TRUE(c.maxLevel) << max;
        // Without a window number, max takes 21 bits; an explicit 16 stays 16.
        EXPECT_EQ(TypeCompressOf(c), std::string(max) == "lzx:16:max" ? 0x1003 : 0x1503) << max;
    }
    // Windows outside 15 to 21 for lzx or below 10 for quantum, a suffix on mszip or quantum,
    // stray or misplaced parts, and max before the number are all refused.
    for (const char* bad : {"", "zip", "lzx:14", "lzx:22", "quantum:9", "lzx:", "mszip:3", "lzx:1x", "lzx::max",
                            "lzx:max:21", "lzx:21max", "quantum:max", "mszip:max"})
        EXPECT_THROW(ParseCompressionChoice(bad), std::runtime_error) << bad;
}

}  // namespace
