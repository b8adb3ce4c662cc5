// The version resource: a tree of blocks, each a length, a value length, a
// type (0 binary, 1 text), a UTF-16 key and a value, with children after it,
// every part starting on a 4-byte boundary. The root carries the fixed
// numbers; its children hold the strings (one table, US English, Unicode)
// and the translation list.
#include <stdexcept>

#include "pack/program_resources.h"

namespace pack {
namespace {

// The word that opens the fixed part; ReadVersionResource rejects a fixed part whose first word is
// anything else.
constexpr uint32_t fixedSignature = 0xFEEF04BD;
// Byte size of the root's fixed part: the thirteen 32-bit words VersionResource writes, 13 × 4 =
// 52.
constexpr uint32_t fixedInfoSize = 52;
constexpr const char* stringTableKey = "040904B0";  // US English, UTF-16
constexpr uint32_t translation = 0x04B00409;         // the same as language and code page

// Decodes UTF-8 into UTF-16 and throws, with the whole text in the message, on truncated
// sequences, stray continuation bytes, overlong forms, surrogate code points or values above
// U+10FFFF. Example: "é" is C3 A9, so extra is 1, the lead gives C3 & 0x1F = 3, and the result is
// 3 << 6 | 0x29 = 0xE9.
std::u16string Utf16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        // extra is the number of continuation bytes the lead byte announces; -1 marks a lead that
        // is itself a continuation byte or announces more than four bytes.
        const int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        // The lead byte and all of its extra bytes must lie inside the text.
        if (extra < 0 || i + extra >= text.size())
            throw std::runtime_error("\"" + text + "\" is not UTF-8 text");
        // 0x3F >> extra keeps only the lead's payload bits: 5, 4 or 3 bits for two-, three- or
        // four-byte forms.
        uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const uint8_t next = uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80) throw std::runtime_error("\"" + text + "\" is not UTF-8 text");
            code = code << 6 | (next & 0x3F);
        }
        // The smallest code each length may carry, so C0 80, an overlong zero, fails here.
        constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000))
            throw std::runtime_error("\"" + text + "\" is not UTF-8 text");
        // Above the BMP a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, giving D800 +
        // 0x3D = D83D and DC00 + 0x200 = DE00.
        if (code >= 0x10000) {
            out.push_back(char16_t(0xD800 + ((code - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            out.push_back(char16_t(code));
        }
        i += extra + 1;
    }
    return out;
}

// Encodes UTF-16 as UTF-8. A surrogate without its partner becomes U+FFFD instead of throwing, so
// any text read from a resource converts.
std::string Utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one joins into a single code point and consumes both
        // units.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 0x3F)), out += char(0x80 | (c >> 6 & 0x3F)),
                out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Writes zero bytes until the length is a multiple of 4, the boundary every part of a block starts
// on.
void Pad4(Bytes& out) {
    while (out.size() % 4) out.push_back(0);
}
// Little-endian: the low byte is written first.
void Put16(Bytes& out, uint16_t v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); }
void Put32(Bytes& out, uint32_t v) { Put16(out, uint16_t(v)), Put16(out, uint16_t(v >> 16)); }
// Writes the UTF-16 units followed by a zero terminator.
void PutText(Bytes& out, const std::u16string& text) {
    for (char16_t c : text) Put16(out, uint16_t(c));
    Put16(out, 0);
}

// A block: header, key and value written now; children appended by the
// caller; Close sets its length (without the padding after its last child).
struct Block {
    Bytes& out;
    size_t start;
    // Writes the 6-byte header with a zero length, then the key and padding, so the value the
    // caller writes next starts aligned.
    Block(Bytes& o, const std::u16string& key, uint16_t type, uint16_t valueLength) : out(o), start(o.size()) {
        Put16(out, 0);
        Put16(out, valueLength);
        Put16(out, type);
        PutText(out, key);
        Pad4(out);
    }
    void Close() {
        // The length runs from the header to the current end, so Close must come after every child
        // is written. Padding added afterwards falls outside it.
        const size_t length = out.size() - start;
        // The length field has only 16 bits.
        if (length > 0xFFFF) throw std::runtime_error("the version information is too long (over 64 KB)");
        out[start] = uint8_t(length), out[start + 1] = uint8_t(length >> 8);
    }
};

uint32_t High(const std::array<uint16_t, 4>& v) { return uint32_t(v[0]) << 16 | v[1]; }
uint32_t Low(const std::array<uint16_t, 4>& v) { return uint32_t(v[2]) << 16 | v[3]; }

// --- Reading ------------------------------------------------------------------------

struct Node {
    // The fields as stored in the block's header; length counts the header, key, value and
    // children.
    uint16_t length, valueLength, type;
    std::u16string key;
    size_t value;     // offset of the value
    size_t children;  // offset of the first child
    // One past the block's last byte (start + length), which bounds its key, value and children.
    size_t end;
};

// Reads a little-endian 16-bit value and throws when it would pass the end of the buffer.
uint16_t Read16(std::span<const uint8_t> d, size_t at) {
    if (at + 2 > d.size()) throw std::runtime_error("the version information is cut short");
    return uint16_t(d[at] | d[at + 1] << 8);
}

// Parses the block at `at`, which must end within `limit`, its parent's end. Example for the root:
// VS_VERSION_INFO plus its terminator is 32 bytes, so the key ends at 38. The value starts at 40,
// and with 52 fixed bytes the children start at 92.
Node ReadNode(std::span<const uint8_t> d, size_t at, size_t limit) {
    Node n;
    n.length = Read16(d, at);
    n.valueLength = Read16(d, at + 2);
    n.type = Read16(d, at + 4);
    // Rejecting blocks shorter than their 6-byte header also guarantees that ForChildren moves
    // forward on each step.
    if (n.length < 6 || at + n.length > limit) throw std::runtime_error("a version block runs past its parent");
    n.end = at + n.length;
    size_t p = at + 6;
    for (;;) {
        if (p + 2 > n.end) throw std::runtime_error("a version block's key is not terminated");
        const uint16_t c = Read16(d, p);
        p += 2;
        if (c == 0) break;
        n.key.push_back(char16_t(c));
    }
    n.value = (p + 3) / 4 * 4;
    // Text values count UTF-16 units; binary values count bytes.
    const size_t valueBytes = n.type == 1 ? 2ull * n.valueLength : n.valueLength;
    // An empty value may sit past the end, as happens when the key runs to the block's last byte.
    if (n.value + valueBytes > n.end && valueBytes != 0) throw std::runtime_error("a version value runs past its block");
    n.children = (n.value + valueBytes + 3) / 4 * 4;
    return n;
}

template <typename Visit>
void ForChildren(std::span<const uint8_t> d, const Node& parent, Visit visit) {
    // Each child starts on the next 4-byte boundary after the previous child's length. Fewer than
    // 6 bytes left before the parent's end are padding and stop the walk.
    for (size_t at = parent.children; at + 6 <= parent.end; at = (at + Read16(d, at) + 3) / 4 * 4) {
        const Node child = ReadNode(d, at, parent.end);
        visit(child);
    }
}

}  // namespace

