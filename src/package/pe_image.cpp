/*
 * Checks that a byte range holds the headers of a PE executable and reads its sections and data
 * directories. ReadPeImage must succeed first: it bounds-checks the DOS header, PE signature, COFF
 * header, optional header, directories and section table, and records their offsets in a PeImage.
 * The other functions read through those offsets without rechecking, and PeImageEnd adds up the
 * sections' raw sizes to find where the image's file data ends.
 */
#include "package/pe_image.h"

#include "codecs/little_endian.h"

const char* PeFaultText(PeFault fault) {
    switch (fault) {
        case PeFault::none: return "";
        case PeFault::noDosHeader: return "it does not start with a DOS header (\"MZ\")";
        case PeFault::noPeSignature: return "its DOS header points to no PE signature";
        case PeFault::headersCut: return "its COFF or optional header runs past the end of the file";
        case PeFault::unknownOptionalHeader: return "its optional header is neither PE32 nor PE32+";
        case PeFault::directoriesCut: return "its data directories do not fit its optional header";
        case PeFault::sectionTableCut: return "its section table runs past the end of the file";
        case PeFault::noSections: return "it has no sections";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

PeFault ReadPeImage(const uint8_t* bytes, uint64_t length, PeImage* image) {
    *image = PeImage{};
    const LeBytes b{bytes, length};
    // The DOS header must be present before the signature offset stored in it is read.
    if (!b.Has(0, peDosHeaderSize) || bytes[0] != peDosMagic[0] || bytes[1] != peDosMagic[1]) return PeFault::noDosHeader;
    const uint32_t signatureAt = b.U32(peSignatureOffsetAt);
    if (!b.Has(signatureAt, peSignatureSize) || b.U32(signatureAt) != peSignature) return PeFault::noPeSignature;
    const uint64_t coffAt = uint64_t(signatureAt) + peSignatureSize;
    if (!b.Has(coffAt, peCoffHeaderSize)) return PeFault::headersCut;
    const uint32_t sectionCount = b.U16(coffAt + peSectionCountAt);
    const uint16_t optionalSize = b.U16(coffAt + peOptionalSizeAt);
    const uint64_t optionalAt = coffAt + peCoffHeaderSize;
    // At least two bytes are needed to read the optional header's magic.
    if (!b.Has(optionalAt, optionalSize) || optionalSize < 2) return PeFault::headersCut;
    const uint16_t magic = b.U16(optionalAt);
    if (magic != pe32Magic && magic != pe32PlusMagic) return PeFault::unknownOptionalHeader;
    const uint32_t directoriesAt = magic == pe32PlusMagic ? pe32PlusDirectoriesAt : pe32DirectoriesAt;
    if (optionalSize < directoriesAt) return PeFault::directoriesCut;
    // The directory count is the u32 field just before the directories.
    const uint32_t directoryCount = b.U32(optionalAt + directoriesAt - 4);
    // Dividing the space left, instead of multiplying the count, keeps a huge count from
    // overflowing.
    if (directoryCount > (optionalSize - directoriesAt) / peDirectorySize) return PeFault::directoriesCut;
    const uint64_t sectionsAt = optionalAt + optionalSize;
    if (sectionCount == 0) return PeFault::noSections;
    if (!b.Has(sectionsAt, uint64_t(sectionCount) * peSectionHeaderSize)) return PeFault::sectionTableCut;
    // Everything named lies inside `length`, so the offsets fit 32 bits
    // whenever the bytes do; a larger input is not an image's headers.
    if (sectionsAt + uint64_t(sectionCount) * peSectionHeaderSize > 0xFFFFFFFFu) return PeFault::sectionTableCut;
    image->bytes = bytes;
    image->length = length;
    image->coffAt = uint32_t(coffAt);
    image->optionalAt = uint32_t(optionalAt);
    image->optionalSize = optionalSize;
    image->pe32Plus = magic == pe32PlusMagic;
    image->directoriesAt = uint32_t(optionalAt) + directoriesAt;
    image->directoryCount = directoryCount;
    image->sectionsAt = uint32_t(sectionsAt);
    image->sectionCount = sectionCount;
    return PeFault::none;
}

PeSection PeSectionAt(const PeImage& image, uint32_t index) {
    // No bounds check: the index must be below sectionCount, for which ReadPeImage proved the
    // table lies inside the bytes.
    const uint8_t* h = image.bytes + image.sectionsAt + index * peSectionHeaderSize;
    return {image.sectionsAt + index * peSectionHeaderSize, LoadLe32(h + peSectionVirtualSizeAt),
            LoadLe32(h + peSectionAddressAt),                LoadLe32(h + peSectionRawSizeAt),
            LoadLe32(h + peSectionRawAt),                    LoadLe32(h + peSectionFlagsAt)};
}

PeDirectory PeDirectoryAt(const PeImage& image, uint32_t index) {
    // An index past the count reads as an empty directory, as an absent one does.
    if (index >= image.directoryCount) return {0, 0};
    const uint8_t* d = image.bytes + image.directoriesAt + index * peDirectorySize;
    return {LoadLe32(d), LoadLe32(d + 4)};
}

bool PeSectionOf(const PeImage& image, uint32_t address, PeSection* section) {
    for (uint32_t i = 0; i < image.sectionCount; ++i) {
        const PeSection s = PeSectionAt(image, i);
        // The larger of the two sizes counts, so an address in either the file part or the
        // zero-filled part matches.
        const uint32_t size = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
        // Comparing the difference avoids address + size wrapping; on overlapping sections the
        // first in table order wins.
        if (address >= s.address && address - s.address < size) {
            *section = s;
            return true;
        }
    }
    return false;
}

bool PeFileOffsetOf(const PeImage& image, uint32_t address, uint64_t* offset) {
    PeSection s;
    if (!PeSectionOf(image, address, &s)) return false;
    // Example: a section at address 0x1000 with raw data at 0x400 maps address 0x1234 to offset
    // 0x634.
    const uint64_t at = uint64_t(s.rawAt) + (address - s.address);
    // An address past the end of the bytes, such as one in a section's zero-filled part beyond the
    // file, has no offset.
    if (at >= image.length) return false;
    *offset = at;
    return true;
}

bool PeImageEnd(const PeImage& image, uint32_t* imageEnd) {
    // The end is the first section's raw data start plus all raw sizes, summed in 64 bits.
    // Example: raw data at 0x400 and sizes 0x200 and 0x600 give 0xC00.
    uint64_t end = PeSectionAt(image, 0).rawAt;
    for (uint32_t i = 0; i < image.sectionCount; ++i) end += PeSectionAt(image, i).rawSize;
    if (end > 0xFFFFFFFFu) return false;
    *imageEnd = uint32_t(end);
    return true;
}

bool PeImageEndOfBytes(const uint8_t* bytes, uint64_t length, uint32_t* imageEnd) {
    PeImage image;
    return ReadPeImage(bytes, length, &image) == PeFault::none && PeImageEnd(image, imageEnd);
}
