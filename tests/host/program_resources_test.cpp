// The writers' library for the package's own resources: the resource-section
// rebuild on the real stub, the .ico reader's refusals, version information
// and the manifest's execution level.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pack/program_resources.h"

namespace {

namespace fs = std::filesystem;
using pack::Bytes;

// Little-endian writers, used to assemble icon files and bitmap headers byte by byte.
void Put16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void Put32(Bytes& b, uint32_t v) { Put16(b, uint16_t(v)), Put16(b, uint16_t(v >> 16)); }
// Reads a little-endian 32-bit value; the top byte is widened to uint32_t before shifting so it
// does not shift into the sign bit of an int.
uint32_t Get32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }

Bytes Stub() {
    // Reads the stub from the build tree; when it is absent the stream fails and the result is
    // empty, which the tests below turn into a skip.
    const fs::path path = fs::path(KV_WIN32_BINARY_DIR) / "bin" / "karvello-stub.exe";
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A bitmap as an icon image: a 40-byte header, the height stored as twice the size for colour plus
// mask, a palette when bits is 8 or fewer, then the rows. For size 16 and 4 bits: 40 + 64 palette
// + 8 × 16 colour + 4 × 16 mask = 296 bytes.
Bytes BitmapImage(int size, int bits) {
    Bytes b;
    // Each header offset used by RefusesWhatDoesNotAddUp follows from this order: header length at
    // 0, size at 4, height at 8, planes at 12, bits at 14, then six zero fields from 16 to 36.
    Put32(b, 40), Put32(b, uint32_t(size)), Put32(b, uint32_t(2 * size));
    Put16(b, 1), Put16(b, uint16_t(bits));
    for (int i = 0; i < 6; ++i) Put32(b, 0);
    if (bits <= 8) b.resize(b.size() + 4 * (1u << bits), 0x40);
    // Both colour and mask rows are padded to whole 32-bit words; a 16-pixel mask row takes 4
    // bytes, not 2.
    b.resize(b.size() + size_t((size * bits + 31) / 32 * 4 * size + (size + 31) / 32 * 4 * size), 0x11);
    return b;
}

// Only the leading bytes and the width and height header are written; the readers here check no
// more than that.
Bytes PngImage(uint32_t width, uint32_t height) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // Width and height are written most significant byte first, unlike the icon file's own fields.
    for (uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});  // depth, colour type, ..., CRC (not checked)
    return b;
}

// One icon directory entry with its image; a width or height of 0 goes with the 256-pixel PNG
// below.
struct Entry {
    uint8_t width, height;
    uint16_t bits;
    Bytes data;
};

// Lays out a 6-byte header, a 16-byte directory entry per image, then the images back to back.
// With two entries the first image starts at 6 + 32 = 38 and the second at 38 plus the first's
// size.
Bytes Ico(const std::vector<Entry>& entries) {
    Bytes f;
    Put16(f, 0), Put16(f, 1), Put16(f, uint16_t(entries.size()));
    uint32_t at = uint32_t(6 + 16 * entries.size());
    for (const auto& e : entries) {
        // Width, height, palette count and a reserved byte, followed by planes, bits, size and
        // offset.
        f.insert(f.end(), {e.width, e.height, 0, 0});
        Put16(f, 1), Put16(f, e.bits), Put32(f, uint32_t(e.data.size())), Put32(f, at);
        at += uint32_t(e.data.size());
    }
    for (const auto& e : entries) f.insert(f.end(), e.data.begin(), e.data.end());
    return f;
}

TEST(IcoFile, ReadsBitmapAndPngImages) {
    // Mixes a 4-bit bitmap with a PNG whose directory size is 0; the PNG must be reported at
    // 256x256 and kept byte for byte.
    const auto images = pack::ReadIcoFile(Ico({{16, 16, 4, BitmapImage(16, 4)}, {0, 0, 32, PngImage(256, 256)}}));
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].width, 16);
    EXPECT_EQ(images[0].bitCount, 4);
    EXPECT_FALSE(images[0].png);
    EXPECT_EQ(images[1].width, 256);
    EXPECT_EQ(images[1].height, 256);
    EXPECT_TRUE(images[1].png);
    EXPECT_EQ(images[1].data, PngImage(256, 256));
}

