// The resource section of a PE image: reading its tree, writing a new one in
// its place, and the header fields that follow from it.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <stdexcept>

#include "package/package_check.h"
#include "pack/program_resources.h"

#include "codecs/little_endian.h"
#include "package/pe_image.h"

namespace pack {
namespace {

uint16_t Get16(std::span<const uint8_t> b, uint64_t at) {
    if (!LeBytes{b.data(), b.size()}.Has(at, 2)) throw std::runtime_error("the executable's headers are cut short");
    return LoadLe16(&b[at]);
}
uint32_t Get32(std::span<const uint8_t> b, uint64_t at) {
    if (!LeBytes{b.data(), b.size()}.Has(at, 4)) throw std::runtime_error("the executable's headers are cut short");
    return LoadLe32(&b[at]);
}
// Rounds up to a multiple of `alignment`, which must be nonzero: 13 with 8 gives 16, and 16 stays
// 16.
uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Turns a fault from ReadPeImage into an exception carrying its text, so every caller either gets
// a layout or throws.
PeImage ReadLayout(std::span<const uint8_t> image) {
    PeImage l;
    if (const PeFault fault = ReadPeImage(image.data(), image.size(), &l); fault != PeFault::none)
        throw std::runtime_error(std::string("not a Windows executable: ") + PeFaultText(fault));
    return l;
}

// The section that holds the resource directory, or nothing without one.
std::optional<PeSection> ResourceSection(std::span<const uint8_t> image, const PeImage& l) {
    // A zero address in the resource directory entry means the image has no resources, which gives
    // nullopt rather than an error.
    const uint32_t rva = PeDirectoryAt(l, peResourceDirectory).address;
    if (rva == 0) return std::nullopt;
    PeSection s;
    if (!PeSectionOf(l, rva, &s)) throw std::runtime_error("the resource directory lies in no section");
    // TreeReader takes offsets from the start of the section's bytes and begins at offset 0, so
    // the root directory has to be the section's first byte.
    if (rva != s.address) throw std::runtime_error("the resource directory does not start its section");
    // The sum is taken in 64 bits so that a huge raw offset cannot wrap past the check.
    if (uint64_t(s.rawAt) + s.rawSize > image.size()) throw std::runtime_error("the resource section is cut short");
    return s;
}

// --- Reading the tree -------------------------------------------------------------

struct TreeReader {
    std::span<const uint8_t> section;  // the section's raw bytes
    uint32_t address;                  // its virtual address
    std::vector<Resource>* out;
    // A tree names each directory and entry once, and its data fits the
    // section: a hostile one that shares them would multiply what is read.
    std::set<uint32_t> seen;
    // The running total of every leaf's data size. Capping it at the section's size bounds what
    // the reader copies, even when leaves point at overlapping data.
    uint64_t dataTotal = 0;

    // Records each offset of a directory or data entry. A second visit throws, which also stops a
    // subdirectory that points back to one of its ancestors.
    void Visit(uint32_t at) {
        if (!seen.insert(at).second) throw std::runtime_error("the resource tree names one of its parts twice");
    }

    // With the high bit clear, the field is a numeric id in its low 16 bits. With it set, the low
    // 31 bits give a section offset to a count followed by that many UTF-16 units: 0x80000120
    // reads the count at 0x120 and the characters from 0x122. Empty names are refused.
    ResourceKey Key(uint32_t field) const {
        if (!(field & 0x80000000u)) return {uint16_t(field), {}};
        const uint32_t at = field & 0x7FFFFFFFu;
        const uint16_t length = Get16(section, at);
        if (length == 0 || uint64_t(at) + 2 + 2ull * length > section.size())
            throw std::runtime_error("a resource name lies outside the resource section");
        ResourceKey key;
        for (uint32_t i = 0; i < length; ++i) key.text.push_back(char16_t(Get16(section, at + 2 + 2 * i)));
        return key;
    }

