// The package header format, CRC-32, the password check and the piece cipher.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/little_endian.h"
#include "package/package_check.h"
#include "package/package_format.h"
#include "package/pe_image.h"
#include "package/stored_name.h"
#include "hostile_names.h"
#include "tool_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(std::initializer_list<int> bytes) { return Bytes(bytes.begin(), bytes.end()); }

TEST(PackageHeader, ScrambleRoundTripsAndCyclesTheKey) {
    // Longer than two key cycles, every byte value present.
    Bytes plain(700);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 3);
    Bytes data = plain;
    ScrambleHeader(data.data(), uint32_t(data.size()));
    EXPECT_NE(data, plain);
    DescrambleHeader(data.data(), uint32_t(data.size()));
    EXPECT_EQ(data, plain);

    // The stored form of byte i: halves swapped, complemented, XOR key(i),
    // where the key runs seed..bound inclusive and then starts again.
    const uint32_t cycle = headerKeyBound - headerKeySeed + 1;
    Bytes zeros(2 * cycle + 1, 0);
    Bytes stored = zeros;
    ScrambleHeader(stored.data(), uint32_t(stored.size()));
    for (uint32_t i = 0; i < stored.size(); ++i) {
        uint8_t key = uint8_t(headerKeySeed + i % cycle);
        uint8_t expected = uint8_t(~key);
        expected = uint8_t((expected << 4) | (expected >> 4));
        ASSERT_EQ(stored[i], expected) << "byte " << i;
    }
}

TEST(PackageHeader, EveryRecordKindRoundTrips) {
    uint8_t buffer[512];
    HeaderWriter writer;
    HeaderWriterInit(&writer, buffer, sizeof buffer);
    const uint32_t sizes[2] = {1000, 0x12345678};
    const uint32_t crcs[2] = {0xDEADBEEF, 7};
    ASSERT_TRUE(WriteHeaderStart(&writer, 2, sizes, crcs));
    const std::string title = "My package", empty;
    ASSERT_TRUE(WritePayloadRecord(&writer, RecordTitle, title.data(), uint32_t(title.size())));
    ASSERT_TRUE(WritePayloadRecord(&writer, RecordRunCommand, empty.data(), 0));
    ASSERT_TRUE(WriteByteRecord(&writer, RecordOptionFlags, OptionFolderPaths | OptionNoWelcome));
    ASSERT_TRUE(WritePayloadRecord(&writer, 99, "?", 1));  // a type nobody knows
    ASSERT_TRUE(WriteByteRecord(&writer, 200, 0xFF));
    ASSERT_FALSE(writer.failed);

    HeaderLayout layout;
    ASSERT_EQ(ParseHeaderLayout(buffer, writer.length, &layout), 0);
    EXPECT_EQ(layout.pieceCount, 2u);
    EXPECT_EQ(layout.pieceSizes[1], 0x12345678u);
    EXPECT_EQ(layout.piecesTotalSize, 1000u + 0x12345678u);
    EXPECT_TRUE(layout.hasCrcTable);
    EXPECT_EQ(layout.pieceCrcs[0], 0xDEADBEEFu);
    EXPECT_EQ(layout.recordsOffset, 4u + 8 + 1 + 8);

    struct Seen {
        int type, value;
        std::string payload;
    };
    std::vector<Seen> seen;
    HeaderRecord record;
    for (uint32_t at = layout.recordsOffset; NextHeaderRecord(buffer, writer.length, &at, &record);)
        seen.push_back({record.type, record.value,
                        record.payload ? std::string(reinterpret_cast<const char*>(record.payload),
                                                     record.payloadLength)
                                       : std::string("<byte>")});
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].payload, title);
    EXPECT_EQ(seen[1].type, RecordRunCommand);
    EXPECT_EQ(seen[1].payload, "");  // present and empty, not absent
    EXPECT_EQ(seen[2].value, 3);
    EXPECT_EQ(seen[3].type, 99);
    EXPECT_EQ(seen[4].value, 0xFF);
}

