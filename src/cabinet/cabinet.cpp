// The cabinet reader engine: opening and checking cabinets, the file walk,
// folder selection, data blocks with their checksum, the choice and keeping
// of the decoder, and the move into the next cabinet of a chained set.
//
// Every step records a CabinetError and returns false on failure. Every
// structure comes from untrusted input: sizes are checked against the
// buffers before anything is copied or indexed.
#include "cabinet/cabinet.h"
#include "cabinet/cabinet_format.h"

#include <bit>
#include <cstring>

#include "codecs/codecs.h"
#include "codecs/little_endian.h"

namespace {

constexpr uint16_t FolderNone = 0xFFFF;

constexpr uint16_t NoCodec = 15;
constexpr uint32_t BlockMaxSize = cabinetBlockMaxUncompressed;
constexpr uint32_t StoredInputSize = 32768;
// Wider than any reserve size (a header reserve may be 0xFFFF bytes).
constexpr uint32_t SizeUnset = 0xFFFFFFFF;
constexpr uint16_t RunAfterExtract = FileAttributeRunAfterExtract;

constexpr uint32_t HeaderSize = cabinetHeaderSize;
constexpr uint32_t FileEntrySize = cabinetFileEntrySize;
constexpr uint32_t NameBufferSize = 257;  // 255 characters, the 256th byte read, a terminator
constexpr uint32_t NameReadSize = 256;

// CFHEADER fields.
uint32_t HeaderSignature(const uint8_t* h) { return LoadLe32(h + CabinetFieldSignature); }
uint32_t HeaderCabinetSize(const uint8_t* h) { return LoadLe32(h + CabinetFieldSize); }
uint32_t HeaderFilesOffset(const uint8_t* h) { return LoadLe32(h + CabinetFieldFilesOffset); }
uint16_t HeaderVersion(const uint8_t* h) { return LoadLe16(h + CabinetFieldVersion); }
uint16_t HeaderFolderCount(const uint8_t* h) { return LoadLe16(h + CabinetFieldFolderCount); }
uint16_t HeaderFileCount(const uint8_t* h) { return LoadLe16(h + CabinetFieldFileCount); }
uint16_t HeaderFlags(const uint8_t* h) { return LoadLe16(h + CabinetFieldFlags); }
uint16_t HeaderSetId(const uint8_t* h) { return LoadLe16(h + CabinetFieldSetId); }
uint16_t HeaderCabinetIndex(const uint8_t* h) { return LoadLe16(h + CabinetFieldIndex); }

// CFFILE fields.
uint32_t FileSize(const uint8_t* f) { return LoadLe32(f + 0); }
uint32_t FileFolderOffset(const uint8_t* f) { return LoadLe32(f + 4); }
uint16_t FileFolder(const uint8_t* f) { return LoadLe16(f + 8); }
uint16_t FileDate(const uint8_t* f) { return LoadLe16(f + 10); }
uint16_t FileTime(const uint8_t* f) { return LoadLe16(f + 12); }
uint16_t FileAttributes(const uint8_t* f) { return LoadLe16(f + 14); }

}  // namespace

struct CabinetReader {
    CabinetErrorRecord* errors;
    CabinetIoCallbacks io;
    int32_t decoderOption;
    CabinetNotify notify;
    CabinetDecrypt decrypt;
    void* userContext;

    uint32_t folderTableStart;
    // Positions in the folder's uncompressed stream are kept 64 bits wide so
    // that a folder reaching 4 GB cannot wrap them.
    uint64_t blockStart;
    CodecHandle codec;
    uint8_t* inputBuffer;
    uint8_t* outputBuffer;
    uint8_t* folderEntry;
    uint8_t* blockHeader;
    uint8_t* headerReserve;
    // The decoded bytes of the current block: outputBuffer, inputBuffer for
    // a stored block, or LZX's window for a frame without the E8 step (no
    // copy is needed for those two).
    const uint8_t* blockData;
    uint32_t blockDataSize;    // compressed size, both parts of a cut block counted
    uint32_t blockUncompSize;  // cbUncomp of the current block (0 before the first)
    uint8_t header[HeaderSize];
    uint8_t fileEntry[FileEntrySize];
    CabinetHandle dataStream;
    CabinetHandle tableStream;
    CabinetHandle outputHandle;
    uint16_t currentFolder;
    uint32_t blockMaxSize;
    uint32_t inputBufferSize;
    bool continuing;
    uint32_t headerReserveSize;
    uint32_t folderEntrySize;
    uint32_t blockHeaderSize;
    uint16_t filesRemaining;
    uint16_t skippedSpanning;
    uint16_t blocksRemaining;
    uint16_t compressionType;
    char fileName[NameBufferSize];
    char previousCabinet[NameBufferSize];
    char previousDisk[NameBufferSize];
    char nextCabinet[NameBufferSize];
    char nextDisk[NameBufferSize];
    char cabinetPath[NameBufferSize];
    char fullPath[NameBufferSize];
    CabinetNotification notification;
    CabinetDecryptRequest decryptRequest;
};