    // Level 0 gives the type, level 1 the name and level 2 the language. Each directory has a
    // 16-byte header whose words at 12 and 14 count its named and numbered entries, followed by
    // 8-byte entries. `path` is shared down the recursion and copied at each leaf.
    void Directory(uint32_t at, int level, Resource& path) {
        Visit(at);
        if (uint64_t(at) + 16 > section.size()) throw std::runtime_error("a resource directory lies outside its section");
        const uint32_t count = uint32_t(Get16(section, at + 12)) + Get16(section, at + 14);
        if (uint64_t(at) + 16 + 8ull * count > section.size())
            throw std::runtime_error("a resource directory's entries run past its section");
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t entry = at + 16 + 8 * i;
            const uint32_t name = Get32(section, entry), target = Get32(section, entry + 4);
            const bool subdirectory = target & 0x80000000u;
            // Entries at levels 0 and 1 must point to subdirectories (high bit set), and entries
            // at level 2 must point to data entries.
            if (subdirectory != (level < 2)) throw std::runtime_error("the resource tree is not three levels deep");
            if (level == 0) path.type = Key(name);
            if (level == 1) path.name = Key(name);
            if (level < 2) {
                Directory(target & 0x7FFFFFFFu, level + 1, path);
                continue;
            }
            if (name & 0x80000000u) throw std::runtime_error("a resource language is a name, not a number");
            path.language = uint16_t(name);
            Visit(target);
            if (uint64_t(target) + 16 > section.size()) throw std::runtime_error("a resource entry lies outside its section");
            // A data entry holds an RVA, a size and a code page. Testing rva < address first keeps
            // rva - address from wrapping before it is used as a section offset.
            const uint32_t rva = Get32(section, target), size = Get32(section, target + 4);
            if (rva < address || uint64_t(rva - address) + size > section.size())
                throw std::runtime_error("a resource's data lies outside the resource section");
            if ((dataTotal += size) > section.size())
                throw std::runtime_error("the resources' data add up to more than their section");
            path.codePage = Get32(section, target + 8);
            path.data.assign(section.begin() + (rva - address), section.begin() + (rva - address) + size);
            out->push_back(path);
        }
    }
};

// --- Writing the tree -------------------------------------------------------------

// Named entries first, in the order of their upper-cased text, then numbers.
bool KeyBefore(const ResourceKey& a, const ResourceKey& b) {
    // Named keys sort before numbered ones. Only a–z are folded, so "icon" and "ICON" compare
    // equal and fall into one map entry below.
    if (a.text.empty() != b.text.empty()) return !a.text.empty();
    if (a.text.empty()) return a.id < b.id;
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    return std::lexicographical_compare(a.text.begin(), a.text.end(), b.text.begin(), b.text.end(),
                                        [&](char16_t x, char16_t y) { return upper(x) < upper(y); });
}

// Adapts KeyBefore for std::map, so each level's entries are iterated in the order the writer lays
// them out.
struct KeyOrder {
    bool operator()(const ResourceKey& a, const ResourceKey& b) const { return KeyBefore(a, b); }
};

using LanguageMap = std::map<uint16_t, const Resource*>;
using NameMap = std::map<ResourceKey, LanguageMap, KeyOrder>;
using TypeMap = std::map<ResourceKey, NameMap, KeyOrder>;

Bytes SectionBytes(const std::vector<Resource>& resources, uint32_t address) {
    TypeMap tree;
    for (const Resource& r : resources) {
        // Keys equal under KeyOrder share one map node, so a repeated language under the same type
        // and name is refused here.
        if (!tree[r.type][r.name].emplace(r.language, &r).second)
            throw std::runtime_error("two resources share a type, name and language");
    }
    // Directories (breadth first), then the data entries, then the names,
    // then the data, each 8-aligned.
    uint32_t directories = 16 + 8 * uint32_t(tree.size());
    uint32_t names = 0, leaves = 0;
    auto nameSize = [](const ResourceKey& k) { return k.text.empty() ? 0u : 2 + 2 * uint32_t(k.text.size()); };
    for (const auto& [type, byName] : tree) {
        directories += 16 + 8 * uint32_t(byName.size());
        names += nameSize(type);
        for (const auto& [name, byLanguage] : byName) {
            directories += 16 + 8 * uint32_t(byLanguage.size());
            names += nameSize(name);
            leaves += uint32_t(byLanguage.size());
        }
    }
    // Each leaf gets a 16-byte data entry: RVA, size and code page, with its last four bytes left
    // zero.
    const uint32_t entriesAt = directories, namesAt = entriesAt + 16 * leaves;
    // For example, names starting at 200 and taking 14 bytes end at 214, so the data starts at
    // 216.
    uint32_t dataAt = AlignUp(namesAt + names, 8);
    uint32_t total = dataAt;
    // Each data block is padded to 8 bytes, so this total does not depend on order, even though
    // the data are written in tree order below.
    for (const Resource& r : resources) total = AlignUp(total + uint32_t(r.data.size()), 8);
    Bytes out(total, 0);

    uint32_t nextDirectory = 0, nextEntry = entriesAt, nextName = namesAt, nextData = dataAt;
    // Numeric keys go into the field as they are. A text key is written at the next free name
    // slot, and its offset is returned with the high bit set.
    auto keyField = [&](const ResourceKey& k) -> uint32_t {
        if (k.text.empty()) return k.id;
        const uint32_t at = nextName;
        StoreLe16(&out[at], uint16_t(k.text.size()));
        for (size_t i = 0; i < k.text.size(); ++i) StoreLe16(&out[at + 2 + 2 * i], uint16_t(k.text[i]));
        nextName += nameSize(k);
        return 0x80000000u | at;
    };
    // Directories are handed out in call order, so the calls below must come root first, then
    // types, then names, matching the sizes summed into `directories`. The remaining header fields
    // stay zero.
    auto openDirectory = [&](uint32_t namedCount, uint32_t idCount) {
        const uint32_t at = nextDirectory;
        StoreLe16(&out[at + 12], uint16_t(namedCount));
        StoreLe16(&out[at + 14], uint16_t(idCount));
        nextDirectory += 16 + 8 * (namedCount + idCount);
        return at;
    };
    // Since KeyBefore sorts named keys first, the first `named` entry slots of each directory hold
    // the named entries, as the header says.
    auto counts = [](const auto& map, uint32_t* named, uint32_t* ids) {
        *named = *ids = 0;
        for (const auto& entry : map) ++(entry.first.text.empty() ? *ids : *named);
    };
    // Breadth first: the root, then every type's directory, then every name's.
    uint32_t named, ids;
    counts(tree, &named, &ids);
    const uint32_t root = openDirectory(named, ids);
    std::vector<uint32_t> typeDirectories;
    uint32_t i = 0;
    for (const auto& [type, byName] : tree) {
        counts(byName, &named, &ids);
        const uint32_t at = openDirectory(named, ids);
        typeDirectories.push_back(at);
        StoreLe32(&out[root + 16 + 8 * i], keyField(type));
        StoreLe32(&out[root + 16 + 8 * i + 4], 0x80000000u | at);
        ++i;
    }
    i = 0;
    for (const auto& [type, byName] : tree) {
        uint32_t j = 0;
        for (const auto& [name, byLanguage] : byName) {
            const uint32_t at = openDirectory(0, uint32_t(byLanguage.size()));
            StoreLe32(&out[typeDirectories[i] + 16 + 8 * j], keyField(name));
            StoreLe32(&out[typeDirectories[i] + 16 + 8 * j + 4], 0x80000000u | at);
            uint32_t k = 0;
            for (const auto& [language, resource] : byLanguage) {
                StoreLe32(&out[at + 16 + 8 * k], language);
                StoreLe32(&out[at + 16 + 8 * k + 4], nextEntry);
                // The data entry stores an RVA, the section address plus the data's offset, so
                // these bytes are only valid placed at `address`.
                StoreLe32(&out[nextEntry], address + nextData);
                StoreLe32(&out[nextEntry + 4], uint32_t(resource->data.size()));
                StoreLe32(&out[nextEntry + 8], resource->codePage);
                // The copy is skipped for empty data, whose pointer may be null.
                if (!resource->data.empty())
                    std::memcpy(&out[nextData], resource->data.data(), resource->data.size());
                nextData = AlignUp(nextData + uint32_t(resource->data.size()), 8);
                nextEntry += 16;
                ++k;
            }
            ++j;
        }
        ++i;
    }
    return out;
}

}  // namespace

