/*
 * Builds cabinet archives in memory. A compression spec string is parsed into a CompressionChoice,
 * which turns into the folder's typeCompress word and picks the encoder that cuts the files'
 * concatenated bytes into data blocks. WriteCabinet checks the format's limits and puts every file
 * into one folder. It works out the head's size before writing anything, because the folder entry
 * inside the head points just past the head. It then emits the head and each block behind its
 * 8-byte header. BuildCabinet chains concatenation, EncodeFolder and WriteCabinet, while
 * CabinetHead, CabinetHeadSize and CabinetBlockHeader also serve callers that write a cabinet in
 * parts.
 */
#include "pack/cabinet_writer.h"

#include "cabinet/cabinet_format.h"
#include "codecs/little_endian.h"

#include <ctime>
#include <stdexcept>

namespace {

// Appends by growing the vector and then storing little-endian into its last bytes.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.resize(out.size() + 2);
    StoreLe16(out.data() + out.size() - 2, v);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    out.resize(out.size() + 4);
    StoreLe32(out.data() + out.size() - 4, v);
}

// Reads the one or two digits after the colon. No colon gives the fallback. "lzx:16" gives 16,
// while "lzx:", "lzx:9" or "lzx:016" throw; the length check keeps std::stoi from ever seeing a
// number that could overflow.
int ParseExponent(const std::string& text, size_t colon, int low, int high, int fallback) {
    if (colon == std::string::npos) return fallback;
    const std::string digits = text.substr(colon + 1);
    int value = 0;
    if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (value = std::stoi(digits)) < low || value > high)
        throw std::runtime_error("window exponent of '" + text + "' must be " + std::to_string(low) + " to " +
                                 std::to_string(high));
    return value;
}

}  // namespace

CompressionChoice ParseCompressionChoice(const std::string& text) {
    const size_t colon = text.find(':');
    const std::string method = text.substr(0, colon);
    // A colon after these methods, as in "none:5", falls through to the final throw.
    if (method == "none" && colon == std::string::npos) return {CompressNone, 0};
    if (method == "mszip" && colon == std::string::npos) return {CompressMszip, 0};
    if (method == "lzx") {
        constexpr const char* MaxSuffix = ":max";
        // The ":max" suffix counts only as the last colon-separated part. "lzx:max" leaves "lzx"
        // with no colon, so it gets the default 21 with the max level, and "lzx:17:max" leaves
        // "lzx:17", so it gets 17. "lzx:max:17" ends in ":17" and so throws when "max:17" is read
        // as digits.
        const size_t suffix = text.size() >= 4 ? text.size() - 4 : 0;
        if (text.compare(suffix, std::string::npos, MaxSuffix) == 0 && suffix == text.rfind(':')) {
            const std::string rest = text.substr(0, suffix);
            return {CompressLzx, ParseExponent(rest, rest.find(':'), 15, 21, 21), true};
        }
        return {CompressLzx, ParseExponent(text, colon, 15, 21, 21)};
    }
    if (method == "quantum") return {CompressQuantum, ParseExponent(text, colon, 10, 21, 21)};
    throw std::runtime_error("unknown compression '" + text + "' (none, mszip, lzx[:15-21][:max], quantum[:10-21])");
}

uint16_t TypeCompressOf(const CompressionChoice& choice) {
    switch (choice.method) {
        case CompressNone: return TypeCompressNone;
        case CompressMszip: return TypeCompressMszip;
        // An exponent of 0 stands for the default window of 21.
        case CompressLzx: return TypeCompressLzx(choice.windowExponent ? choice.windowExponent : 21);
        case CompressQuantum: return TypeCompressQuantum(choice.windowExponent ? choice.windowExponent : 21);
    }
    throw std::runtime_error("unknown compression method");
}

std::string DescribeCompression(uint16_t typeCompress) {
    // The word keeps the method in its low four bits and the window exponent in bits 8 to 12. For
    // example, 0x1503 reads as "lzx:21".
    const int exponent = (typeCompress >> 8) & 0x1F;
    switch (typeCompress & 0x0F) {
        case 0: return "none";
        case 1: return "mszip";
        case 2: return "quantum:" + std::to_string(exponent);
        case 3: return "lzx:" + std::to_string(exponent);
    }
    return "unknown (" + std::to_string(typeCompress) + ")";
}

