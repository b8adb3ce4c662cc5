// Reading .ico files, strictly: a file given to `karvello build --icon` ends
// up in every copy of the package, so anything that does not add up is
// refused with the reason rather than copied.
#include <cstring>
#include <stdexcept>
#include <string>

#include "pack/program_resources.h"

namespace pack {
namespace {

// Little-endian readers for the directory and bitmap header fields; PNG fields are big-endian.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t Get32Big(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The directory's fixed header is 6 bytes, followed by one 16-byte entry per image.
constexpr uint32_t directorySize = 6, entrySize = 16;
// More images than any icon needs, and few enough that a hostile count is
// refused before anything is read.
constexpr uint32_t maxImages = 64;
constexpr uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t bitmapHeaderSize = 40;

// Takes the zero-based image index and reports it counting from 1.
[[noreturn]] void Fail(size_t image, const std::string& what) {
    throw std::runtime_error("image " + std::to_string(image + 1) + " of the icon " + what);
}

void CheckPng(const IconImage& icon, size_t index) {
    // Signature, then IHDR: length 13, "IHDR", width, height (big-endian).
    if (icon.data.size() < 8 + 8 + 13 + 4) Fail(index, "is a PNG image cut short");
    const uint8_t* p = icon.data.data();
    if (Get32Big(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) Fail(index, "is a PNG image without its header");
    const uint32_t width = Get32Big(p + 16), height = Get32Big(p + 20);
    if (width != icon.width || height != icon.height)
        Fail(index, "is a " + std::to_string(width) + "x" + std::to_string(height) + " PNG image, but the icon's "
                    "directory says " + std::to_string(icon.width) + "x" + std::to_string(icon.height));
}

void CheckBitmap(const IconImage& icon, size_t index) {
    const Bytes& d = icon.data;
    if (d.size() < bitmapHeaderSize || Get32(d.data()) != bitmapHeaderSize)
        Fail(index, "is neither a PNG image nor a bitmap with a 40-byte header");
    const int32_t width = int32_t(Get32(d.data() + 4)), height = int32_t(Get32(d.data() + 8));
    const uint16_t planes = Get16(d.data() + 12), bits = Get16(d.data() + 14);
    const uint32_t compression = Get32(d.data() + 16), colorsUsed = Get32(d.data() + 32);
    // The bitmap holds the colour image and the mask below it: twice the height.
    if (width != icon.width || height != 2 * icon.height)
        Fail(index, "is a bitmap of " + std::to_string(width) + "x" + std::to_string(height) +
                        " (colour and mask), but the icon's directory says " + std::to_string(icon.width) + "x" +
                        std::to_string(icon.height));
    if (planes != 1) Fail(index, "has " + std::to_string(planes) + " colour planes instead of 1");
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        Fail(index, "has " + std::to_string(bits) + " bits per pixel");
    // Only uncompressed bitmaps are taken, or compression 3 (three colour masks) at 16 or 32 bits.
    if (compression != 0 && !(compression == 3 && (bits == 16 || bits == 32)))
        Fail(index, "is a compressed bitmap");
    if (bits <= 8 && colorsUsed > (1u << bits)) Fail(index, "has more colours than its depth allows");
    // The palette has colorsUsed entries, or when that is 0 the full 1<<bits. Deeper bitmaps have
    // none.
    const uint64_t colours = bits <= 8 ? (colorsUsed ? colorsUsed : 1u << bits) : 0;
    const uint64_t masks = compression == 3 ? 12 : 0;
    // Rows are padded to whole 32-bit words. For example, 48 pixels at 4 bits take 24 bytes, and
    // the 1-bit mask row takes 8.
    auto rowBytes = [](uint64_t pixels, uint64_t depth) { return (pixels * depth + 31) / 32 * 4; };
    // For example, a 32x32 8-bit bitmap with colorsUsed 0 needs 40 + 1024 palette bytes + 1024
    // colour bytes + 128 mask bytes = 2216.
    const uint64_t need = bitmapHeaderSize + masks + 4 * colours + rowBytes(icon.width, bits) * icon.height +
                          rowBytes(icon.width, 1) * icon.height;
    if (d.size() < need)
        Fail(index, "has " + std::to_string(d.size()) + " bytes, fewer than the " + std::to_string(need) +
                        " its header needs");
}

}  // namespace

std::vector<IconImage> ReadIcoFile(std::span<const uint8_t> file) {
    if (file.size() < directorySize) throw std::runtime_error("not an icon file: shorter than its 6-byte header");
    const uint16_t reserved = Get16(file.data()), type = Get16(file.data() + 2), count = Get16(file.data() + 4);
    // Type 1 is an icon and type 2 a cursor; anything else, or a nonzero first field, is refused.
    if (reserved != 0 || (type != 1 && type != 2)) throw std::runtime_error("not an icon file (.ico)");
    if (type == 2) throw std::runtime_error("a cursor file (.cur), not an icon file");
    if (count == 0) throw std::runtime_error("the icon file holds no images");
    // The count is checked before the directory's length, so a huge count is refused with its own
    // message.
    if (count > maxImages)
        throw std::runtime_error("the icon file claims " + std::to_string(count) + " images; at most " +
                                 std::to_string(maxImages) + " are taken");
    const uint64_t directoryEnd = directorySize + uint64_t(entrySize) * count;
    if (file.size() < directoryEnd) throw std::runtime_error("the icon file's directory is cut short");

    std::vector<IconImage> images;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = file.data() + directorySize + entrySize * i;
        IconImage icon;
        // A 0 in the one-byte width or height means 256.
        icon.width = e[0] ? e[0] : 256;
        icon.height = e[1] ? e[1] : 256;
        icon.colorCount = e[2];
        icon.planes = Get16(e + 4);
        icon.bitCount = Get16(e + 6);
        const uint32_t size = Get32(e + 8), offset = Get32(e + 12);
        if (size == 0) Fail(i, "is empty");
        if (offset < directoryEnd) Fail(i, "starts inside the icon file's directory");
        // Summed in 64 bits, so an offset near 4 GB cannot wrap past the check.
        if (uint64_t(offset) + size > file.size())
            Fail(i, "runs past the end of the file (" + std::to_string(size) + " bytes at " + std::to_string(offset) +
                        ", the file has " + std::to_string(file.size()) + ")");
        // Ranges are half-open, so an image that starts where the last one ends is accepted, but
        // any shared byte is refused.
        for (size_t j = 0; j < ranges.size(); ++j)
            if (offset < ranges[j].second && ranges[j].first < uint64_t(offset) + size)
                Fail(i, "overlaps image " + std::to_string(j + 1));
        ranges.emplace_back(offset, uint64_t(offset) + size);
        icon.data.assign(file.begin() + offset, file.begin() + offset + size);
        // An image is a PNG only by its signature. Anything else must pass as a bitmap.
        icon.png = size >= 8 && std::memcmp(icon.data.data(), pngSignature, 8) == 0;
        if (icon.png)
            CheckPng(icon, i);
        else
            CheckBitmap(icon, i);
        // Directories often leave these 0; the group written into the
        // package gives them, as Windows picks images by them.
        if (icon.bitCount == 0) icon.bitCount = icon.png ? 32 : Get16(icon.data.data() + 14);
        if (icon.planes == 0) icon.planes = 1;
        images.push_back(std::move(icon));
    }
    return images;
}

}  // namespace pack
