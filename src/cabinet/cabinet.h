// Cabinet reader: walks the files of cabinet archives (a single cabinet or a
// chained set) and hands each one to a client through notifications. The
// client decides for every file whether and where it is written.
//
// The reader never calls the platform. All memory comes from the alloc
// callback and all file access goes through the I/O callbacks given to
// CabinetReaderCreate, so one reader serves any host. Data blocks are decoded
// through the codecs of codecs/codecs.h; stored blocks are copied by the
// reader itself.
//
// Portable: built for the host and for the Win32 stub. Single-threaded: every
// callback runs synchronously inside the operation that called it.
#pragma once

#include <cstdint>

// Result codes, recorded in the client's CabinetErrorRecord.
enum CabinetError : int32_t {
    CabOk = 0,
    CabMissingFile = 1,         // open returned -1 for a cabinet (or its path is too long)
    CabNotCabinet = 2,          // no "MSCF" header, or the reserve fields could not be read
    CabBadVersion = 3,          // version is not 1.3; detail holds the u16 found
    CabCorrupt = 4,             // a structure could not be read or is inconsistent,
                                // a checksum failed, or a cabinet failed to close
    CabNoMemory = 5,            // alloc returned nothing, or a codec ran out at create
    CabBadCompressionType = 6,  // a folder's compression type is not 0 to 3
    CabDecodeFailed = 7,        // a codec failed or a block decoded to the wrong size
    CabWriteFailed = 8,         // write fell short, or NotifyCloseFile was answered 0
    CabReserveMismatch = 9,     // a later cabinet's folder or data reserve size differs
    CabWrongCabinet = 10,       // the next cabinet has another set id or number
    CabAborted = 11,            // a callback answered -1
};

// Which check of the reader failed, beside the code: recorded where the code
// alone leaves it open (CabCorrupt, CabDecodeFailed), CabFaultNone otherwise.
enum CabinetFault : int32_t {
    CabFaultNone = 0,
    CabFaultName = 1,           // a name runs past the end or past 255 characters
    CabFaultFileTable = 2,      // the file table cannot be reached or ends early
    CabFaultFolderTable = 3,    // a folder entry or its first block cannot be reached
    CabFaultBlockCut = 4,       // a data block runs past the end of the cabinet
    CabFaultBlockTooLarge = 5,  // a data block is larger than any block may be
    CabFaultBlockChecksum = 6,  // a data block fails its checksum
    CabFaultBlockMissing = 7,   // a folder holds fewer data blocks than its files need
    CabFaultBlockDecode = 8,    // a data block does not decode to its stated size
    CabFaultClose = 9,          // a cabinet failed to close
};

// The reader's own English text for an error code, for messages of host
// tools. Never null.
const char* CabinetErrorText(int32_t code);

// Handles are pointer-wide so that a client may hand out pointers; -1 is
// "no handle" everywhere.
using CabinetHandle = intptr_t;
constexpr CabinetHandle CabinetNoHandle = -1;

// Filled by CabinetReaderIsCabinet from the 36-byte header.
struct CabinetInfo {
    int32_t cabinetSize;
    uint16_t folderCount;
    uint16_t fileCount;
    uint16_t setId;
    uint16_t cabinetIndex;
    int32_t hasReserve;
    int32_t hasPrevious;
    int32_t hasNext;
};

// Owned by the client and must outlive the reader. Every failure of the
// reader writes code, detail, fault, folder and block and sets occurred; the
// reader never clears occurred.
struct CabinetErrorRecord {
    int32_t code;
    int32_t detail;  // the version found for CabBadVersion, else 0
    int32_t occurred;
    int32_t fault;   // CabinetFault: which check failed
    // For the data-block faults: the folder in the cabinet being read and
    // the block in that folder, both counted from 1; else 0.
    uint16_t folder;
    uint16_t block;
};

// Notification kinds; what each one carries is told at CabinetNotify.
enum CabinetNotificationKind : int32_t {
    NotifyCabinetInfo = 0,
    NotifyPartialFile = 1,
    NotifyCopyFile = 2,
    NotifyCloseFile = 3,
    NotifyNextCabinet = 4,
    NotifyEnumerate = 5,
};

// The one record passed with every notification. It lives inside the reader;
// fields not set for a kind keep what an earlier notification left. The
// three texts are 257-byte buffers of the reader (names of at most 255
// bytes, passed through as they stand in the cabinet: no character set).
struct CabinetNotification {
    int32_t size;
    char* text1;
    char* text2;
    char* text3;
    void* userContext;
    CabinetHandle handle;
    uint16_t date;        // MS-DOS packed date
    uint16_t time;        // MS-DOS packed time
    uint16_t attributes;  // bit 0x40 is never reported here (see NotifyCloseFile)
    uint16_t setId;
    uint16_t cabinetIndex;
    uint16_t folderIndex;
    int32_t error;
};