std::vector<EncodedBlock> EncodeFolder(const CompressionChoice& choice, std::span<const uint8_t> folder,
                                       const EncodeProgress& progress) {
    // Taken from the typeCompress word so that a zero exponent has already become 21. For none and
    // MSZIP it is 0 and goes unused.
    const int exponent = TypeCompressOf(choice) >> 8;
    std::vector<EncodedBlock> blocks;
    switch (choice.method) {
        case CompressNone: blocks = EncodeFolderStored(folder); break;
        // MSZIP reports its progress itself and returns at once, so the single end-of-folder
        // report below is skipped.
        case CompressMszip: return EncodeFolderMszipReporting(folder, progress);
        case CompressLzx:
            blocks = EncodeFolderLzx(folder, exponent, choice.maxLevel ? LzxLevelMax : LzxLevelDefault);
            break;
        case CompressQuantum: blocks = EncodeFolderQuantum(folder, exponent); break;
    }
    if (progress) progress(folder.size());
    return blocks;
}

// The sum runs first over the compressed bytes from 0, then continues over cbData and cbUncomp as
// four little-endian bytes.
uint32_t CabinetBlockChecksum(std::span<const uint8_t> data, uint16_t uncompressedSize) {
    const uint8_t sizes[4] = {uint8_t(data.size()), uint8_t(data.size() >> 8), uint8_t(uncompressedSize),
                              uint8_t(uncompressedSize >> 8)};
    return CabinetChecksum(sizes, 4, CabinetChecksum(data.data(), uint32_t(data.size()), 0));
}

// Each file entry gets one byte more for its name's terminating NUL, which nameBytes does not
// count.
uint32_t CabinetHeadSize(size_t folderCount, uint64_t nameBytes, size_t fileCount) {
    return uint32_t(cabinetHeaderSize + cabinetFolderEntrySize * folderCount + nameBytes +
                    (cabinetFileEntrySize + 1) * fileCount);
}

std::vector<uint8_t> CabinetHead(const std::vector<CabinetHeadFile>& files, const std::vector<CabinetHeadFolder>& folders,
                                 uint32_t cabinetSize) {
    // Limits are checked before any byte is written, so a throw leaves no partial head behind.
    if (files.size() > cabinetMaxFiles)
        throw std::runtime_error("a cabinet holds at most " + std::to_string(cabinetMaxFiles) + " files");
    if (folders.size() > cabinetMaxFolders)
        throw std::runtime_error("a cabinet holds at most " + std::to_string(cabinetMaxFolders) + " folders");
    std::vector<uint8_t> out;
    const uint32_t foldersAt = cabinetHeaderSize;
    Put32(out, cabinetSignature);
    // The zeros at this point, after cabinetSize and after coffFiles, are the header's reserved
    // fields.
    Put32(out, 0);
    Put32(out, cabinetSize);
    Put32(out, 0);
    // The file table begins right after the folder entries, which follow the fixed header.
    Put32(out, uint32_t(foldersAt + cabinetFolderEntrySize * folders.size()));  // coffFiles
    Put32(out, 0);
    Put16(out, cabinetVersion);
    Put16(out, uint16_t(folders.size()));
    Put16(out, uint16_t(files.size()));
    Put16(out, 0);  // flags: no reserve, no previous or next cabinet
    Put16(out, 0);  // setID
    Put16(out, 0);  // iCabinet
    for (const auto& folder : folders) {
        Put32(out, folder.dataOffset);
        Put16(out, folder.blockCount);
        Put16(out, folder.typeCompress);
    }
    for (const auto& f : files) {
        const std::string& name = *f.name;
        // A NUL inside a name would end it early in the stored table, where each name is
        // NUL-terminated.
        if (name.empty() || name.find('\0') != std::string::npos)
            throw std::runtime_error("a cabinet file name must be non-empty and hold no NUL byte");
        // Readers keep names in 256-byte buffers.
        if (name.size() > 255)
            throw std::runtime_error("the name " + name + " is longer than the 255 bytes a cabinet allows");
        Put32(out, f.size);
        Put32(out, f.folderOffset);
        Put16(out, f.folder);
        Put16(out, f.date);
        Put16(out, f.time);
        Put16(out, f.attributes);
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
    }
    return out;
}

void CabinetBlockHeader(const EncodedBlock& block, uint8_t* header) {
    StoreLe32(header, CabinetBlockChecksum(block.data, block.uncompressedSize));
    StoreLe16(header + CabinetBlockFieldSize, uint16_t(block.data.size()));
    StoreLe16(header + CabinetBlockFieldUncompressed, block.uncompressedSize);
}

