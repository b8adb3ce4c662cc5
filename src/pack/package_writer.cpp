/*
 * Turns package options into header records, serializes them into a header, and assembles the
 * finished package in memory. HeaderRecordsOf validates options and emits records in a fixed
 * order. BuildHeader sizes a buffer and writes the piece sizes, the optional CRCs and the records
 * through HeaderWriter. AssemblePackage places a length-prefixed, scrambled header and then the
 * pieces after a checked stub. WritePackage runs these steps in turn, enciphering the pieces first
 * when a password is set.
 */
#include "pack/package_writer.h"

#include <cstdio>
#include <stdexcept>

#include "package/package_check.h"
#include "pack/lz_item.h"
#include "package/package_format.h"
#include "package/pe_image.h"

// The text's bytes become the payload as they stand, with no terminator; value stays 0 because
// only byte records use it.
PackageRecord TextRecord(uint8_t type, const std::string& text) {
    return PackageRecord{type, Bytes(text.begin(), text.end()), 0};
}

PackageRecord ItemRecord(uint8_t type, Bytes item) { return PackageRecord{type, std::move(item), 0}; }

// A byte record carries its value alone and no payload.
PackageRecord ByteRecord(uint8_t type, uint8_t value) { return PackageRecord{type, {}, value}; }

namespace {

// Names a record type for error messages; any type not listed falls back to "record".
const char* RecordName(uint8_t type) {
    switch (type) {
        case RecordStartPrompt: return "start prompt";
        case RecordLicenseText: return "licence text";
        case RecordTitle: return "title";
        case RecordRunCommand: return "command";
        case RecordRunArguments: return "command arguments";
        case RecordTargetFolder: return "target folder";
        case RecordExtensionLibrary: return "extension library";
        case RecordLanguageFile: return "language file";
        case RecordWelcomeText: return "welcome text";
    }
    return "record";
}

// Only payload records are checked, since types from firstByteRecordType on carry a single value
// byte. Types from RecordExtensionLibrary to RecordWelcomeText get " even compressed" added to the
// message.
void CheckFits(const PackageRecord& record) {
    if (record.type < firstByteRecordType && record.payload.size() > maxRecordPayload)
        throw std::runtime_error(std::string("the ") + RecordName(record.type) + " is " +
                                 std::to_string(record.payload.size()) + " bytes; a package header record holds at most " +
                                 std::to_string(maxRecordPayload) +
                                 (record.type >= RecordExtensionLibrary && record.type <= RecordWelcomeText
                                      ? " even compressed"
                                      : ""));
}

}  // namespace

