// Constants of the package format, shared by the Win32 stub (which reads a
// package appended to its own file) and by `karvello build` (which writes
// one). Changing any value here makes every package built before unreadable
// by the new stub and the other way round, so they are fixed for good.
//
// Layout of a package file:
//   [executable image, E bytes][u32 headerLength][scrambled header][piece 1]...
// Layout of the header once descrambled:
//   "SCG" | u8 pieceCount N | N x u32 piece sizes | u8 tag | (tag 18: N x u32
//   piece CRC-32 values) | records ...
// A record is a type byte T; T >= 128 is followed by one value byte, T < 128
// by a u16 payload length and the payload.
//
// Portable: built for the host and for the Win32 stub.
#pragma once

#include <cstdint>

// --- Header scrambling -------------------------------------------------------
// Each header byte is stored with its halves swapped, all bits complemented and
// XORed with a running key. The key starts at headerKeySeed, rises by one per
// byte up to and including headerKeyBound, then starts again at the seed: a
// cycle of 141 keys. The scrambling only keeps the header's texts from being
// read at a glance; it protects nothing.
constexpr uint8_t headerKeySeed = 0x2D;
constexpr uint8_t headerKeyBound = 0xB9;
static_assert(headerKeySeed <= headerKeyBound, "the key must rise from the seed to the bound");

// --- Fixed part of the header ---------------------------------------------------
constexpr uint8_t headerMagic[3] = {'S', 'C', 'G'};
// A tag byte of this value after the piece sizes announces the CRC-32 table.
constexpr uint8_t headerCrcTableTag = 18;
// The piece count is one byte.
constexpr uint32_t maxPieceCount = 255;
// The stub is a 32-bit program: the pieces' offset, each piece's size and
// their sum are u32 values, so a whole package stays within 4 GB.
constexpr uint64_t maxPackageSize = 0xFFFFFFFF;
// The longest payload a record with a length field can carry.
constexpr uint32_t maxRecordPayload = 0xFFFF;
// Records with a type below this carry a u16 length and a payload; from this
// type on they carry one value byte.
constexpr uint8_t firstByteRecordType = 128;

// --- Record types -----------------------------------------------------------------
enum PackageRecordType : uint8_t {
    RecordStartPrompt = 1,       // text: yes/no question asked before anything else
    RecordLicenseText = 2,       // text: licence page (rich text when it starts with "{\rtf1")
    RecordWelcomeMarker = 3,     // text, content unused: asks for the welcome page (also 5, 6, 10, 11, 17)
    RecordTitle = 4,             // text: caption of boxes and of the wizard
    RecordWelcomeMarker5 = 5,
    RecordWelcomeMarker6 = 6,
    RecordRunCommand = 7,        // text: command run after extraction (present and empty: none, no finish page)
    RecordRunArguments = 8,      // text: arguments of that command
    RecordTargetFolder = 9,      // text: destination folder, %digit% tokens name system folders
    RecordWelcomeMarker10 = 10,
    RecordWelcomeMarker11 = 11,
    RecordPasswordCheck = 12,    // text: the password check value in hexadecimal
    RecordFolderPathsMarker = 13,  // text, content unused: with OptionFolderPaths keeps cabinet folder paths
    RecordExtensionLibrary = 14,   // item: the extension library
    RecordLanguageFile = 15,       // item: the language file
    RecordWelcomeText = 16,        // item: the welcome page's text
    RecordWelcomeMarker17 = 17,
    RecordUnused19 = 19,           // text, accepted and ignored
    RecordShowCommand = 148,       // byte: show command of the run command's window
    RecordOptionFlags = 149,       // byte: PackageOption bits
    RecordUnused150 = 150,         // byte, accepted and ignored
    RecordUnused151 = 151,         // byte, accepted and ignored
    RecordExtensionEntries = 152,  // byte: ExtensionEntry bits, needs a record 14 before it
    RecordShowFolderPage = 153,    // byte 0/1, needs a record 9 before it
    RecordExtractToTemp = 154,     // byte 0/1, needs a record 9 before it
};

// Values of record 148: how the command's window is shown. Any other value
// gives the command the show value the package itself was started with.
enum ShowCommandValue : uint8_t {
    ShowCommandNormal = 0,
    ShowCommandMinimized = 1,
    ShowCommandMaximized = 2,
    ShowCommandAsStarted = 3,  // the package's own start-up information, unchanged
};

// The names the tool gives those values, in value order.
inline constexpr const char* showCommandNames[] = {"normal", "minimized", "maximized", "as-started"};

// Whether a record's mere presence asks for the welcome page.
constexpr bool IsWelcomeMarkerRecord(uint8_t type) {
    return type == 3 || type == 5 || type == 6 || type == 10 || type == 11 || type == 17;
}

// Bits of record 149.
enum PackageOption : uint8_t {
    OptionFolderPaths = 1,  // keep the folder paths stored in the cabinets (with record 13)
    OptionNoWelcome = 2,    // never show the welcome page
};

// Bits of record 152: which exports of the extension library to bind.
enum ExtensionEntry : uint8_t {
    EntryPackageStartup = 1,
    EntryUnpackFile = 2,
    EntryPackageShutdown = 4,
};

// --- Password and piece encryption ---------------------------------------------
// The check value of a password is its CRC-32 put through CheckTransform, each
// of whose four bytes ends XORed with passwordCheckXor. Only 14 bits of the
// CRC-32 survive the transform, so many texts pass the check of any package.
constexpr uint8_t passwordCheckXor = 0x5C;
// The longest password the stub takes (what is typed beyond is not read).
constexpr uint32_t maxPasswordLength = 127;

// Byte i of the key stream that enciphers a piece is the password's character
// i XOR pieceKeyConstant[i mod 4]; the stream repeats with the password's
// length. A repeating XOR: it keeps out casual users and is not encryption.
constexpr uint8_t pieceKeyConstant[4] = {0x4B, 0xA3, 0x1F, 0xD6};