TEST(PackageHeader, NoCrcTableAndZeroPieces) {
    // Tag other than 18: consumed, records right after it.
    Bytes h = Header({'S', 'C', 'G', 1, 5, 0, 0, 0, 7, 4, 1, 0, 'T'});
    HeaderLayout layout;
    ASSERT_EQ(ParseHeaderLayout(h.data(), uint32_t(h.size()), &layout), 0);
    EXPECT_FALSE(layout.hasCrcTable);
    EXPECT_EQ(layout.pieceCrcs[0], 0u);
    EXPECT_EQ(layout.recordsOffset, 9u);
    // N = 0 with tag 18: no sizes, no CRC values, records follow the tag.
    h = Header({'S', 'C', 'G', 0, 18, 148, 3});
    ASSERT_EQ(ParseHeaderLayout(h.data(), uint32_t(h.size()), &layout), 0);
    EXPECT_TRUE(layout.hasCrcTable);
    EXPECT_EQ(layout.recordsOffset, 5u);
}

TEST(PackageHeader, WriterRefusesWhatDoesNotFit) {
    uint8_t buffer[8];
    HeaderWriter writer;
    HeaderWriterInit(&writer, buffer, sizeof buffer);
    EXPECT_TRUE(WriteHeaderStart(&writer, 0, nullptr, nullptr));
    EXPECT_FALSE(WritePayloadRecord(&writer, RecordTitle, "abc", 3));  // 6 bytes, 3 left
    EXPECT_TRUE(writer.failed);
    EXPECT_EQ(writer.length, 5u);

    std::vector<uint8_t> big(70000);
    HeaderWriter w2;
    HeaderWriterInit(&w2, big.data(), uint32_t(big.size()));
    EXPECT_FALSE(WritePayloadRecord(&w2, RecordLicenseText, big.data(), maxRecordPayload + 1));
    HeaderWriterInit(&w2, big.data(), uint32_t(big.size()));
    EXPECT_FALSE(WriteByteRecord(&w2, RecordTitle, 1));  // a text type as a byte record
}

// Every malformed header is 14, and nothing past its end is read: each case
// is copied into a buffer of exactly its size so that AddressSanitizer sees
// any over-read.
TEST(PackageHeader, MalformedHeadersGive14) {
    struct Case {
        const char* name;
        Bytes header;
    } cases[] = {
        {"empty (headerLength 0)", {}},
        {"shorter than the magic", Header({'S', 'C'})},
        {"magic only", Header({'S', 'C', 'G'})},
        {"no tag byte", Header({'S', 'C', 'G', 0})},
        {"bad magic", Header({'S', 'C', 'X', 0, 0})},
        {"piece sizes cut", Header({'S', 'C', 'G', 2, 1, 0, 0, 0, 2, 0, 0})},
        {"tag missing after sizes", Header({'S', 'C', 'G', 1, 1, 0, 0, 0})},
        {"CRC table cut", Header({'S', 'C', 'G', 1, 1, 0, 0, 0, 18, 1, 2, 3})},
        {"record length field cut", Header({'S', 'C', 'G', 0, 0, 4, 1})},
        {"record type alone", Header({'S', 'C', 'G', 0, 0, 4})},
        {"payload past the end", Header({'S', 'C', 'G', 0, 0, 4, 3, 0, 'a', 'b'})},
        {"byte record without value", Header({'S', 'C', 'G', 0, 0, 4, 0, 0, 149})},
        {"huge length", Header({'S', 'C', 'G', 0, 0, 1, 0xFF, 0xFF, 'x'})},
        {"bad record after good ones", Header({'S', 'C', 'G', 0, 0, 148, 1, 4, 1, 0, 'a', 2, 9, 0})},
    };
    for (const auto& c : cases) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.header.size() + 1]);
        if (!c.header.empty()) std::memcpy(exact.get(), c.header.data(), c.header.size());
        HeaderLayout layout;
        std::memset(&layout, 0xAB, sizeof layout);
        EXPECT_EQ(ParseHeaderLayout(exact.get(), uint32_t(c.header.size()), &layout), HeaderResultBad) << c.name;
        EXPECT_EQ(layout.pieceCount, 0u) << c.name;
        EXPECT_EQ(layout.pieceSizes[0], 0u) << c.name;
        // The walk stops at the broken record on an unchecked header too.
        uint32_t at = c.header.size() > 5 ? 5 : uint32_t(c.header.size());
        HeaderRecord record;
        int records = 0;
        while (NextHeaderRecord(exact.get(), uint32_t(c.header.size()), &at, &record)) ++records;
        EXPECT_LE(at, c.header.size()) << c.name;
    }
}