// Records come out in the order they are pushed here, and some act only after an earlier one, so
// reordering these steps changes the header. Every record is checked against the payload limit
// before return, so an oversized text or item throws here.
std::vector<PackageRecord> HeaderRecordsOf(const PackageOptions& o) {
    std::vector<PackageRecord> records;
    auto text = [&](uint8_t type, const std::optional<std::string>& value) {
        if (value) records.push_back(TextRecord(type, *value));
    };
    text(RecordTitle, o.title);
    text(RecordStartPrompt, o.startPrompt);
    text(RecordLicenseText, o.licenseText);
    // The marker is left out whenever noWelcome is set, even if a welcome page was asked for.
    if (o.welcomePage && !o.noWelcome) records.push_back(TextRecord(RecordWelcomeMarker, ""));
    text(RecordRunCommand, o.runCommand);
    text(RecordRunArguments, o.runArguments);
    // Checked before any target-folder record, so the byte records that depend on it are never
    // written without it.
    if ((o.showFolderPage || o.extractToTemp) && !o.targetFolder)
        throw std::runtime_error("the folder page and extract-to-temp options need a target folder");
    // 153 and 154 act only after record 9.
    if (o.targetFolder) {
        text(RecordTargetFolder, o.targetFolder);
        if (o.showFolderPage) records.push_back(ByteRecord(RecordShowFolderPage, *o.showFolderPage ? 1 : 0));
        if (o.extractToTemp) records.push_back(ByteRecord(RecordExtractToTemp, 1));
    }
    // An empty password adds no check record, and WritePackage then leaves the pieces
    // unenciphered.
    if (!o.password.empty()) {
        if (o.password.size() > maxPasswordLength)
            throw std::runtime_error("the password is longer than " + std::to_string(maxPasswordLength) +
                                     " characters; the package could never be opened");
        // PasswordCheckOf receives c_str(), so an embedded NUL would cut the password short; such
        // a password is refused instead.
        if (o.password.find('\0') != std::string::npos) throw std::runtime_error("the password holds a NUL byte");
        // "%08X" writes eight uppercase hex digits plus a NUL, which fits the 16-byte buffer.
        char check[16];
        std::snprintf(check, sizeof check, "%08X", PasswordCheckOf(o.password.c_str()));
        records.push_back(TextRecord(RecordPasswordCheck, check));
    }
    if (o.keepFolderPaths) records.push_back(TextRecord(RecordFolderPathsMarker, ""));
    // Both options share one flag byte, and its record is written only when at least one bit is
    // set.
    uint8_t flags = uint8_t((o.keepFolderPaths ? OptionFolderPaths : 0) | (o.noWelcome ? OptionNoWelcome : 0));
    if (flags) records.push_back(ByteRecord(RecordOptionFlags, flags));
    if (o.showCommand) records.push_back(ByteRecord(RecordShowCommand, *o.showCommand));
    // An item too large for a record goes in compressed; the stub expands
    // compressed and plain items alike.
    auto item = [&](uint8_t type, const std::optional<Bytes>& value) {
        if (!value) return;
        // Items already compressed go in unchanged and small items stay plain; a compressed item
        // still over the limit makes CheckFits throw.
        const bool squeeze = value->size() > maxRecordPayload && !IsLzCompressedItem(*value);
        records.push_back(ItemRecord(type, squeeze ? LzCompressItem(*value) : *value));
    };
    item(RecordWelcomeText, o.welcomeText);
    item(RecordLanguageFile, o.languageFile);
    // 152 binds entries of the library that an earlier 14 loaded.
    item(RecordExtensionLibrary, o.extensionLibrary);
    // A zero entry value writes nothing, so the library requirement applies only when entries are
    // given.
    if (o.extensionEntries) {
        if (!o.extensionLibrary) throw std::runtime_error("extension entry points given without an extension library");
        records.push_back(ByteRecord(RecordExtensionEntries, o.extensionEntries));
    }
    // Extra records go last, unchanged, and are held to the same size limit.
    records.insert(records.end(), o.extraRecords.begin(), o.extraRecords.end());
    for (const auto& r : records) CheckFits(r);
    return records;
}

Bytes BuildHeader(const std::vector<uint32_t>& pieceSizes, const std::vector<uint32_t>* crcs,
                  const std::vector<PackageRecord>& records) {
    if (pieceSizes.size() > maxPieceCount)
        throw std::runtime_error("a package holds at most " + std::to_string(maxPieceCount) + " pieces");
    // The buffer size comes from the counts: 5 bytes, 8 per piece, 3 plus the payload for each
    // payload record, and 2 for each byte record. Two pieces, a 10-byte title and one byte record
    // give 5 + 16 + 13 + 2 = 36 bytes.
    size_t size = 5 + 8 * pieceSizes.size();
    for (const auto& r : records) size += r.type < firstByteRecordType ? 3 + r.payload.size() : 2;
    // Keeps the size within the uint32_t that HeaderWriterInit takes.
    if (size > 0x7FFFFFFF) throw std::runtime_error("the package header is too large");
    Bytes header(size);
    HeaderWriter writer;
    HeaderWriterInit(&writer, header.data(), uint32_t(header.size()));
    WriteHeaderStart(&writer, uint32_t(pieceSizes.size()), pieceSizes.data(), crcs ? crcs->data() : nullptr);
    for (const auto& r : records) {
        // Records can reach here without passing through HeaderRecordsOf, so the limit is checked
        // again before the payload size is cast to 32 bits.
        CheckFits(r);
        if (r.type < firstByteRecordType)
            WritePayloadRecord(&writer, r.type, r.payload.data(), uint32_t(r.payload.size()));
        else
            WriteByteRecord(&writer, r.type, r.value);
    }
    // The writer sets a flag on failure instead of throwing, so the flag is tested once after all
    // the writes.
    if (writer.failed) throw std::runtime_error("internal error: the package header could not be written");
    // The writer's length replaces the estimate and drops any unused tail.
    header.resize(writer.length);
    return header;
}