TEST(IcoFile, RefusesWhatDoesNotAddUp) {
    const Bytes good = Ico({{32, 32, 8, BitmapImage(32, 8)}});
    // Copies good and overwrites bytes at a given offset. With one entry the image starts at 22,
    // so 22 + n is offset n inside its bitmap header, and 6 to 21 is the directory entry.
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + at);
        return b;
    };
    Bytes cut = good;
    cut.pop_back();
    // A bitmap missing its last byte and a PNG cut to 20 bytes, each placed in an otherwise valid
    // icon file.
    Bytes shortBitmap = BitmapImage(32, 8), shortPng = PngImage(48, 48);
    shortBitmap.pop_back();
    shortPng.resize(20);
    Bytes twoSame = Ico({{32, 32, 8, BitmapImage(32, 8)}, {32, 32, 8, BitmapImage(32, 8)}});
    // Copies entry 1's offset field into entry 2's, so both images claim the same bytes.
    std::copy_n(twoSame.begin() + 6 + 12, 4, twoSame.begin() + 6 + 16 + 12);  // image 2 at image 1's offset
    const struct {
        Bytes file;
        const char* message;
    } cases[] = {
        {{0, 0, 1}, "shorter than its 6-byte header"},
        {with(0, {1}), "not an icon file"},
        {with(2, {2}), "a cursor file"},
        {with(4, {0}), "holds no images"},
        {with(4, {0xFF, 0xFF}), "claims 65535 images"},
        {Bytes(good.begin(), good.begin() + 20), "directory is cut short"},
        {cut, "image 1 of the icon runs past the end of the file"},
        {with(18, {5}), "image 1 of the icon starts inside the icon file's directory"},
        {with(14, {0, 0, 0, 0}), "image 1 of the icon is empty"},
        {with(6, {16}), "is a bitmap of 32x64 (colour and mask), but the icon's directory says 16x32"},
        {with(22 + 12, {2}), "has 2 colour planes"},
        {with(22 + 14, {7}), "has 7 bits per pixel"},
        {with(22 + 16, {1}), "is a compressed bitmap"},
        {with(22, {12}), "neither a PNG image nor a bitmap"},
        {with(22 + 32, {0, 2}), "more colours than its depth allows"},
        {Ico({{32, 32, 8, shortBitmap}}), "fewer than the"},
        {Ico({{48, 48, 32, PngImage(64, 48)}}), "is a 64x48 PNG image, but the icon's directory says 48x48"},
        {Ico({{48, 48, 32, shortPng}}), "PNG image cut short"},
        {twoSame, "image 2 of the icon overlaps image 1"},
    };
    // Each case must throw runtime_error whose text contains the expected words; acceptance is a
    // failure.
    for (const auto& c : cases) {
        try {
            pack::ReadIcoFile(c.file);
            ADD_FAILURE() << "accepted; expected: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Adds a named and a numbered resource to the stub's tree, checks that the rebuild is repeatable
// and that everything reads back, then checks the header fields the rebuild has to keep in step,
// the checksum, and two inputs that must be refused.
TEST(ResourceSection, RebuildsTheStubsLastSectionAndItsHeader) {
    const Bytes stub = Stub();
    if (stub.empty()) GTEST_SKIP() << "no stub in " << KV_WIN32_BINARY_DIR;
    const auto original = pack::ReadResources(stub);
    ASSERT_GT(original.size(), 10u);

    // Unchanged resources give back the same tree; added ones, a named type
    // among them, are found again.
    auto resources = original;
    // A named type with language 0x0407 and code page 1252, and a numbered version resource, so
    // both kinds of key go through the rebuild.
    resources.push_back({{0, u"Custom"}, {0, u"data"}, 0x0407, 1252, Bytes(1001, 7)});
    resources.push_back({{pack::resourceVersion, {}}, {1, {}}, 0x0409, 0, Bytes(3, 1)});
    const Bytes image = pack::WithResources(stub, resources);
    // Building twice from the same input must give identical bytes.
    EXPECT_EQ(image, pack::WithResources(stub, resources));
    auto back = pack::ReadResources(image);
    ASSERT_EQ(back.size(), resources.size());
    // Matches by type, name and language, so the order ReadResources returns does not matter here.
    for (const auto& r : resources) {
        auto found = std::find_if(back.begin(), back.end(), [&](const pack::Resource& b) {
            return b.type == r.type && b.name == r.name && b.language == r.language;
        });
        ASSERT_NE(found, back.end());
        EXPECT_EQ(found->data, r.data);
        EXPECT_EQ(found->codePage, r.codePage);
    }
    // Named types come first.
    EXPECT_EQ(back.front().type.text, u"Custom");

    // Header fields: the section's sizes, the image size and the directory.
    const uint32_t pe = Get32(image, 60), optional = pe + 24;
    const uint16_t sections = uint16_t(image[pe + 6] | image[pe + 7] << 8);
    // The section table follows the optional header, whose size is read from the file; the last
    // section sits 40 × (sections − 1) bytes into it.
    const uint32_t last = optional + (image[pe + 20] | image[pe + 21] << 8) + 40 * (sections - 1);
    const uint32_t address = Get32(image, last + 12), virtualSize = Get32(image, last + 8);
    EXPECT_EQ(Get32(image, optional + 96 + 16), address);
    EXPECT_EQ(Get32(image, optional + 96 + 20), virtualSize);
    // The image size is the end of the last section rounded up to 0x1000: address 0x5000 with
    // virtual size 0x1234 gives (0x6234 + 0xFFF) / 0x1000 × 0x1000 = 0x7000.
    EXPECT_EQ(Get32(image, optional + 56), (address + virtualSize + 0xFFF) / 0x1000 * 0x1000);
    // The raw data of the last section must end exactly at the end of the file, which the
    // trailing-byte case below relies on.
    EXPECT_EQ(Get32(image, last + 20) + Get32(image, last + 16), image.size());
    // The raw size must be a whole multiple of the alignment stored in the optional header.
    EXPECT_EQ(Get32(image, last + 16) % Get32(image, optional + 36), 0u);

    Bytes summed = image;
    // The sum is written into a copy, so image stays as built for the duplicate checks below.
    pack::SetPeChecksum(summed);
    EXPECT_EQ(Get32(summed, optional + 64), pack::PeChecksum(summed));
    EXPECT_NE(Get32(summed, optional + 64), 0u);

    // Two resources with the same type, name and language; a stub with
    // something after its image.
    resources.push_back(resources.back());
    EXPECT_THROW(pack::WithResources(stub, resources), std::runtime_error);
    Bytes appended = stub;
    // A single byte after the image is enough for a refusal.
    appended.push_back(0);
    EXPECT_THROW(pack::WithResources(appended, original), std::runtime_error);
}

// Replaces the stub's icon, version and execution level, reads them back through the summary, and
// checks that rebuilding from the result is a fixed point.
TEST(ResourceSection, ProgramResourcesReplaceTheStubsIconAndAreSummarised) {
    const Bytes stub = Stub();
    if (stub.empty()) GTEST_SKIP() << "no stub in " << KV_WIN32_BINARY_DIR;
    pack::ProgramResources wanted;
    wanted.icon = pack::ReadIcoFile(Ico({{16, 16, 4, BitmapImage(16, 4)}, {0, 0, 32, PngImage(256, 256)}}));
    wanted.version.fileVersion = {2, 1, 0, 7};
    // Text outside ASCII checks that the strings survive the trip through the version resource
    // unchanged.
    wanted.version.strings = {{"ProductName", "Zürich Tools ✓"}, {"FileVersion", "2.1.0.7"}};
    wanted.executionLevel = pack::ExecutionLevel::highestAvailable;
    const Bytes image = pack::WithProgramResources(stub, wanted);
    const auto s = pack::SummariseProgramResources(image);
    ASSERT_EQ(s.icon.size(), 2u);
    EXPECT_EQ(s.icon[1].width, 256);
    ASSERT_TRUE(s.version);
    EXPECT_EQ(s.version->fileVersion, wanted.version.fileVersion);
    EXPECT_EQ(s.version->strings, wanted.version.strings);
    EXPECT_EQ(s.executionLevel, pack::ExecutionLevel::highestAvailable);
    // The stub's two icon images went with its group: only the new ones are left.
    size_t images = 0;
    // Counts the single icon images; the two from the new icon file must be all that is left.
    for (const auto& r : pack::ReadResources(image)) images += r.type == pack::ResourceKey{pack::resourceIcon, {}};
    EXPECT_EQ(images, 2u);
    // Building again from the result changes nothing.
    EXPECT_EQ(pack::WithProgramResources(image, wanted), image);
}

// The stub's code and data stay within 100 KB besides its pictures (the
// wizard's bitmaps, scaled at run time rather than carried at more sizes).
TEST(Stub, StaysWithin100KBBesidesItsPictures) {
    const Bytes stub = Stub();
    if (stub.empty()) GTEST_SKIP() << "no stub in " << KV_WIN32_BINARY_DIR;
    size_t pictures = 0;
    for (const auto& r : pack::ReadResources(stub))
        if (r.type == pack::ResourceKey{pack::resourceBitmap, {}}) pictures += r.data.size();
    EXPECT_GT(pictures, 0u);
    EXPECT_LE(stub.size() - pictures, 100u * 1024) << stub.size() << " bytes, " << pictures << " of them pictures";
}

TEST(ResourceSection, RefusesATreeThatSharesItsParts) {
    // A small image with a named type; its resource section starts at 0xC00.
    std::ifstream in(fs::path(KV_SOURCE_DIR) / "fuzz/corpus/program_resources_fuzz/tiny.exe", std::ios::binary);
    const Bytes image{std::istreambuf_iterator<char>(in), {}};
    // The file must read as five resources both as is and after a rebuild, so the throw below
    // comes from the shared entry alone.
    ASSERT_EQ(pack::ReadResources(image).size(), 5u);
    ASSERT_EQ(pack::ReadResources(pack::WithResources(image, pack::ReadResources(image))).size(), 5u);
    // The root's second entry points at the first one's directory: read as
    // is, every such entry would count the same resources again.
    Bytes shared = image;
    // Copies four bytes of the root's first entry over the matching field of its second entry.
    std::copy_n(shared.begin() + 0xC00 + 16 + 4, 4, shared.begin() + 0xC00 + 24 + 4);
    EXPECT_THROW(pack::ReadResources(shared), std::runtime_error);
}

TEST(VersionInformation, NumbersAndText) {
    // Missing parts become 0, and each part may reach 65535.
    EXPECT_EQ(pack::ParseVersionNumber("2"), (std::array<uint16_t, 4>{2, 0, 0, 0}));
    EXPECT_EQ(pack::ParseVersionNumber("2.1.0.65535"), (std::array<uint16_t, 4>{2, 1, 0, 65535}));
    // Empty parts, five parts, values over 65535, letters and signs must all throw.
    for (const char* bad : {"", "2.", ".2", "1.2.3.4.5", "65536", "2.x", "v2", "2..1", "-1"})
        EXPECT_THROW(pack::ParseVersionNumber(bad), std::runtime_error) << bad;
    pack::VersionFields f;
    // A lead byte with no continuation byte, which is not valid UTF-8.
    f.strings = {{"CompanyName", "bad \xC3"}};
    EXPECT_THROW(pack::VersionResource(f), std::runtime_error);
    f.strings = {{"CompanyName", "overlong \xC0\xAF"}};
    EXPECT_THROW(pack::VersionResource(f), std::runtime_error);
    // Hostile lengths in a version resource are refused, not followed.
    f.strings = {{"CompanyName", "Acme"}};
    Bytes data = pack::VersionResource(f);
    // Sets the resource's first length field to 65535, far beyond the data's real size.
    data[0] = 0xFF, data[1] = 0xFF;
    EXPECT_THROW(pack::ReadVersionResource(data), std::runtime_error);
}

TEST(Manifest, ExecutionLevelFollowsTheTarget) {
    using pack::ExecutionLevel;
    const struct {
        std::optional<std::string> target;
        bool temp;
        ExecutionLevel level;
    } cases[] = {
        {std::nullopt, false, ExecutionLevel::asInvoker},
        {"%1%\\My Tool", false, ExecutionLevel::requireAdministrator},
        {"%2%\\Shared", false, ExecutionLevel::requireAdministrator},
        {"%3%", false, ExecutionLevel::requireAdministrator},
        {"%5%\\drivers", false, ExecutionLevel::requireAdministrator},
        {"%6%\\unpacked", false, ExecutionLevel::asInvoker},
        {"%1%\\My Tool", true, ExecutionLevel::asInvoker},
        {"C:\\Program Files\\My Tool", false, ExecutionLevel::requireAdministrator},
        {"d:/program files (x86)/x", false, ExecutionLevel::requireAdministrator},
        {"C:\\WINDOWS\\Temp2", false, ExecutionLevel::requireAdministrator},
        {"C:\\Tools\\Program Files", false, ExecutionLevel::asInvoker},
        {"C:\\Windows Apps", false, ExecutionLevel::asInvoker},
        {"\\\\server\\share", false, ExecutionLevel::asInvoker},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pack::DefaultExecutionLevel(c.target, c.temp), c.level) << c.target.value_or("(none)");
        // Each level must also round-trip through the manifest text that ManifestText writes.
        const std::string text = pack::ManifestText(c.level, false);
        EXPECT_EQ(pack::ManifestExecutionLevel(Bytes(text.begin(), text.end())), c.level);
    }
    // The second argument adds the common-controls dependency to the manifest.
    EXPECT_NE(pack::ManifestText(ExecutionLevel::asInvoker, true).find("Microsoft.Windows.Common-Controls"),
              std::string::npos);
}

}  // namespace