TEST(PackageHeader, CheckValueTextReadsLikeStrtoul) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"1a2B", 0x1A2B},          {"0x1a2B", 0x1A2B},         {"0X1A2B", 0x1A2B},
        {"  \t+ff", 0xFF},         {"-1", 0xFFFFFFFF},         {"-0x10", 0xFFFFFFF0},
        {"FFFFFFFF", 0xFFFFFFFF},  {"100000000", 0xFFFFFFFF},  {"-123456789", 0xFFFFFFFF},
        {"000000001234", 0x1234},  {"12z4", 0x12},             {"zz", 0},
        {"", 0},                   {"0x", 0},                  {"0xg", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadCheckValue(c.text, uint32_t(std::strlen(c.text))), c.value) << '"' << c.text << '"';
    // Reading stops at the given length, not at a terminator.
    EXPECT_EQ(ReadCheckValue("12345", 2), 0x12u);
}

TEST(PeImage, ReadsTheHeadersSectionsAndDirectories) {
    const Bytes pe = testsupport::TinyStub();
    PeImage image;
    ASSERT_EQ(ReadPeImage(pe.data(), pe.size(), &image), PeFault::none);
    EXPECT_EQ(image.optionalAt, 0x98u);
    EXPECT_FALSE(image.pe32Plus);
    EXPECT_EQ(image.directoryCount, 16u);
    ASSERT_EQ(image.sectionCount, 2u);
    const PeSection rsrc = PeSectionAt(image, 1);
    EXPECT_EQ(rsrc.address, 0x2000u);
    EXPECT_EQ(rsrc.rawAt, 0x600u);
    EXPECT_EQ(rsrc.rawSize, 0x300u);
    const PeDirectory resources = PeDirectoryAt(image, peResourceDirectory);
    EXPECT_EQ(resources.address, 0x2000u);
    EXPECT_EQ(resources.size, 16u);
    uint64_t at = 0;
    ASSERT_TRUE(PeFileOffsetOf(image, resources.address + 8, &at));
    EXPECT_EQ(at, 0x608u);
    uint32_t end = 0;
    ASSERT_TRUE(PeImageEnd(image, &end));
    EXPECT_EQ(end, 0x900u);
    ASSERT_TRUE(PeImageEndOfBytes(pe.data(), pe.size(), &end));
    EXPECT_EQ(end, 0x900u);
}

// Each header cut or pointing outside the bytes is refused with its fault,
// and nothing past the bytes is read (the copy is exactly as long).
TEST(PeImage, RefusesHeadersThatDoNotFit) {
    const Bytes pe = testsupport::TinyStub();
    constexpr size_t whole = 0x900;
    struct Case {
        const char* name;
        size_t at;
        int width;  // bytes written at `at`: 0 (nothing), 1, 2 or 4
        uint32_t value;
        size_t length;
        PeFault fault;
    } cases[] = {
        {"shorter than the DOS header", 0, 0, 0, 63, PeFault::noDosHeader},
        {"no MZ", 0, 1, 'X', whole, PeFault::noDosHeader},
        {"signature offset past the end", 60, 4, 0x7F000000, whole, PeFault::noPeSignature},
        {"signature offset wrapping", 60, 4, 0xFFFFFFFE, whole, PeFault::noPeSignature},
        {"no PE signature", 0x81, 1, 'X', whole, PeFault::noPeSignature},
        {"COFF header cut", 0, 0, 0, 0x90, PeFault::headersCut},
        {"optional header cut", 0, 0, 0, 0x100, PeFault::headersCut},
        {"optional header larger than the file", 0x94, 2, 0xFFFF, whole, PeFault::headersCut},
        {"neither PE32 nor PE32+", 0x98, 2, 0x107, whole, PeFault::unknownOptionalHeader},
        {"optional header too short for directories", 0x94, 2, 90, whole, PeFault::directoriesCut},
        {"more directories than the header holds", 0x98 + 92, 4, 17, whole, PeFault::directoriesCut},
        {"directory count wrapping", 0x98 + 92, 4, 0xFFFFFFFF, whole, PeFault::directoriesCut},
        {"no sections", 0x86, 2, 0, whole, PeFault::noSections},
        {"section table past the end", 0, 0, 0, 0x190, PeFault::sectionTableCut},
        {"more sections than the file holds", 0x86, 2, 0xFFFF, whole, PeFault::sectionTableCut},
    };
    for (const auto& c : cases) {
        Bytes broken(pe.begin(), pe.begin() + c.length);
        for (int i = 0; i < c.width; ++i) broken[c.at + i] = uint8_t(c.value >> (8 * i));
        PeImage image;
        EXPECT_EQ(ReadPeImage(broken.data(), broken.size(), &image), c.fault) << c.name;
        EXPECT_STRNE(PeFaultText(c.fault), "") << c.name;
        uint32_t end = 0;
        EXPECT_FALSE(PeImageEndOfBytes(broken.data(), broken.size(), &end)) << c.name;
    }
}