// The package is appended straight after the stub, so the stub must be a readable PE image whose
// sections end exactly at its last byte. Trailing bytes or a short file are refused, and the count
// of extra bytes is given when there are any.
void CheckStubImage(std::span<const uint8_t> stub) {
    PeImage image;
    if (const PeFault fault = ReadPeImage(stub.data(), stub.size(), &image); fault != PeFault::none)
        throw std::runtime_error(std::string("the stub is not a Windows executable: ") + PeFaultText(fault));
    uint32_t imageEnd = 0;
    if (!PeImageEnd(image, &imageEnd)) throw std::runtime_error("the stub's sections end past 4 GB");
    if (imageEnd != stub.size())
        throw std::runtime_error("the stub has " +
                                 (imageEnd < stub.size() ? std::to_string(stub.size() - imageEnd) + " bytes after"
                                                         : std::string("fewer bytes than")) +
                                 " its image (a signature, symbols or a package?); use an unsigned, stripped stub "
                                 "and sign the finished package instead");
}

Bytes AssemblePackage(std::span<const uint8_t> stub, const Bytes& header, const std::vector<Bytes>& storedPieces) {
    CheckStubImage(stub);
    Bytes out(stub.begin(), stub.end());
    const uint32_t length = uint32_t(header.size());
    // The length goes first, least significant byte first: a 0x0102-byte header gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(length >> (8 * i)));
    const size_t headerAt = out.size();
    out.insert(out.end(), header.begin(), header.end());
    // Only the header's copy in the output is scrambled; the length prefix before it stays plain.
    ScrambleHeader(out.data() + headerAt, length);
    for (const auto& piece : storedPieces) out.insert(out.end(), piece.begin(), piece.end());
    // Checked after everything is appended, so the whole of stub, header and pieces must fit in 32
    // bits.
    if (out.size() > 0xFFFFFFFFu)
        throw std::runtime_error("the package would exceed 4 GB, which a 32-bit program cannot read");
    return out;
}

Bytes WritePackage(std::span<const uint8_t> stub, const PackageOptions& options, const std::vector<Bytes>& pieces) {
    const auto records = HeaderRecordsOf(options);
    // The pieces are copied, so enciphering leaves the caller's bytes unchanged.
    std::vector<Bytes> stored = pieces;
    std::vector<uint32_t> sizes, crcs;
    for (auto& piece : stored) {
        if (piece.size() > 0xFFFFFFFFu) throw std::runtime_error("a piece exceeds 4 GB");
        if (!options.password.empty())
            EncipherPieceBytes(piece.data(), piece.size(), 0, options.password.data(), options.password.size());
        sizes.push_back(uint32_t(piece.size()));
        // The stub checks the pieces as stored, before deciphering them.
        crcs.push_back(Crc32(piece.data(), piece.size()));
    }
    // Piece sizes always go into the header; the CRCs go in only when crcTable is set.
    return AssemblePackage(stub, BuildHeader(sizes, options.crcTable ? &crcs : nullptr, records), stored);
}