// Accepts one to four decimal numbers joined by dots, and missing numbers stay 0, so "2.1" gives
// {2,1,0,0}. It throws on empty parts, a trailing dot, signs, spaces, a fifth number or a number
// over 65535.
std::array<uint16_t, 4> ParseVersionNumber(const std::string& text) {
    std::array<uint16_t, 4> v{0, 0, 0, 0};
    size_t part = 0, i = 0;
    auto bad = [&] {
        return std::runtime_error("\"" + text + "\" is not a version: give one to four numbers from 0 to 65535, "
                                  "e.g. 2.1.0.0");
    };
    for (;;) {
        if (part == 4 || i >= text.size() || text[i] < '0' || text[i] > '9') throw bad();
        uint32_t n = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            if ((n = n * 10 + uint32_t(text[i] - '0')) > 0xFFFF) throw bad();
        v[part++] = uint16_t(n);
        if (i == text.size()) return v;
        if (text[i++] != '.') throw bad();
    }
}

// Always prints all four numbers, so the text "2.1" comes back as 2.1.0.0.
std::string VersionText(const std::array<uint16_t, 4>& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

// Builds the resource in one pass: each Block writes its header, its children follow, and Close
// patches the lengths from the innermost block outward.
Bytes VersionResource(const VersionFields& fields) {
    Bytes out;
    Block root(out, u"VS_VERSION_INFO", 0, fixedInfoSize);
    // Thirteen words, matching fixedInfoSize: the signature, a format word, the file and product
    // versions as high/low pairs, then the flag and type words.
    for (uint32_t v : {fixedSignature, 0x00010000u, High(fields.fileVersion), Low(fields.fileVersion),
                       High(fields.productVersion), Low(fields.productVersion),
                       0x3Fu,       // flags mask
                       0u,          // flags: a release build
                       0x00040004u, // for Windows NT, 32-bit
                       1u,          // an application
                       0u, 0u, 0u})  // subtype, date
        Put32(out, v);
    {
        Block strings(out, u"StringFileInfo", 1, 0);
        Block table(out, Utf16(stringTableKey), 1, 0);
        for (const auto& [name, value] : fields.strings) {
            // Each string block must start aligned, after the previous string's unpadded end.
            Pad4(out);
            const std::u16string text = Utf16(value);
            // valueLength counts the units plus the terminator in 16 bits, so 65534 units is the
            // most allowed.
            if (text.size() >= 0xFFFF) throw std::runtime_error("the version string " + name + " is too long");
            // Example: the value "1.0" has 3 units, so its valueLength is 4.
            Block string(out, Utf16(name), 1, uint16_t(text.size() + 1));
            PutText(out, text);
            string.Close();
        }
        table.Close();
        strings.Close();
    }
    // Aligns VarFileInfo after the string table's unpadded end.
    Pad4(out);
    Block variables(out, u"VarFileInfo", 1, 0);
    // A binary value of 4 bytes: the single translation word.
    Block translations(out, u"Translation", 0, 4);
    Put32(out, translation);
    translations.Close();
    variables.Close();
    root.Close();
    return out;
}

// Reads back the root's versions and every string of every table under StringFileInfo. Other root
// children, such as VarFileInfo, are skipped, and a table's key is not checked.
VersionFields ReadVersionResource(std::span<const uint8_t> d) {
    const Node root = ReadNode(d, 0, d.size());
    if (root.key != u"VS_VERSION_INFO") throw std::runtime_error("the version information has no VS_VERSION_INFO root");
    VersionFields f;
    f.strings.clear();
    // A shorter fixed part is ignored, and the versions keep the initial values of VersionFields.
    if (root.valueLength >= fixedInfoSize) {
        auto word = [&](size_t i) {
            // Joins two little-endian halves into the i-th 32-bit word of the fixed part.
            return uint32_t(Read16(d, root.value + 4 * i)) | uint32_t(Read16(d, root.value + 4 * i + 2)) << 16;
        };
        if (word(0) != fixedSignature) throw std::runtime_error("the version information's fixed part is not signed");
        // Words 2 and 3 hold the file version in the layout High and Low wrote.
        f.fileVersion = {uint16_t(word(2) >> 16), uint16_t(word(2)), uint16_t(word(3) >> 16), uint16_t(word(3))};
        f.productVersion = {uint16_t(word(4) >> 16), uint16_t(word(4)), uint16_t(word(5) >> 16), uint16_t(word(5))};
    }
    ForChildren(d, root, [&](const Node& block) {
        if (block.key != u"StringFileInfo") return;
        ForChildren(d, block, [&](const Node& table) {
            ForChildren(d, table, [&](const Node& string) {
                std::u16string value;
                // Reads at most valueLength units and stops at the first zero, so the terminator
                // is dropped.
                for (size_t i = 0; i < string.valueLength; ++i) {
                    const uint16_t c = Read16(d, string.value + 2 * i);
                    if (c == 0) break;
                    value.push_back(char16_t(c));
                }
                f.strings.emplace_back(Utf8(string.key), Utf8(value));
            });
        });
    });
    return f;
}

}  // namespace pack