// Directories and sections whose contents point outside: an absent
// directory reads as empty, an address in no section or a section whose raw
// data lies past the file has no file offset, an end past 4 GB is refused.
TEST(PeImage, DirectoriesAndSectionsOutOfBounds) {
    Bytes pe = testsupport::TinyStub();
    auto put32 = [&](size_t at, uint32_t v) { StoreLe32(&pe[at], v); };
    const size_t directories = 0x98 + 96, sections = 0x98 + 224;
    PeImage image;
    uint64_t at = 0;

    put32(0x98 + 92, 2);  // only the export and import directories
    ASSERT_EQ(ReadPeImage(pe.data(), pe.size(), &image), PeFault::none);
    EXPECT_EQ(PeDirectoryAt(image, peResourceDirectory).address, 0u);
    EXPECT_EQ(PeDirectoryAt(image, peCertificateDirectory).size, 0u);

    pe = testsupport::TinyStub();
    put32(directories + 2 * 8, 0x5000);  // the resource directory in no section
    ASSERT_EQ(ReadPeImage(pe.data(), pe.size(), &image), PeFault::none);
    EXPECT_FALSE(PeFileOffsetOf(image, PeDirectoryAt(image, peResourceDirectory).address, &at));
    EXPECT_FALSE(PeFileOffsetOf(image, 0xFFFFFFFF, &at));

    pe = testsupport::TinyStub();
    put32(sections + 40 + peSectionRawAt, 0x10000);  // .rsrc's raw data past the file
    ASSERT_EQ(ReadPeImage(pe.data(), pe.size(), &image), PeFault::none);
    EXPECT_FALSE(PeFileOffsetOf(image, 0x2000, &at));
    EXPECT_TRUE(PeFileOffsetOf(image, 0x1000, &at));

    pe = testsupport::TinyStub();
    put32(sections + 40 + peSectionRawSizeAt, 0xFFFFFF00);  // the sections end past 4 GB
    ASSERT_EQ(ReadPeImage(pe.data(), pe.size(), &image), PeFault::none);
    uint32_t end = 0;
    EXPECT_FALSE(PeImageEnd(image, &end));
}

// Fields that reach past the end read as 0, also where an offset near the
// top of the range would make `at + count` wrap.
TEST(LittleEndian, ReadsStayInsideTheBytes) {
    const uint8_t b[6] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A};
    const LeBytes bytes{b, sizeof b};
    EXPECT_EQ(bytes.U16(0), 0x1234);
    EXPECT_EQ(bytes.U32(2), 0x9ABC5678u);
    EXPECT_EQ(bytes.U16(4), 0x9ABC);
    EXPECT_EQ(bytes.U16(5), 0);
    EXPECT_EQ(bytes.U32(3), 0u);
    EXPECT_EQ(bytes.U32(6), 0u);
    EXPECT_FALSE(bytes.Has(~uint64_t{0} - 1, 4));
    EXPECT_TRUE(bytes.Has(6, 0));
    uint8_t out[6] = {};
    StoreLe32(out, 0x9ABC5678u);
    StoreLe16(out + 4, 0x1234);
    EXPECT_EQ(LoadLe32(out), 0x9ABC5678u);
    EXPECT_EQ(LoadLe16(out + 4), 0x1234);
    EXPECT_EQ(out[0], 0x78);
}