// The notification callback.
//   NotifyCabinetInfo  text1 next cabinet name, text2 next disk name, text3 the
//                      cabinet path, setId, cabinetIndex. -1 aborts.
//   NotifyPartialFile  a file whose data began in an earlier cabinet: size,
//                      text1 name, text2/text3 previous cabinet/disk, date,
//                      time, attributes, folderIndex. -1 aborts, else skipped.
//   NotifyCopyFile     the same fields for a file to extract. -1 aborts, 0
//                      skips it, any other value is a handle the reader writes
//                      the file's bytes to through io.write.
//   NotifyCloseFile    the file is complete: text1 name, handle, date, time,
//                      attributes without bit 0x40, folderIndex, size 1 when
//                      the entry was marked to be run (bit 0x40), else 0. The
//                      handle belongs to the client again whatever the answer.
//                      -1 aborts, 0 fails with CabWriteFailed.
//   NotifyNextCabinet  the data goes on in the next cabinet: text1 its name
//                      and text3 the folder path, both writable (257 bytes),
//                      setId, cabinetIndex the number it must carry, error
//                      CabOk on the first request and the failed attempt's
//                      code on each repeat. -1 aborts; anything else makes the
//                      reader try text3 followed by text1.
//   NotifyEnumerate    size the file-table position, folderIndex the entries
//                      still to walk. -1 aborts; folderIndex is taken back as
//                      the count and, when not 0, a changed size moves the
//                      file-table position.
using CabinetNotify = CabinetHandle (*)(int32_t kind, CabinetNotification* notification);

enum CabinetDecryptKind : int32_t {
    DecryptNewCabinet = 0,
    DecryptNewFolder = 1,
    DecryptBlock = 2,
};

// Passed to the optional decrypt callback: once per cabinet opened, per
// folder started and per data block read (after the checksum test, before
// decoding; the callback may change the bytes in place).
struct CabinetDecryptRequest {
    int32_t kind;
    void* userContext;
    union {
        struct {
            const uint8_t* reserve;  // header reserve; null when its size is 0
            uint16_t reserveSize;
            uint16_t setId;
            int32_t cabinetIndex;
        } newCabinet;
        struct {
            const uint8_t* reserve;  // folder reserve; null when its size is 0
            uint16_t reserveSize;
            uint16_t folderIndex;
        } newFolder;
        struct {
            const uint8_t* reserve;  // data reserve; null when its size is 0
            uint16_t reserveSize;
            uint8_t* data;           // the bytes just read (behind a first part)
            uint16_t dataSize;       // the whole block, both parts of a cut block
            int32_t split;           // 1 when the block is cut across cabinets
            uint16_t partialSize;    // size of the parts before this one
        } block;
    };
};

// -1 aborts with CabAborted; anything else goes on.
using CabinetDecrypt = int32_t (*)(CabinetDecryptRequest* request);

// The client's callbacks, with the contracts of the usual low-level file
// functions.
struct CabinetIoCallbacks {
    void* (*alloc)(uint32_t size);  // at least size bytes, or null
    void (*free)(void* block);
    // The reader always passes CabinetOpenFlags and CabinetOpenMode. -1 on failure.
    CabinetHandle (*open)(const char* path, int32_t flags, int32_t mode);
    // Bytes read; anything other than count is a failure, except when a name
    // is read, where only 0 or less is.
    int32_t (*read)(CabinetHandle handle, void* buffer, uint32_t count);
    // Bytes written; anything other than count is a failure.
    int32_t (*write)(CabinetHandle handle, const void* buffer, uint32_t count);
    // 0 on success. Only looked at when leaving a cabinet for the next one.
    int32_t (*close)(CabinetHandle handle);
    // origin 0 from the start, 1 from the current position; the new
    // position, or -1 on failure.
    int32_t (*seek)(CabinetHandle handle, int32_t offset, int32_t origin);
};

constexpr int32_t CabinetOpenFlags = 0x8000;  // untranslated bytes, read only
constexpr int32_t CabinetOpenMode = 0x180;    // owner read and write permission

struct CabinetReader;

// A new reader, or null with CabNoMemory recorded. decoderOption is handed
// unchanged to the Quantum decoder.
CabinetReader* CabinetReaderCreate(const CabinetIoCallbacks* io, int32_t decoderOption,
                                   CabinetErrorRecord* errors);

// Reads 36 bytes from handle at its current position (no seek before or
// after). False without recording anything when they are not a cabinet
// header; false with CabBadVersion when the version is not 1.3.
bool CabinetReaderIsCabinet(CabinetReader* reader, CabinetHandle handle, CabinetInfo* info);

// Opens cabinetPath followed directly by cabinetName (the path carries its
// own trailing separator) and walks its files, notifying the client, moving
// into the next cabinets of a chained set as far as a file's data reaches.
// flags is ignored. True when the walk ended normally; false with the cause
// in the error record. Both handles on the cabinet are closed on return; the
// decoder and buffers stay for the next call.
bool CabinetReaderCopy(CabinetReader* reader, const char* cabinetName, const char* cabinetPath,
                       int32_t flags, CabinetNotify notify, CabinetDecrypt decrypt,
                       void* userContext);

// Releases the decoder and every buffer, closes any handle still open and
// frees the reader. Always true.
bool CabinetReaderDestroy(CabinetReader* reader);