std::vector<uint8_t> WriteCabinet(const std::vector<CabinetFile>& files, uint16_t typeCompress,
                                  const std::vector<EncodedBlock>& blocks) {
    if (files.size() > cabinetMaxFiles)
        throw std::runtime_error("a cabinet holds at most " + std::to_string(cabinetMaxFiles) + " files");
    if (blocks.size() > cabinetMaxFolderBlocks)
        throw std::runtime_error("a cabinet folder holds at most " + std::to_string(cabinetMaxFolderBlocks) +
                                 " data blocks");
    // The folder's uncompressed stream is the files' data back to back, and it must stay within
    // the format's size.
    uint64_t folderSize = 0;
    for (const auto& f : files) folderSize += f.data.size();
    if (folderSize > cabinetMaxFolderBytes) throw std::runtime_error("the files of one cabinet exceed 2 GB");
    uint64_t blockTotal = 0, blockBytes = 0;
    for (const auto& b : blocks) {
        // cbData is 16 bits, and each block must decode to between 1 and
        // cabinetBlockMaxUncompressed bytes.
        if (b.data.size() > 0xFFFF || b.uncompressedSize == 0 || b.uncompressedSize > cabinetBlockMaxUncompressed)
            throw std::runtime_error("internal error: a data block out of bounds");
        blockTotal += b.uncompressedSize;
        blockBytes += cabinetBlockHeaderSize + b.data.size();
    }
    // The blocks together must decode to exactly the files' bytes, or the offsets below would
    // point outside the stream.
    if (blockTotal != folderSize) throw std::runtime_error("internal error: the blocks do not hold the files' data");

    std::vector<CabinetHeadFile> entries;
    uint64_t nameBytes = 0;
    // Files sit in folder 0 in the given order, so files of 10 and 20 bytes start at offsets 0 and
    // 10.
    uint32_t offset = 0;
    for (const auto& f : files) {
        entries.push_back({&f.name, uint32_t(f.data.size()), offset, 0, f.date, f.time, f.attributes});
        offset += uint32_t(f.data.size());
        nameBytes += f.name.size();
    }
    // Only a cabinet with no files and no blocks gets no folder. Files that are all empty still
    // get a folder with zero blocks.
    const bool hasFolder = !(files.empty() && blocks.empty());
    const uint32_t headSize = CabinetHeadSize(hasFolder ? 1 : 0, nameBytes, files.size());
    // Added in 64 bits, so the limit is tested before the total is narrowed to the 32-bit
    // cbCabinet.
    if (headSize + blockBytes > cabinetMaxSize) throw std::runtime_error("the cabinet would reach 2 GB");
    std::vector<CabinetHeadFolder> folders;
    // The first block follows the head directly, so the head's size is the folder's data offset.
    if (hasFolder) folders.push_back({headSize, uint16_t(blocks.size()), typeCompress});
    std::vector<uint8_t> out = CabinetHead(entries, folders, uint32_t(headSize + blockBytes));
    out.reserve(size_t(headSize + blockBytes));
    for (const auto& b : blocks) {
        uint8_t header[cabinetBlockHeaderSize];
        CabinetBlockHeader(b, header);
        out.insert(out.end(), header, header + cabinetBlockHeaderSize);
        out.insert(out.end(), b.data.begin(), b.data.end());
    }
    return out;
}

std::vector<uint8_t> BuildCabinet(const std::vector<CabinetFile>& files, const CompressionChoice& choice,
                                  const EncodeProgress& progress) {
    std::vector<uint8_t> folder;
    size_t total = 0;
    for (const auto& f : files) total += f.data.size();
    folder.reserve(total);
    for (const auto& f : files) folder.insert(folder.end(), f.data.begin(), f.data.end());
    return WriteCabinet(files, TypeCompressOf(choice), EncodeFolder(choice, folder, progress));
}

void DosDateTimeOf(int64_t unixTime, uint16_t* date, uint16_t* time) {
    // An unconverted time or one before 1980 (tm_year below 80) becomes 0x21, that is day 1, month
    // 1, year 0 of the DOS epoch, at 00:00.
    std::time_t t = std::time_t(unixTime);
    std::tm local{};
#ifdef _WIN32
    const bool converted = localtime_s(&local, &t) == 0;
#else
    const bool converted = localtime_r(&t, &local) != nullptr;
#endif
    if (!converted || local.tm_year < 80) {
        *date = 0x21;
        *time = 0;
        return;
    }
    int year = local.tm_year - 80;
    // The date holds 7 bits of years from 1980, so later years are capped at 127.
    if (year > 127) year = 127;
    *date = uint16_t((year << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    *time = uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
}