TEST(PackageCheck, Crc32MatchesZlib) {
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
    // Lengths around the 8-byte stride and unaligned starts, against zlib.
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 3));
    for (size_t start : {0, 1, 3, 7})
        for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 500, 993}) {
            uLong expected = crc32(0, data.data() + start, uInt(n));
            ASSERT_EQ(Crc32(data.data() + start, n), expected) << start << "+" << n;
        }
    // In pieces as in one go.
    uint32_t v = 0xFFFFFFFFu;
    v = Crc32Update(data.data(), 333, v);
    v = Crc32Update(data.data() + 333, 667, v);
    EXPECT_EQ(~v, Crc32(data.data(), data.size()));
}

TEST(PackageCheck, CheckTransformKeepsFourteenBits) {
    // Widened rotations: bits pushed out of a byte do not wrap round.
    const uint8_t x = passwordCheckXor;
    EXPECT_EQ(CheckTransform(0), uint32_t(x) * 0x01010101u);
    EXPECT_EQ(CheckTransform(0x000000FF), (uint32_t(uint8_t(0xF8 ^ x)) << 8) | x << 24 | x << 16 | x);
    EXPECT_EQ(CheckTransform(0x0000FF00), uint32_t(uint8_t(0x07 ^ x)) | x << 8 | x << 16 | x << 24);
    EXPECT_EQ(CheckTransform(0x00FF0000), (uint32_t(uint8_t(0x80 ^ x)) << 24) | x | x << 8 | x << 16);
    EXPECT_EQ(CheckTransform(0xFF000000), (uint32_t(uint8_t(0x1F ^ x)) << 16) | x | x << 8 | x << 24);
    // Bits that count: 0-4, 13-15, 16, 27-31; every other bit is ignored.
    const uint32_t counted = 0x1Fu | 0xE000u | 0x10000u | 0xF8000000u;
    for (int bit = 0; bit < 32; ++bit) {
        bool counts = (counted >> bit) & 1;
        EXPECT_EQ(CheckTransform(0x5A5A5A5A ^ (1u << bit)) != CheckTransform(0x5A5A5A5A), counts) << bit;
    }
    // The password check is the transform of the text's CRC-32.
    EXPECT_EQ(PasswordCheckOf("123456789"), CheckTransform(0xCBF43926u));
    EXPECT_EQ(PasswordCheckOf(""), CheckTransform(0));
}

TEST(PackageCheck, PieceCipherRoundTripsInChunks) {
    Bytes plain(1000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
    const char password[] = "s3cret!";  // 7: not a multiple of the 4-byte constant
    Bytes data = plain;
    EncipherPieceBytes(data.data(), data.size(), 0, password, 7);
    // Stored byte j deciphers as: halves swapped, XOR key byte, complemented.
    for (size_t j = 0; j < data.size(); ++j) {
        uint8_t key = uint8_t(password[j % 7] ^ pieceKeyConstant[(j % 7) % 4]);
        uint8_t s = data[j];
        ASSERT_EQ(uint8_t(~(uint8_t((s << 4) | (s >> 4)) ^ key)), plain[j]) << j;
    }
    // Deciphered in uneven chunks, the positions carry the key phase.
    size_t at = 0;
    for (size_t n : {1, 13, 500, 486}) {
        TransformPieceBytes(data.data() + at, n, at, password, 7);
        at += n;
    }
    EXPECT_EQ(data, plain);
    for (int b = 0; b < 256; ++b)
        for (int k : {0, 0x5C, 0xFF}) ASSERT_EQ(TransformPieceByte(EncipherPieceByte(uint8_t(b), uint8_t(k)), uint8_t(k)), b);
}

}  // namespace

// The one name-safety rule of the stub and the tool, with the stub's table of
// hostile names (the Windows side runs the same table).
TEST(StoredNames, OneRuleDecides) {
    for (const HostileName& h : hostileNames) {
        EXPECT_EQ(CheckStoredName(h.name, std::strlen(h.name)), h.fault) << h.name;
        // Only the given length counts, and a zero byte ends the name.
        const std::string padded = std::string("ok\\") + h.name;
        EXPECT_EQ(CheckStoredName(padded.c_str(), 3), StoredNameInside) << h.name;
    }
    for (const char* name : insideNames) EXPECT_EQ(CheckStoredName(name, std::strlen(name)), StoredNameInside) << name;
    EXPECT_EQ(CheckStoredName("sub\\..\0\\x", 9), StoredNameClimbs);
    EXPECT_EQ(CheckStoredName("sub\0..\\x", 9), StoredNameInside);
}