// Returns an empty vector when the image has no resource section. Otherwise it walks the tree from
// offset 0 of the section's raw bytes.
std::vector<Resource> ReadResources(std::span<const uint8_t> image) {
    const PeImage l = ReadLayout(image);
    const auto section = ResourceSection(image, l);
    std::vector<Resource> out;
    if (!section) return out;
    TreeReader reader{image.subspan(section->rawAt, section->rawSize), section->address, &out, {}, 0};
    Resource path;
    reader.Directory(0, 0, path);
    return out;
}

// Replaces the last section with a freshly built tree. The section must be last both in memory and
// in the file, and must end the file, so only it and the header fields below change.
Bytes WithResources(std::span<const uint8_t> image, std::vector<Resource> resources) {
    const PeImage l = ReadLayout(image);
    const auto found = ResourceSection(image, l);
    if (!found) throw std::runtime_error("the stub has no resource section");
    const PeSection s = *found;
    for (uint32_t i = 0; i < l.sectionCount; ++i) {
        const PeSection other = PeSectionAt(l, i);
        // A section is identified by its header's offset, which tells the resource section apart
        // from the others.
        if (other.headerAt != s.headerAt && (other.address > s.address || other.rawAt > s.rawAt))
            throw std::runtime_error("the stub's resource section is not its last section; link the stub with "
                                     "its resources last");
    }
    if (uint64_t(s.rawAt) + s.rawSize != image.size())
        throw std::runtime_error("the stub's file goes on after its resource section");
    const uint32_t fileAlignment = Get32(image, l.optionalAt + peFileAlignmentAt);
    const uint32_t sectionAlignment = Get32(image, l.optionalAt + peSectionAlignmentAt);
    // x & (x - 1) is zero only for powers of two; zero is rejected separately.
    if (fileAlignment == 0 || sectionAlignment == 0 || (fileAlignment & (fileAlignment - 1)) ||
        (sectionAlignment & (sectionAlignment - 1)))
        throw std::runtime_error("the stub's section alignments are not powers of two");

    const Bytes section = SectionBytes(resources, s.address);
    // Keeps the section's address plus its size below 2^31, so the sum written at 803 cannot wrap.
    if (section.size() > 0x7FFFFFFFu - s.address) throw std::runtime_error("the resources are too large");
    // For example, a section of 0x1234 bytes with a file alignment of 0x200 takes 0x1400 raw
    // bytes, and the gap is zero-filled by the resize.
    const uint32_t rawSize = AlignUp(uint32_t(section.size()), fileAlignment);
    Bytes out(image.begin(), image.begin() + s.rawAt);
    out.insert(out.end(), section.begin(), section.end());
    out.resize(size_t(s.rawAt) + rawSize, 0);

    StoreLe32(&out[s.headerAt + peSectionVirtualSizeAt], uint32_t(section.size()));
    StoreLe32(&out[s.headerAt + peSectionRawSizeAt], rawSize);
    // The image size becomes the section's end rounded up to the section alignment.
    StoreLe32(&out[l.optionalAt + peImageSizeAt], AlignUp(s.address + uint32_t(section.size()), sectionAlignment));
    if (s.flags & peSectionInitialisedData) {
        const uint32_t data = Get32(image, l.optionalAt + peInitialisedDataAt);
        // Adjusts the size of initialised data by the change in raw size: 0x3000 with an old
        // 0x1000 and a new 0x1400 becomes 0x3400.
        StoreLe32(&out[l.optionalAt + peInitialisedDataAt], data - s.rawSize + rawSize);
    }
    StoreLe32(&out[l.directoriesAt + peResourceDirectory * peDirectorySize + 4], uint32_t(section.size()));
    // Zeroing the checksum leaves SetPeChecksum to fill it in once the file is complete.
    StoreLe32(&out[l.optionalAt + peChecksumAt], 0);
    return out;
}

