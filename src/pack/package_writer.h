// Writes self-extracting packages: the stub's image, then the header length,
// the scrambled header and the cabinet pieces, enciphered when the package
// has a password. Errors throw std::runtime_error with a message for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/package_constants.h"  // maxPasswordLength

using Bytes = std::vector<uint8_t>;

// One header record as written: types below 128 carry `payload`, the others
// `value`.
struct PackageRecord {
    uint8_t type = 0;
    Bytes payload;
    uint8_t value = 0;
};

PackageRecord TextRecord(uint8_t type, const std::string& text);
PackageRecord ItemRecord(uint8_t type, Bytes item);
PackageRecord ByteRecord(uint8_t type, uint8_t value);

// The settings a package author chooses. Absent texts write no record; an
// empty one writes an empty record (an empty run command means "no command
// and no finish page").
struct PackageOptions {
    std::optional<std::string> title;         // record 4
    std::optional<std::string> startPrompt;   // record 1
    std::optional<std::string> licenseText;   // record 2
    std::optional<std::string> runCommand;    // record 7
    std::optional<std::string> runArguments;  // record 8
    std::optional<std::string> targetFolder;  // record 9, %digit% tokens allowed
    // Items, stored as given: either raw or in the platform's LZ compressed
    // format, which the stub expands.
    std::optional<Bytes> welcomeText;       // record 16
    std::optional<Bytes> languageFile;      // record 15
    std::optional<Bytes> extensionLibrary;  // record 14
    uint8_t extensionEntries = 0;           // record 152 when not 0 (ExtensionEntry bits)
    std::string password;                   // empty: none. Record 12 holds only its check value.
    std::optional<uint8_t> showCommand;     // record 148
    bool keepFolderPaths = false;           // record 13 and OptionFolderPaths
    bool noWelcome = false;                 // OptionNoWelcome
    bool welcomePage = true;                // record 3: offer the welcome page even without a text
    std::optional<bool> showFolderPage;     // record 153 (needs targetFolder)
    bool extractToTemp = false;             // record 154 (needs targetFolder)
    bool crcTable = true;                   // the piece CRC-32 table
    std::vector<PackageRecord> extraRecords;  // written after all the others, in order
};


// The records of `options`, in the order they are written. Throws when an
// option cannot be represented (a text over 65535 bytes, a password that is
// empty-but-set or too long, folder-page options without a target folder).
std::vector<PackageRecord> HeaderRecordsOf(const PackageOptions& options);

// The descrambled header: fixed part (with CRC values when `crcs` is given)
// and records.
Bytes BuildHeader(const std::vector<uint32_t>& pieceSizes, const std::vector<uint32_t>* crcs,
                  const std::vector<PackageRecord>& records);

// Throws unless `stub` is a PE image that ends where its file ends (no
// signature, symbols or package after its sections).
void CheckStubImage(std::span<const uint8_t> stub);

// The stub's image, the header length, the scrambled `header` and the pieces
// as given (already enciphered when they must be). For tests of odd headers.
// The stub must end where its image ends (no signature, no symbols after the
// sections): the stub finds its package there.
Bytes AssemblePackage(std::span<const uint8_t> stub, const Bytes& header, const std::vector<Bytes>& storedPieces);

// A whole package: `pieces` are the plain cabinet files in order.
Bytes WritePackage(std::span<const uint8_t> stub, const PackageOptions& options, const std::vector<Bytes>& pieces);
