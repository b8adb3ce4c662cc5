// The headers of a PE image (a Windows program or library), read once into
// a checked view: where the COFF and optional headers, the data directories
// and the section table lie, and the facts of their fields. The stub reads
// its own file's end with it; the tool reads the certificate table, the
// export directory of an extension library and the resource section with it.
//
// ReadPeImage checks that every header it names lies inside the bytes it is
// given, so the accessors below read without further checks. Offsets are
// file offsets; "address" is a relative virtual address (RVA).
//
// Portable: built for the host and for the Win32 stub. No allocation.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Facts of the format ------------------------------------------------------------
constexpr uint32_t peDosHeaderSize = 64;
constexpr char peDosMagic[2] = {'M', 'Z'};  // a DOS header's first two bytes
constexpr uint32_t peSignatureOffsetAt = 60;  // in the DOS header: where "PE\0\0" is
constexpr uint32_t peSignature = 0x00004550;  // "PE\0\0" read as a little-endian u32
constexpr uint32_t peSignatureSize = 4;
constexpr uint32_t peCoffHeaderSize = 20;
// In the COFF header.
constexpr uint32_t peSectionCountAt = 2, peOptionalSizeAt = 16;
// In the optional header.
constexpr uint16_t pe32Magic = 0x10B, pe32PlusMagic = 0x20B;
constexpr uint32_t peInitialisedDataAt = 8, peSectionAlignmentAt = 32, peFileAlignmentAt = 36, peImageSizeAt = 56,
                   peChecksumAt = 64;
// The directory count, then the directories: at 92/96 (PE32) or 108/112 (PE32+).
constexpr uint32_t pe32DirectoriesAt = 96, pe32PlusDirectoriesAt = 112;
constexpr uint32_t peDirectorySize = 8;
// Data directories by index.
constexpr uint32_t peExportDirectory = 0, peResourceDirectory = 2, peCertificateDirectory = 4;
// In the export directory: the count of names and the address of their table.
constexpr uint32_t peExportNameCountAt = 24, peExportNamesAt = 32;
// A section header.
constexpr uint32_t peSectionHeaderSize = 40;
constexpr uint32_t peSectionVirtualSizeAt = 8, peSectionAddressAt = 12, peSectionRawSizeAt = 16, peSectionRawAt = 20,
                   peSectionFlagsAt = 36;
constexpr uint32_t peSectionInitialisedData = 0x40;

// --- Reading ------------------------------------------------------------------------
enum class PeFault : uint8_t {
    none,
    noDosHeader,          // shorter than a DOS header, or no "MZ"
    noPeSignature,        // the signature lies outside the bytes, or is not "PE\0\0"
    headersCut,           // the COFF or the optional header runs past the bytes
    unknownOptionalHeader,// neither PE32 nor PE32+
    directoriesCut,       // the data directories do not fit the optional header
    sectionTableCut,      // the section table runs past the bytes
    noSections,
};

struct PeImage {
    const uint8_t* bytes;  // what was read: the headers at least
    uint64_t length;
    uint32_t coffAt;       // the COFF header, after the signature
    uint32_t optionalAt;   // the optional header
    uint16_t optionalSize;
    bool pe32Plus;
    uint32_t directoriesAt;
    uint32_t directoryCount;  // as the header says; all of them lie inside it
    uint32_t sectionsAt;      // the section table
    uint32_t sectionCount;    // at least 1
};

struct PeSection {
    uint32_t headerAt;  // the section's header in the table
    uint32_t virtualSize, address, rawSize, rawAt, flags;
};

// An entry of the data directories. For the certificate table `address` is
// a file offset, for every other one an RVA.
struct PeDirectory {
    uint32_t address, size;
};

// What a fault means, in a few words ("the section table runs past the end
// of the file"); "" for PeFault::none.
const char* PeFaultText(PeFault fault);

// Checks the headers of `bytes` and fills `image`; PeFault::none when every
// header and the whole section table lie inside. The bytes must stay alive as
// long as `image` is used.
PeFault ReadPeImage(const uint8_t* bytes, uint64_t length, PeImage* image);

// Section `index` (below image.sectionCount).
PeSection PeSectionAt(const PeImage& image, uint32_t index);
// Data directory `index`; {0, 0} when the header has fewer.
PeDirectory PeDirectoryAt(const PeImage& image, uint32_t index);
// The section whose virtual range holds `address`; false when none does.
bool PeSectionOf(const PeImage& image, uint32_t address, PeSection* section);
// The file offset of `address`, through the section that holds it; false
// when no section does, or the offset lies outside the bytes.
bool PeFileOffsetOf(const PeImage& image, uint32_t address, uint64_t* offset);
// Where the image ends in its file: the raw offset of the first section plus
// the raw sizes of all sections (the sections lie back to back). False when
// that does not fit 32 bits. A package starts there; the certificate table of
// a signed package lies after the package and does not move it.
bool PeImageEnd(const PeImage& image, uint32_t* imageEnd);
// The same straight from bytes: ReadPeImage, then PeImageEnd.
bool PeImageEndOfBytes(const uint8_t* bytes, uint64_t length, uint32_t* imageEnd);