// Takes a CRC-32 of the bytes before the resource section, with every header field WithResources
// rewrites zeroed (and the certificate directory too), and then of the resources other than icons,
// group icons, version and manifest. Replacing those resources through WithResources therefore
// leaves the fingerprint unchanged.
uint32_t ProgramFingerprint(std::span<const uint8_t> image) {
    const PeImage l = ReadLayout(image);
    const auto section = ResourceSection(image, l);
    Bytes kept(image.begin(), image.begin() + (section ? section->rawAt : image.size()));
    // A field that does not fit wholly inside the kept bytes is left alone.
    auto clear = [&](uint64_t at, uint32_t count) {
        if (at + count <= kept.size()) std::fill_n(kept.begin() + at, count, 0);
    };
    clear(l.optionalAt + peChecksumAt, 4);
    clear(l.optionalAt + peImageSizeAt, 4);
    clear(l.optionalAt + peInitialisedDataAt, 4);
    if (l.directoryCount > peResourceDirectory) clear(l.directoriesAt + peResourceDirectory * peDirectorySize + 4, 4);
    if (l.directoryCount > peCertificateDirectory)
        clear(l.directoriesAt + peCertificateDirectory * peDirectorySize, peDirectorySize);
    if (section) {
        clear(section->headerAt + peSectionVirtualSizeAt, 4);
        clear(section->headerAt + peSectionRawSizeAt, 4);
    }
    uint32_t crc = Crc32Update(kept.data(), kept.size(), 0xFFFFFFFFu);
    std::vector<Resource> resources = ReadResources(image);
    std::erase_if(resources, [](const Resource& r) {
        return r.type.text.empty() && (r.type.id == resourceIcon || r.type.id == resourceGroupIcon ||
                                       r.type.id == resourceVersion || r.type.id == resourceManifest);
    });
    auto order = [](const Resource& r) { return std::tie(r.type.text, r.type.id, r.name.text, r.name.id, r.language); };
    // Sorting makes the result independent of the tree's own order, which folds case and puts
    // names first.
    std::sort(resources.begin(), resources.end(), [&](const Resource& a, const Resource& b) { return order(a) < order(b); });
    for (const Resource& r : resources) {
        Bytes record;
        // Each key is written as its id, then its text units, then two zero bytes that mark where
        // the key ends.
        for (const ResourceKey* key : {&r.type, &r.name}) {
            record.push_back(uint8_t(key->id)), record.push_back(uint8_t(key->id >> 8));
            for (char16_t c : key->text) record.push_back(uint8_t(c)), record.push_back(uint8_t(c >> 8));
            record.push_back(0), record.push_back(0);
        }
        // The 10 trailing bytes hold the language (2), the code page (4) and the data size (4).
        record.resize(record.size() + 10);
        StoreLe16(&record[record.size() - 10], r.language);
        StoreLe32(&record[record.size() - 8], r.codePage);
        StoreLe32(&record[record.size() - 4], uint32_t(r.data.size()));
        crc = Crc32Update(record.data(), record.size(), crc);
        crc = Crc32Update(r.data.data(), r.data.size(), crc);
    }
    return ~crc;
}

