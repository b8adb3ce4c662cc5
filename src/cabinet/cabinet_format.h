// Facts of the cabinet file format, for the reader, the writer and the
// tool's summaries alike: field offsets, flags, limits, the block checksum,
// and a view of a cabinet's header (with its reserve sizes and the previous
// and next cabinet names) and folder entries read from bytes in memory.
//
// Portable: built for the host and for the Win32 stub. No allocation.
#pragma once

#include <cstddef>
#include <cstdint>

// CFHEADER: 36 bytes, then (with CabinetFlagReserve) u16 header reserve
// size, u8 folder and u8 data reserve sizes and the header reserve, then
// (with CabinetFlagPrevious) the previous cabinet and disk names, then (with
// CabinetFlagNext) the next ones, each zero-terminated; the folders follow.
constexpr uint32_t cabinetSignature = 0x4643534D;  // "MSCF"
constexpr uint16_t cabinetVersion = 0x0103;
constexpr uint32_t cabinetHeaderSize = 36;
enum CabinetHeaderField : uint32_t {
    CabinetFieldSignature = 0,
    CabinetFieldSize = 8,
    CabinetFieldFilesOffset = 16,
    CabinetFieldVersion = 24,
    CabinetFieldFolderCount = 26,
    CabinetFieldFileCount = 28,
    CabinetFieldFlags = 30,
    CabinetFieldSetId = 32,
    CabinetFieldIndex = 34,
};
constexpr uint16_t CabinetFlagPrevious = 0x0001;
constexpr uint16_t CabinetFlagNext = 0x0002;
constexpr uint16_t CabinetFlagReserve = 0x0004;

// CFFOLDER: u32 offset of the first data block, u16 block count, u16
// typeCompress, then the folder reserve.
constexpr uint32_t cabinetFolderEntrySize = 8;
constexpr uint32_t CabinetFolderFieldBlockCount = 4;
constexpr uint32_t CabinetFolderFieldTypeCompress = 6;
// typeCompress: bits 0-3 the method, bits 8-12 the window exponent.
constexpr uint16_t CompressionMethodMask = 0x000F;
enum CompressionMethodNumber : uint16_t { MethodStored = 0, MethodMszip = 1, MethodQuantum = 2, MethodLzx = 3 };
constexpr int CompressionWindow(uint16_t typeCompress) { return (typeCompress >> 8) & 0x1F; }

// CFFILE: u32 size, u32 offset in the folder, u16 folder, u16 date, u16
// time, u16 attributes, then the zero-terminated name.
constexpr uint32_t cabinetFileEntrySize = 16;
constexpr uint16_t FolderContinuedFromPrevious = 0xFFFD;
constexpr uint16_t FolderContinuedToNext = 0xFFFE;
constexpr uint16_t FolderContinuedBoth = 0xFFFF;
constexpr uint16_t FileAttributeRunAfterExtract = 0x40;
constexpr uint16_t FileAttributeNameIsUtf = 0x80;

// CFDATA: u32 checksum (0: none), u16 compressed size, u16 uncompressed
// size, the data reserve, then the data.
constexpr uint32_t cabinetBlockHeaderSize = 8;
constexpr uint32_t CabinetBlockFieldSize = 4;
constexpr uint32_t CabinetBlockFieldUncompressed = 6;
constexpr uint32_t cabinetBlockMaxUncompressed = 32768;

// What one cabinet can hold. A folder counts its blocks in a u16, so it
// holds at most 65535 blocks of 32768 bytes; a file lies whole in one folder
// (unless it continues into another cabinet). The file count is a u16, and
// folder indexes from FolderContinuedFromPrevious on mean continuation. The
// readers seek with signed 32-bit offsets, so a cabinet file stays below 2 GB.
constexpr uint32_t cabinetMaxFolderBlocks = 0xFFFF;
constexpr uint64_t cabinetMaxFolderBytes = uint64_t(cabinetMaxFolderBlocks) * cabinetBlockMaxUncompressed;
constexpr uint32_t cabinetMaxFiles = 0xFFFF;
constexpr uint32_t cabinetMaxFolders = FolderContinuedFromPrevious;
constexpr uint32_t cabinetMaxSize = 0x7FFFFFFF;

// The block checksum: little-endian u32 groups XORed together into `seed`,
// the 1 to 3 bytes left over forming one more word, first byte highest. A
// block's checksum runs over its data, then over its header from the size
// fields on (sizes and data reserve).
uint32_t CabinetChecksum(const uint8_t* bytes, uint32_t length, uint32_t seed);

// A cabinet's header as it lies in memory. Names point into the bytes
// (zero-terminated there), or are null when the flag is not set.
struct CabinetHeaderView {
    uint32_t cabinetSize;
    uint32_t filesOffset;
    uint16_t version;
    uint16_t folderCount;
    uint16_t fileCount;
    uint16_t flags;
    uint16_t setId;
    uint16_t cabinetIndex;
    uint16_t headerReserveSize;
    uint8_t folderReserveSize;
    uint8_t dataReserveSize;
    const char* previousCabinet;
    const char* previousDisk;
    const char* nextCabinet;
    const char* nextDisk;
    uint32_t foldersOffset;   // where the first folder entry starts
};

// False when the bytes do not hold a whole header of this format: no
// signature, or the reserve or a name runs past `length`.
bool ReadCabinetHeader(const uint8_t* bytes, size_t length, CabinetHeaderView* view);

struct CabinetFolderView {
    uint32_t dataOffset;
    uint16_t blockCount;
    uint16_t typeCompress;
};

// Folder entry `index` (below view.folderCount); false when it runs past `length`.
bool ReadCabinetFolder(const uint8_t* bytes, size_t length, const CabinetHeaderView& view, uint16_t index,
                       CabinetFolderView* folder);