namespace {

using Reader = CabinetReader;

bool Fail(Reader* r, CabinetError code, int32_t detail = 0) {
    r->errors->code = code;
    r->errors->detail = detail;
    r->errors->occurred = 1;
    r->errors->fault = CabFaultNone;
    r->errors->folder = r->errors->block = 0;
    return false;
}

bool FailWith(Reader* r, CabinetError code, CabinetFault fault) {
    Fail(r, code);
    r->errors->fault = fault;
    return false;
}

// A failure at a data block of the current folder; `block` counts from 1.
bool FailAtBlock(Reader* r, CabinetError code, CabinetFault fault, uint32_t block) {
    FailWith(r, code, fault);
    r->errors->folder = static_cast<uint16_t>(r->currentFolder + 1);
    r->errors->block = static_cast<uint16_t>(block);
    return false;
}

// The block of the current folder read last, counted from 1.
uint32_t CurrentBlock(const Reader* r) {
    return LoadLe16(r->folderEntry + CabinetFolderFieldBlockCount) - r->blocksRemaining;
}

// Copies a text into a 257-byte buffer; false when it does not fit.
bool CopyText(char* target, const char* source) {
    size_t length = strnlen(source, NameBufferSize);
    if (length >= NameBufferSize) return false;
    memcpy(target, source, length + 1);
    return true;
}

bool ReadExactly(Reader* r, CabinetHandle h, void* buffer, uint32_t count) {
    return r->io.read(h, buffer, count) == static_cast<int32_t>(count);
}

void CloseStreams(Reader* r) {
    if (r->tableStream != CabinetNoHandle) r->io.close(r->tableStream);
    r->tableStream = CabinetNoHandle;
    if (r->dataStream != CabinetNoHandle) r->io.close(r->dataStream);
    r->dataStream = CabinetNoHandle;
}

void FreeBlockBuffers(Reader* r) {
    if (r->inputBuffer) r->io.free(r->inputBuffer);
    if (r->outputBuffer) r->io.free(r->outputBuffer);
    r->inputBuffer = nullptr;
    r->outputBuffer = nullptr;
    r->blockData = nullptr;
    r->blockUncompSize = 0;
}

// ---- The decoder -------------------------------------------------------

bool ReleaseDecoder(Reader* r) {
    CodecResult result = CodecOk;
    switch (r->compressionType & CompressionMethodMask) {
        case MethodStored: break;
        case MethodMszip: result = MszipDestroy(r->codec); break;
        case MethodQuantum: result = QuantumDestroy(r->codec); break;
        case MethodLzx: result = LzxDestroy(r->codec); break;
        case NoCodec: return true;
        default: result = CodecBadHandle; break;
    }
    r->codec = nullptr;
    FreeBlockBuffers(r);
    return result == CodecOk;
}

CodecResult CreateCodec(Reader* r, bool query) {
    uint16_t type = r->compressionType;
    CodecAlloc alloc = query ? nullptr : r->io.alloc;
    CodecFree release = query ? nullptr : r->io.free;
    CodecHandle* slot = query ? nullptr : &r->codec;
    const void* files = query ? nullptr : &r->io;
    uint32_t exponent = (type >> 8) & 0x1F;
    switch (type & CompressionMethodMask) {
        case MethodMszip: return MszipCreate(&r->blockMaxSize, alloc, release, &r->inputBufferSize, slot);
        case MethodQuantum:
            return QuantumCreate(&r->blockMaxSize, exponent, r->decoderOption, files, alloc, release,
                                 &r->inputBufferSize, slot);
        default:
            return LzxCreate(&r->blockMaxSize, uint32_t{1} << exponent, files, alloc, release,
                             &r->inputBufferSize, slot);
    }
}

bool CreateDecoder(Reader* r) {
    uint16_t kind = r->compressionType & CompressionMethodMask;
    r->blockMaxSize = BlockMaxSize;
    if (kind == NoCodec) return true;
    if (kind > MethodLzx) return Fail(r, CabBadCompressionType);
    if (kind == MethodStored) {
        r->inputBufferSize = StoredInputSize;
    } else if (CreateCodec(r, true) != CodecOk) {
        return Fail(r, CabDecodeFailed);
    }
    // Blocks are bounded by the format, whatever a codec reports; the reader
    // relies on both buffers holding at least one whole block.
    if (r->blockMaxSize < BlockMaxSize) r->blockMaxSize = BlockMaxSize;
    r->inputBuffer = static_cast<uint8_t*>(r->io.alloc(r->inputBufferSize));
    if (r->inputBuffer) {
        r->outputBuffer = static_cast<uint8_t*>(r->io.alloc(r->blockMaxSize));
        if (!r->outputBuffer) {
            r->io.free(r->inputBuffer);
            r->inputBuffer = nullptr;
        }
    }
    if (!r->inputBuffer) return Fail(r, CabNoMemory);
    // A back-reference before a folder's first byte reads this buffer as
    // history: zeros, never what the heap held before.
    memset(r->outputBuffer, 0, r->blockMaxSize);
    if (kind != MethodStored) {
        CodecResult result = CreateCodec(r, false);
        if (result != CodecOk) {
            FreeBlockBuffers(r);
            r->codec = nullptr;
            return Fail(r, result == CodecOutOfMemory ? CabNoMemory : CabDecodeFailed);
        }
    }
    return true;
}

bool SetCompressionType(Reader* r, uint16_t type) {
    if (type == r->compressionType) return true;
    if (!ReleaseDecoder(r)) {
        r->compressionType = NoCodec;
        return Fail(r, CabDecodeFailed);
    }
    r->compressionType = type;
    if (!CreateDecoder(r)) {
        r->compressionType = NoCodec;
        return false;
    }
    return true;
}

bool ResetDecoder(Reader* r) {
    CodecResult result = CodecOk;
    switch (r->compressionType & CompressionMethodMask) {
        case MethodStored:
        case NoCodec: return true;
        case MethodMszip: result = MszipReset(r->codec); break;
        case MethodQuantum: result = QuantumReset(r->codec); break;
        case MethodLzx: result = LzxReset(r->codec); break;
        default: return Fail(r, CabBadCompressionType);
    }
    return result == CodecOk || Fail(r, CabDecodeFailed);
}

bool DecodeBlock(Reader* r) {
    // No block may decode to more than the output buffer holds; a codec
    // asked for more would refuse it anyway.
    if (r->blockUncompSize > r->blockMaxSize)
        return FailAtBlock(r, CabDecodeFailed, CabFaultBlockDecode, CurrentBlock(r));
    using Decompress = CodecResult (*)(CodecHandle, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    Decompress decompress = nullptr;
    // MSZIP is given the whole buffer and reports what it produced; the
    // others are asked for exactly the declared size.
    uint32_t produced = r->blockUncompSize;
    switch (r->compressionType & CompressionMethodMask) {
        case MethodStored: produced = r->blockDataSize; break;
        case MethodMszip:
            decompress = MszipDecompress;
            produced = BlockMaxSize;
            break;
        case MethodQuantum: decompress = QuantumDecompress; break;
        case MethodLzx: break;
        default: return Fail(r, CabBadCompressionType);
    }
    CodecResult result = CodecOk;
    if ((r->compressionType & CompressionMethodMask) == MethodLzx) {
        // LZX leaves most frames in its window, read from there.
        result = LzxDecompressInPlace(r->codec, r->inputBuffer, r->blockDataSize, r->outputBuffer, &produced,
                                      &r->blockData);
    } else if (decompress) {
        result = decompress(r->codec, r->inputBuffer, r->blockDataSize, r->outputBuffer, &produced);
        r->blockData = r->outputBuffer;
    } else {
        r->blockData = r->inputBuffer;
    }
    if (result != CodecOk || produced != r->blockUncompSize)
        return FailAtBlock(r, CabDecodeFailed, CabFaultBlockDecode, CurrentBlock(r));
    return true;
}

// ---- Names, headers, entries -------------------------------------------

// Reads a zero-terminated name of at most 255 characters from tableStream
// and leaves the stream just behind its terminator. The terminator must lie
// within the bytes actually read: a short read near the end of the file
// leaves the rest of the buffer as it was, and that is no part of the name.
bool ReadName(Reader* r, char* buffer) {
    int32_t position = r->io.seek(r->tableStream, 0, 1);
    if (position == -1) return FailWith(r, CabCorrupt, CabFaultName);
    int32_t got = r->io.read(r->tableStream, buffer, NameReadSize);
    if (got <= 0) return FailWith(r, CabCorrupt, CabFaultName);
    uint32_t available = static_cast<uint32_t>(got) < NameReadSize ? static_cast<uint32_t>(got)
                                                                   : NameReadSize;
    const void* terminator = memchr(buffer, 0, available);
    if (!terminator) {
        buffer[0] = 0;
        return FailWith(r, CabCorrupt, CabFaultName);
    }
    buffer[NameReadSize] = 0;
    int32_t length = static_cast<int32_t>(static_cast<const char*>(terminator) - buffer);
    if (r->io.seek(r->tableStream, position + length + 1, 0) == -1) return FailWith(r, CabCorrupt, CabFaultName);
    return true;
}

bool ReadFileEntry(Reader* r) {
    if (!ReadExactly(r, r->tableStream, r->fileEntry, FileEntrySize)) return FailWith(r, CabCorrupt, CabFaultFileTable);
    return ReadName(r, r->fileName);
}

// Sizes fixed by the first cabinet this reader opens must hold for every
// later one: the buffers were made for them.
bool KeepEntrySize(Reader* r, uint32_t size, uint32_t* kept, uint8_t** buffer) {
    if (*kept == SizeUnset) {
        *buffer = static_cast<uint8_t*>(r->io.alloc(size));
        if (!*buffer) return Fail(r, CabNoMemory);
        *kept = size;
        return true;
    }
    return size == *kept || Fail(r, CabReserveMismatch);
}

bool SendCabinetInfo(Reader* r) {
    CabinetNotification& n = r->notification;
    n.text1 = r->nextCabinet;
    n.text2 = r->nextDisk;
    n.text3 = r->cabinetPath;
    n.userContext = r->userContext;
    n.setId = HeaderSetId(r->header);
    n.cabinetIndex = HeaderCabinetIndex(r->header);
    if (r->notify(NotifyCabinetInfo, &n) == -1) return Fail(r, CabAborted);
    r->cabinetPath[NameBufferSize - 1] = 0;
    if (r->decrypt) {
        CabinetDecryptRequest& d = r->decryptRequest;
        d.kind = DecryptNewCabinet;
        d.userContext = r->userContext;
        d.newCabinet.reserve = r->headerReserveSize > 0 ? r->headerReserve : nullptr;
        d.newCabinet.reserveSize = static_cast<uint16_t>(r->headerReserveSize);
        d.newCabinet.setId = HeaderSetId(r->header);
        d.newCabinet.cabinetIndex = HeaderCabinetIndex(r->header);
        if (r->decrypt(&d) == -1) return Fail(r, CabAborted);
    }
    return true;
}

// expectedIndex 0xFFFF: no set check.
bool OpenCabinet(Reader* r, const char* name, uint16_t expectedSet, uint32_t expectedIndex) {
    size_t pathLength = strnlen(r->cabinetPath, NameBufferSize);
    size_t nameLength = strnlen(name, NameBufferSize);
    if (pathLength + nameLength >= NameBufferSize) return Fail(r, CabMissingFile);
    memcpy(r->fullPath, r->cabinetPath, pathLength);
    memcpy(r->fullPath + pathLength, name, nameLength);
    r->fullPath[pathLength + nameLength] = 0;

    r->tableStream = r->io.open(r->fullPath, CabinetOpenFlags, CabinetOpenMode);
    if (r->tableStream == CabinetNoHandle) return Fail(r, CabMissingFile);
    r->dataStream = r->io.open(r->fullPath, CabinetOpenFlags, CabinetOpenMode);
    if (r->dataStream == CabinetNoHandle) return Fail(r, CabMissingFile);

    uint8_t header[HeaderSize];
    if (!ReadExactly(r, r->tableStream, header, HeaderSize) ||
        HeaderSignature(header) != cabinetSignature)
        return Fail(r, CabNotCabinet);
    if (HeaderVersion(header) != cabinetVersion)
        return Fail(r, CabBadVersion, HeaderVersion(header));
    if (expectedIndex != 0xFFFF &&
        (HeaderSetId(header) != expectedSet || HeaderCabinetIndex(header) != expectedIndex))
        return Fail(r, CabWrongCabinet);
    memcpy(r->header, header, HeaderSize);

    uint16_t flags = HeaderFlags(header);
    uint32_t headerReserve = 0, folderReserve = 0, dataReserve = 0;
    if (flags & CabinetFlagReserve) {
        uint8_t sizes[4];
        if (!ReadExactly(r, r->tableStream, sizes, 4)) return Fail(r, CabNotCabinet);
        headerReserve = LoadLe16(sizes);
        folderReserve = sizes[2];
        dataReserve = sizes[3];
    }
    if (headerReserve != r->headerReserveSize) {
        if (r->headerReserve) r->io.free(r->headerReserve);
        r->headerReserve = nullptr;
        r->headerReserveSize = headerReserve;
        if (headerReserve > 0) {
            r->headerReserve = static_cast<uint8_t*>(r->io.alloc(headerReserve));
            if (!r->headerReserve) {
                r->headerReserveSize = SizeUnset;
                return Fail(r, CabNoMemory);
            }
        }
    }
    if (headerReserve > 0 && !ReadExactly(r, r->tableStream, r->headerReserve, headerReserve))
        return Fail(r, CabNotCabinet);
    if (!KeepEntrySize(r, 8 + folderReserve, &r->folderEntrySize, &r->folderEntry) ||
        !KeepEntrySize(r, 8 + dataReserve, &r->blockHeaderSize, &r->blockHeader))
        return false;

    r->previousCabinet[0] = r->previousDisk[0] = 0;
    r->nextCabinet[0] = r->nextDisk[0] = 0;
    if ((flags & CabinetFlagPrevious) &&
        (!ReadName(r, r->previousCabinet) || !ReadName(r, r->previousDisk)))
        return false;
    if ((flags & CabinetFlagNext) && (!ReadName(r, r->nextCabinet) || !ReadName(r, r->nextDisk)))
        return false;

    int32_t tableStart = r->io.seek(r->tableStream, 0, 1);
    if (tableStart == -1) return FailWith(r, CabCorrupt, CabFaultFolderTable);
    r->folderTableStart = static_cast<uint32_t>(tableStart);
    uint32_t filesOffset = HeaderFilesOffset(header);
    if (filesOffset > 0x7FFFFFFF ||
        r->io.seek(r->tableStream, static_cast<int32_t>(filesOffset), 0) == -1)
        return FailWith(r, CabCorrupt, CabFaultFileTable);
    r->filesRemaining = HeaderFileCount(header);
    return SendCabinetInfo(r);
}

// `continued`: the entry goes on with the folder being decoded (the first
// folder of the next cabinet), whose decoder and buffers hold its data so far.
bool ReadFolderEntry(Reader* r, uint16_t index, bool continued = false) {
    r->currentFolder = index;
    uint64_t position = r->folderTableStart + uint64_t{index} * r->folderEntrySize;
    if (position > 0x7FFFFFFF ||
        r->io.seek(r->dataStream, static_cast<int32_t>(position), 0) == -1 ||
        !ReadExactly(r, r->dataStream, r->folderEntry, r->folderEntrySize))
        return FailWith(r, CabCorrupt, CabFaultFolderTable);
    uint32_t blocksStart = LoadLe32(r->folderEntry);
    if (blocksStart > 0x7FFFFFFF ||
        r->io.seek(r->dataStream, static_cast<int32_t>(blocksStart), 0) == -1)
        return FailWith(r, CabCorrupt, CabFaultFolderTable);
    r->blocksRemaining = LoadLe16(r->folderEntry + CabinetFolderFieldBlockCount);
    uint16_t type = LoadLe16(r->folderEntry + CabinetFolderFieldTypeCompress);
    if ((type & CompressionMethodMask) > MethodLzx) {
        ReleaseDecoder(r);
        r->compressionType = NoCodec;
        return Fail(r, CabBadCompressionType);
    }
    // A folder cannot change its compression on the way: a new decoder would
    // drop the part of a cut block already read, and the history.
    if (continued && type != r->compressionType) return Fail(r, CabCorrupt);
    if (!SetCompressionType(r, type)) return false;
    if (r->decrypt) {
        CabinetDecryptRequest& d = r->decryptRequest;
        d.kind = DecryptNewFolder;
        d.userContext = r->userContext;
        d.newFolder.reserve = r->folderEntrySize > 8 ? r->folderEntry + 8 : nullptr;
        d.newFolder.reserveSize = static_cast<uint16_t>(r->folderEntrySize - 8);
        d.newFolder.folderIndex = index;
        if (r->decrypt(&d) == -1) return Fail(r, CabAborted);
    }
    return true;
}

// Reads one CFDATA block into the input buffer behind `partial` bytes of
// earlier parts of the same block.
bool ReadBlock(Reader* r, uint32_t partial) {
    const uint32_t block = CurrentBlock(r);
    if (!ReadExactly(r, r->dataStream, r->blockHeader, r->blockHeaderSize))
        return FailAtBlock(r, CabCorrupt, CabFaultBlockCut, block);
    uint32_t checksum = LoadLe32(r->blockHeader);
    uint32_t dataSize = LoadLe16(r->blockHeader + 4);
    if (dataSize + partial > r->inputBufferSize) return FailAtBlock(r, CabCorrupt, CabFaultBlockTooLarge, block);
    uint8_t* data = r->inputBuffer + partial;
    if (!ReadExactly(r, r->dataStream, data, dataSize)) return FailAtBlock(r, CabCorrupt, CabFaultBlockCut, block);
    if (checksum != 0) {
        uint32_t sum = CabinetChecksum(data, dataSize, 0);
        sum = CabinetChecksum(r->blockHeader + 4, r->blockHeaderSize - 4, sum);
        if (sum != checksum) return FailAtBlock(r, CabCorrupt, CabFaultBlockChecksum, block);
    }
    r->blockDataSize = dataSize + partial;
    r->blockUncompSize = LoadLe16(r->blockHeader + 6);
    if (r->decrypt) {
        CabinetDecryptRequest& d = r->decryptRequest;
        d.kind = DecryptBlock;
        d.userContext = r->userContext;
        d.block.reserve = r->blockHeaderSize > 8 ? r->blockHeader + 8 : nullptr;
        d.block.reserveSize = static_cast<uint16_t>(r->blockHeaderSize - 8);
        d.block.data = data;
        d.block.dataSize = static_cast<uint16_t>(r->blockDataSize);
        d.block.split = (partial > 0 || r->blockUncompSize == 0) ? 1 : 0;
        d.block.partialSize = static_cast<uint16_t>(partial);
        if (r->decrypt(&d) == -1) return Fail(r, CabAborted);
    }
    return true;
}

// `skip` file entries of the new cabinet are passed over: those of the files
// the client skipped whose data reached into it, and that of the file being
// written.
bool MoveToNextCabinet(Reader* r, uint16_t skip) {
    CabinetNotification& n = r->notification;
    n.text1 = r->nextCabinet;
    n.text2 = r->nextDisk;
    n.text3 = r->cabinetPath;
    n.userContext = r->userContext;
    n.error = CabOk;
    uint16_t setId = HeaderSetId(r->header);
    uint16_t index = static_cast<uint16_t>(HeaderCabinetIndex(r->header) + 1);
    n.setId = setId;
    n.cabinetIndex = index;
    char wantedCabinet[NameBufferSize];
    char wantedDisk[NameBufferSize];
    for (;;) {
        bool closeFailed = false;
        if (r->dataStream != CabinetNoHandle) {
            closeFailed |= r->io.close(r->dataStream) != 0;
            r->dataStream = CabinetNoHandle;
        }
        if (r->tableStream != CabinetNoHandle) {
            closeFailed |= r->io.close(r->tableStream) != 0;
            r->tableStream = CabinetNoHandle;
        }
        if (closeFailed) return FailWith(r, CabCorrupt, CabFaultClose);
        // A failed attempt may have left the texts and fields of another
        // notification in the record: the client is asked with the same ones.
        n.text1 = r->nextCabinet;
        n.text2 = r->nextDisk;
        n.text3 = r->cabinetPath;
        n.setId = setId;
        n.cabinetIndex = index;
        if (r->notify(NotifyNextCabinet, &n) == -1) return Fail(r, CabAborted);
        r->nextCabinet[NameBufferSize - 1] = 0;
        r->cabinetPath[NameBufferSize - 1] = 0;
        memcpy(wantedCabinet, r->nextCabinet, NameBufferSize);
        memcpy(wantedDisk, r->nextDisk, NameBufferSize);
        if (OpenCabinet(r, wantedCabinet, setId, index) &&
            (HeaderFolderCount(r->header) > 0 || FailWith(r, CabCorrupt, CabFaultFolderTable)) &&
            ReadFolderEntry(r, 0, true))
            break;
        if (r->errors->code == CabAborted) return false;
        // A cabinet that opened but failed later has put its own names in
        // the buffers; the repeated request asks for the same cabinet again.
        memcpy(r->nextCabinet, wantedCabinet, NameBufferSize);
        memcpy(r->nextDisk, wantedDisk, NameBufferSize);
        n.error = r->errors->code;
    }
    for (; skip > 0; --skip) {
        if (r->filesRemaining == 0) return FailWith(r, CabCorrupt, CabFaultFileTable);
        --r->filesRemaining;
        if (!ReadFileEntry(r)) return false;
    }
    r->continuing = true;
    return true;
}

bool ReadNextBlock(Reader* r) {
    r->blockStart += r->blockUncompSize;
    // Every cabinet that one block reaches lists the same files ahead of the
    // one being written, so each move of this block passes over as many.
    uint16_t skip = 0;
    auto move = [r, &skip] {
        if (skip == 0) skip = static_cast<uint16_t>(r->skippedSpanning + 1);
        r->skippedSpanning = 0;
        return MoveToNextCabinet(r, skip);
    };
    if (r->blocksRemaining == 0 && !move()) return false;
    if (r->blocksRemaining == 0) return FailAtBlock(r, CabCorrupt, CabFaultBlockMissing, CurrentBlock(r) + 1);
    --r->blocksRemaining;
    if (!ReadBlock(r, 0)) return false;
    // A block cut at the end of a cabinet goes on in the first block of the
    // next cabinet's first folder; a small block may be cut across several.
    while (r->blockUncompSize == 0) {
        uint32_t partial = r->blockDataSize;
        if (!move()) return false;
        if (r->blocksRemaining == 0) return FailAtBlock(r, CabCorrupt, CabFaultBlockMissing, CurrentBlock(r) + 1);
        --r->blocksRemaining;
        if (!ReadBlock(r, partial)) return false;
    }
    return DecodeBlock(r);
}

bool SelectFolder(Reader* r, uint16_t index) {
    if (r->continuing) return true;
    uint16_t folderCount = HeaderFolderCount(r->header);
    if (index == FolderContinuedToNext || index == FolderContinuedBoth)
        index = static_cast<uint16_t>(folderCount - 1);
    // Entries from 0xFFFC up reach here too; no such folder is in the table.
    if (folderCount == 0 || index >= folderCount) return FailWith(r, CabCorrupt, CabFaultFolderTable);
    if (index == r->currentFolder) return true;
    if (!ResetDecoder(r) || !ReadFolderEntry(r, index)) return false;
    r->blockUncompSize = 0;
    r->blockStart = 0;
    if (!ReadNextBlock(r)) return false;
    r->blockStart = 0;
    return true;
}

bool WriteFailed(Reader* r) {
    if (r->outputHandle != CabinetNoHandle) r->io.close(r->outputHandle);
    r->outputHandle = CabinetNoHandle;
    return false;
}

bool WriteFileData(Reader* r) {
    uint32_t remaining = FileSize(r->fileEntry);
    uint64_t position = FileFolderOffset(r->fileEntry);
    if (remaining > 0) {
        if (position < r->blockStart) {
            // Going back within a folder means decoding it again from its
            // first block, which is only possible while its start is here.
            if (r->continuing) {
                Fail(r, CabCorrupt);
                return WriteFailed(r);
            }
            r->currentFolder = FolderNone;
        }
        if (!SelectFolder(r, FileFolder(r->fileEntry))) return WriteFailed(r);
        while (position >= r->blockStart + r->blockUncompSize)
            if (!ReadNextBlock(r)) return WriteFailed(r);
        for (;;) {
            uint32_t offset = static_cast<uint32_t>(position - r->blockStart);
            uint32_t n = r->blockUncompSize - offset;
            if (n > remaining) n = remaining;
            if (n > 0 && r->io.write(r->outputHandle, r->blockData + offset, n) !=
                             static_cast<int32_t>(n)) {
                Fail(r, CabWriteFailed);
                return WriteFailed(r);
            }
            position += n;
            remaining -= n;
            if (remaining == 0) break;
            if (!ReadNextBlock(r)) return WriteFailed(r);
        }
    }
    CabinetNotification& n = r->notification;
    uint16_t attributes = FileAttributes(r->fileEntry);
    n.text1 = r->fileName;
    n.handle = r->outputHandle;
    n.date = FileDate(r->fileEntry);
    n.time = FileTime(r->fileEntry);
    n.attributes = static_cast<uint16_t>(attributes & ~RunAfterExtract);
    n.userContext = r->userContext;
    n.folderIndex = FileFolder(r->fileEntry);
    n.size = (attributes & RunAfterExtract) ? 1 : 0;
    CabinetHandle answer = r->notify(NotifyCloseFile, &n);
    r->outputHandle = CabinetNoHandle;
    if (answer == -1) return Fail(r, CabAborted);
    if (answer == 0) return Fail(r, CabWriteFailed);
    return true;
}

bool Enumerate(Reader* r) {
    int32_t position = r->io.seek(r->tableStream, 0, 1);
    if (position == -1) return Fail(r, CabCorrupt);
    CabinetNotification& n = r->notification;
    n.size = position;
    n.folderIndex = r->filesRemaining;
    n.setId = HeaderSetId(r->header);
    n.userContext = r->userContext;
    if (r->notify(NotifyEnumerate, &n) == -1) return Fail(r, CabAborted);
    r->filesRemaining = n.folderIndex;
    if (r->filesRemaining != 0 && n.size != position &&
        r->io.seek(r->tableStream, n.size, 0) == -1)
        return Fail(r, CabAborted);
    return true;
}

bool HandleFileEntry(Reader* r) {
    if (!ReadFileEntry(r)) return false;
    uint16_t folder = FileFolder(r->fileEntry);
    CabinetNotification& n = r->notification;
    n.size = static_cast<int32_t>(FileSize(r->fileEntry));
    n.text1 = r->fileName;
    n.text2 = r->previousCabinet;
    n.text3 = r->previousDisk;
    n.date = FileDate(r->fileEntry);
    n.time = FileTime(r->fileEntry);
    n.attributes = FileAttributes(r->fileEntry);
    n.userContext = r->userContext;
    n.folderIndex = folder;

    bool write = false;
    if ((folder & ~2) == FolderContinuedFromPrevious) {
        if (r->continuing) {
            r->outputHandle = r->notify(NotifyCopyFile, &n);
            if (r->outputHandle == -1) return Fail(r, CabAborted);
            write = true;
        } else if (r->notify(NotifyPartialFile, &n) == -1) {
            return Fail(r, CabAborted);
        }
    } else if (r->continuing) {
        // This call's walk ends at the first entry that does not continue
        // from the previous cabinet.
        r->filesRemaining = 0;
    } else if (folder < HeaderFolderCount(r->header) || folder >= 0xFFFC) {
        r->outputHandle = r->notify(NotifyCopyFile, &n);
        if (r->outputHandle == -1) return Fail(r, CabAborted);
        write = true;
    }
    if (write) {
        if (r->outputHandle != 0) {
            if (!WriteFileData(r)) return false;
        } else if (folder == FolderContinuedToNext || folder == FolderContinuedBoth) {
            ++r->skippedSpanning;
        }
        r->outputHandle = CabinetNoHandle;
    }
    if (r->filesRemaining == 0) return Enumerate(r);
    return true;
}

bool Walk(Reader* r, const char* cabinetName, const char* cabinetPath) {
    if (!OpenCabinet(r, cabinetName, 0, 0xFFFF)) return false;
    r->continuing = false;
    r->currentFolder = FolderNone;
    CopyText(r->cabinetPath, cabinetPath);
    if (!Enumerate(r)) return false;
    while (r->filesRemaining-- != 0)
        if (!HandleFileEntry(r)) return false;
    r->filesRemaining = 0;
    return true;
}

}  // namespace

const char* CabinetErrorText(int32_t code) {
    switch (code) {
        case CabOk: return "No error";
        case CabMissingFile: return "Missing cabinet file!";
        case CabNotCabinet: return "Input file is not a cabinet.";
        case CabBadVersion: return "Bad cabinet version.";
        case CabCorrupt: return "Corrupt cabinet file!";
        case CabNoMemory: return "Memory allocation failure!";
        case CabBadCompressionType: return "Invalid file compression type!";
        case CabDecodeFailed: return "CRC failure.";
        case CabWriteFailed: return "System error during decompression";
        case CabReserveMismatch: return "Cabinets of one set have different reserve sizes.";
        case CabWrongCabinet: return "Incorrect cabinet file selected";
        case CabAborted: return "The package decompression has been cancelled.";
        default: return "Unknown cabinet error.";
    }
}

CabinetReader* CabinetReaderCreate(const CabinetIoCallbacks* io, int32_t decoderOption,
                                   CabinetErrorRecord* errors) {
    auto* r = static_cast<Reader*>(io->alloc(sizeof(Reader)));
    if (!r) {
        errors->code = CabNoMemory;
        errors->detail = 0;
        errors->occurred = 1;
        return nullptr;
    }
    memset(r, 0, sizeof *r);
    r->errors = errors;
    r->io = *io;
    r->decoderOption = decoderOption;
    r->dataStream = r->tableStream = r->outputHandle = CabinetNoHandle;
    r->headerReserveSize = r->folderEntrySize = r->blockHeaderSize = SizeUnset;
    r->compressionType = NoCodec;
    r->currentFolder = FolderNone;
    return r;
}

bool CabinetReaderIsCabinet(CabinetReader* r, CabinetHandle handle, CabinetInfo* info) {
    uint8_t header[HeaderSize];
    if (!ReadExactly(r, handle, header, HeaderSize) || HeaderSignature(header) != cabinetSignature)
        return false;
    if (HeaderVersion(header) != cabinetVersion)
        return Fail(r, CabBadVersion, HeaderVersion(header));
    uint16_t flags = HeaderFlags(header);
    info->cabinetSize = static_cast<int32_t>(HeaderCabinetSize(header));
    info->folderCount = HeaderFolderCount(header);
    info->fileCount = HeaderFileCount(header);
    info->setId = HeaderSetId(header);
    info->cabinetIndex = HeaderCabinetIndex(header);
    info->hasReserve = (flags & CabinetFlagReserve) ? 1 : 0;
    info->hasPrevious = (flags & CabinetFlagPrevious) ? 1 : 0;
    info->hasNext = (flags & CabinetFlagNext) ? 1 : 0;
    return true;
}

bool CabinetReaderCopy(CabinetReader* r, const char* cabinetName, const char* cabinetPath,
                       int32_t /*flags*/, CabinetNotify notify, CabinetDecrypt decrypt,
                       void* userContext) {
    r->userContext = userContext;
    r->notify = notify;
    r->decrypt = decrypt;
    r->skippedSpanning = 0;
    bool ok = CopyText(r->cabinetPath, cabinetPath) ? Walk(r, cabinetName, cabinetPath)
                                                    : Fail(r, CabMissingFile);
    CloseStreams(r);
    return ok;
}

bool CabinetReaderDestroy(CabinetReader* r) {
    SetCompressionType(r, NoCodec);
    if (r->headerReserve) r->io.free(r->headerReserve);
    if (r->folderEntry) r->io.free(r->folderEntry);
    if (r->blockHeader) r->io.free(r->blockHeader);
    CloseStreams(r);
    void (*release)(void*) = r->io.free;
    release(r);
    return true;
}