// Sums 16-bit little-endian words aligned to the file offset. At an odd offset, the first byte is
// the high half of a word begun by the previous call. For example, Add(0, {1,2,3}) followed by
// Add(3, {4}) adds 0x0201 + 0x03 and then 0x0400.
void PeChecksumSum::Add(uint64_t offset, std::span<const uint8_t> bytes) {
    size_t i = 0;
    uint64_t sum = 0;
    if ((offset & 1) && i < bytes.size()) sum += uint64_t(bytes[i++]) << 8;
    for (; i + 1 < bytes.size(); i += 2) sum += uint64_t(bytes[i]) | uint64_t(bytes[i + 1]) << 8;
    if (i < bytes.size()) sum += bytes[i];
    sum_ += sum;
}

// Carries are folded back repeatedly: 0x12345 becomes 0x2345 + 0x1 = 0x2346. The file size is then
// added to the folded sum.
uint32_t PeChecksumSum::Checksum(uint64_t fileSize) const {
    // The words' sum with every carry added back in (a ones' complement sum).
    uint64_t sum = sum_;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum) + uint32_t(fileSize);
}

uint64_t PeChecksumOffset(std::span<const uint8_t> image) { return ReadLayout(image).optionalAt + peChecksumAt; }

// Skips the four checksum bytes, so the stored value does not affect the result. Resuming at skip
// + 4 keeps the word pairing right.
uint32_t PeChecksum(std::span<const uint8_t> file) {
    const uint64_t skip = PeChecksumOffset(file);
    PeChecksumSum sum;
    sum.Add(0, file.first(size_t(skip)));
    if (skip + 4 < file.size()) sum.Add(skip + 4, file.subspan(size_t(skip + 4)));
    return sum.Checksum(file.size());
}

// The file is read for its layout, summed, and then the sum is written into its own checksum
// field.
void SetPeChecksum(std::span<uint8_t> file) {
    const uint32_t sum = PeChecksum(file);
    StoreLe32(&file[ReadLayout(file).optionalAt + peChecksumAt], sum);
}

}  // namespace pack
