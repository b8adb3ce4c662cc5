// Writes cabinet files: one folder holding every file, its data blocks made
// by one of the folder compressors of folder_encoder.h, each block with its
// checksum. Errors (too many files, a folder past the format's limits, a bad
// compression choice) throw std::runtime_error with a message for the user.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "pack/folder_encoder.h"

struct CabinetFile {
    std::string name;           // bytes as stored; '\\' separates folders
    std::vector<uint8_t> data;
    uint16_t date = 0x21;       // DOS date (1980-01-01)
    uint16_t time = 0;          // DOS time
    uint16_t attributes = 0x20; // read-only 1, hidden 2, system 4, archive 0x20; 0x80: name is UTF-8
};

enum CompressionMethod { CompressNone, CompressMszip, CompressLzx, CompressQuantum };

struct CompressionChoice {
    CompressionMethod method = CompressMszip;
    int windowExponent = 0;  // LZX 15..21, Quantum 10..21; 0 for a default
    bool maxLevel = false;   // LZX only: the slower, smaller level (":max")
};

// Parses "none", "mszip", "lzx", "lzx:N", "lzx:max", "lzx:N:max", "quantum",
// "quantum:N"; throws on anything else. The defaults are LZX 21 and
// Quantum 21.
CompressionChoice ParseCompressionChoice(const std::string& text);
std::string DescribeCompression(uint16_t typeCompress);
uint16_t TypeCompressOf(const CompressionChoice& choice);

// Reports how many bytes of the folder are compressed so far (from the
// calling thread, now and then).
using EncodeProgress = std::function<void(uint64_t bytesDone)>;

// The blocks of a folder's whole uncompressed stream, by the chosen method.
// Only MSZIP reports progress as it goes; the others once at the end.
std::vector<EncodedBlock> EncodeFolder(const CompressionChoice& choice, std::span<const uint8_t> folder,
                                       const EncodeProgress& progress = nullptr);
// EncodeFolderMszip with progress reports.
std::vector<EncodedBlock> EncodeFolderMszipReporting(std::span<const uint8_t> folder, const EncodeProgress& progress);

// The checksum of a CFDATA block: over its compressed bytes, then over the
// four bytes of cbData and cbUncomp.
uint32_t CabinetBlockChecksum(std::span<const uint8_t> data, uint16_t uncompressedSize);

// A whole cabinet of `files` in one folder with the given compression word
// and the blocks of the files' data laid end to end (the blocks must decode
// to exactly that stream).
std::vector<uint8_t> WriteCabinet(const std::vector<CabinetFile>& files, uint16_t typeCompress,
                                  const std::vector<EncodedBlock>& blocks);

// A cabinet's beginning as it lies before the data blocks: the header, the
// folder entries and the file table. For a cabinet written in parts.
struct CabinetHeadFile {
    const std::string* name;
    uint32_t size = 0;
    uint32_t folderOffset = 0;  // where the file starts in its folder's stream
    uint16_t folder = 0;
    uint16_t date = 0x21, time = 0, attributes = 0x20;
};
struct CabinetHeadFolder {
    uint32_t dataOffset = 0;  // of the folder's first block in the cabinet
    uint16_t blockCount = 0;
    uint16_t typeCompress = 0;
};
// The size CabinetHead will have, from the folder count and the names.
uint32_t CabinetHeadSize(size_t folderCount, uint64_t nameBytes, size_t fileCount);
std::vector<uint8_t> CabinetHead(const std::vector<CabinetHeadFile>& files, const std::vector<CabinetHeadFolder>& folders,
                                 uint32_t cabinetSize);
// The 8-byte header of a data block (checksum and sizes).
void CabinetBlockHeader(const EncodedBlock& block, uint8_t* header);

// EncodeFolder and WriteCabinet in one step.
std::vector<uint8_t> BuildCabinet(const std::vector<CabinetFile>& files, const CompressionChoice& choice,
                                  const EncodeProgress& progress = nullptr);

// DOS date and time of a Unix time, in local time; times before 1980 give
// 1980-01-01 00:00.
void DosDateTimeOf(int64_t unixTime, uint16_t* date, uint16_t* time);
