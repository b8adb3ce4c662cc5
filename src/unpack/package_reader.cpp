/*
 * Reads a package laid out as a Windows executable image followed by a 4-byte little-endian header
 * length, a scrambled header, and the pieces back to back. PackageSource hides whether the bytes
 * come from a seekable file or from memory. ReadPackageInfo reads only the image headers and the
 * package header, and derives each piece's offset by summing the announced sizes. The piece
 * functions then check a piece against the file and its CRC, test the password against the check
 * value, and decipher bytes in place.
 */
#include "unpack/package_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "codecs/little_endian.h"
#include "package/package_check.h"
#include "package/header_settings.h"
#include "package/package_format.h"
#include "package/pe_image.h"

// std::ios::ate opens the stream at its end, so tellg gives the file size; a negative position
// means the stream cannot report one, and the file is refused rather than read with an unknown
// size.
PackageSource PackageSource::OpenFile(const std::string& path) {
    PackageSource source;
    source.file_ = std::make_shared<std::ifstream>(path, std::ios::binary | std::ios::ate);
    if (!*source.file_) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    const std::streamoff size = source.file_->tellg();
    if (size < 0) throw std::runtime_error("cannot read " + path + " (not a regular file?)");
    source.size_ = uint64_t(size);
    return source;
}

bool PackageSource::ReadAt(uint64_t offset, void* buffer, size_t count) const {
    // The test is written as count > size_ - offset so that offset plus count cannot wrap; e.g.
    // size_ 100, offset 90, count 20 fails because 20 > 10.
    if (offset > size_ || count > size_ - offset) return false;
    if (!file_) {
        // memcpy is skipped for a zero count, since an empty span's data pointer may be null.
        if (count) std::memcpy(buffer, bytes_.data() + offset, count);
        return true;
    }
    // A previous short read leaves eof or fail set on the shared stream, which would make this
    // seek and read fail; clear() resets them first.
    file_->clear();
    file_->seekg(std::streamoff(offset));
    return bool(file_->read(static_cast<char*>(buffer), std::streamsize(count)));
}

Bytes PackageSource::Read(uint64_t offset, size_t count) const {
    Bytes bytes(count);
    if (!ReadAt(offset, bytes.data(), count))
        throw std::runtime_error("the file cannot be read at offset " + std::to_string(offset));
    return bytes;
}

PackageInfo ReadPackageInfo(const PackageSource& file) {
    PackageInfo info;
    info.fileSize = file.size();
    // The headers lie in the image's first pages; 64 KB holds any our tool writes or signs.
    const Bytes headers = file.Read(0, size_t(std::min<uint64_t>(file.size(), 64 * 1024)));
    PeImage image;
    if (const PeFault fault = ReadPeImage(headers.data(), headers.size(), &image); fault != PeFault::none)
        throw std::runtime_error(std::string("not a package: no Windows executable image at the start (") +
                                 PeFaultText(fault) + ")");
    if (!PeImageEnd(image, &info.imageEnd))
        throw std::runtime_error("not a package: the executable's sections end past 4 GB");
    // The package starts where the image's sections end, so a file that ends at or before that
    // point has nothing appended.
    if (info.imageEnd >= file.size()) throw std::runtime_error("not a package: nothing is appended to the executable");
    if (file.size() - info.imageEnd < 4) throw std::runtime_error("bad package header: the header length is cut off");
    // The first 4 bytes after the image hold the header's length, little-endian; the header itself
    // starts 4 bytes later, at headerAt.
    info.headerLength = LoadLe32(file.Read(info.imageEnd, 4).data());
    if (info.headerLength == 0) throw std::runtime_error("bad package header: the header length is 0");
    const uint64_t headerAt = uint64_t(info.imageEnd) + 4;
    // The length is compared against the bytes left, not added to headerAt, so a large length
    // cannot overflow; e.g. a 0x7000-byte file with imageEnd 0x6000 gives headerAt 0x6004 and
    // allows at most 0xFFC header bytes.
    if (info.headerLength > file.size() - headerAt)
        throw std::runtime_error("bad package header: " + std::to_string(info.headerLength) +
                                 " header bytes announced, only " + std::to_string(file.size() - headerAt) +
                                 " bytes follow");
    Bytes header = file.Read(headerAt, info.headerLength);
    // The header is stored scrambled; every structural check below runs on the descrambled copy.
    DescrambleHeader(header.data(), info.headerLength);
    auto layout = std::make_unique<HeaderLayout>();
    // A parse failure is split by the first three descrambled bytes (fewer for a shorter header):
    // a wrong magic means this is not such a header at all, otherwise the header is recognised but
    // a part of it overruns.
    if (ParseHeaderLayout(header.data(), info.headerLength, layout.get()) != 0)
        throw std::runtime_error(std::memcmp(header.data(), headerMagic, std::min<size_t>(3, header.size())) != 0
                                     ? "bad package header: the magic is not \"SCG\""
                                     : "bad package header: its fixed part or a record runs past its end");

    info.piecesOffset = headerAt + info.headerLength;
    uint64_t at = info.piecesOffset;
    // Each piece's offset is the sum of the sizes before it; e.g. piecesOffset 1000 with sizes 300
    // and 200 gives offsets 1000 and 1300 and a packageEnd of 1500. Nothing here checks that the
    // pieces lie within the file.
    for (uint32_t i = 0; i < layout->pieceCount; ++i) {
        PackagePiece piece{at, layout->pieceSizes[i], {}};
        if (layout->hasCrcTable) piece.crc = layout->pieceCrcs[i];
        info.pieces.push_back(piece);
        at += piece.size;
    }
    info.packageEnd = at;
    // When the pieces run past the file there are no trailing bytes to classify; the truncation is
    // reported by StoredPieceFault.
    if (at > file.size()) {
        info.trailingSize = 0;
    } else {
        info.trailingSize = file.size() - at;
        const auto [certAt, certSize] = PeDirectoryAt(image, peCertificateDirectory);
        // Trailing bytes count as a signature only when the certificate directory starts at most 7
        // bytes after the last piece and the table ends exactly at the end of the file.
        info.trailingIsSignature = certSize != 0 && certAt >= at && certAt - at < 8 &&
                                   uint64_t(certAt) + certSize == file.size();
    }

    HeaderRecord r;
    // Each record's payload is copied out, because header is a local buffer that ends with this
    // call.
    for (uint32_t offset = layout->recordsOffset; NextHeaderRecord(header.data(), info.headerLength, &offset, &r);)
        info.records.push_back({r.type, r.payload ? Bytes(r.payload, r.payload + r.payloadLength) : Bytes{}, r.value});

    // The settings by the stub's own table of header-record rules.
    HeaderSettings h;
    ReadHeaderSettings(header.data(), info.headerLength, *layout, &h);
    // text and item turn an absent payload into nullopt, so that "not set" stays distinct from an
    // empty value.
    auto text = [](const HeaderPayload& p) -> std::optional<std::string> {
        if (!p.present) return std::nullopt;
        return std::string(p.bytes, p.bytes + p.length);
    };
    auto item = [](const HeaderPayload& p) -> std::optional<Bytes> {
        if (!p.present) return std::nullopt;
        return Bytes(p.bytes, p.bytes + p.length);
    };
    PackageOptions& o = info.options;
    o.crcTable = layout->hasCrcTable;
    o.title = text(h.title);
    o.startPrompt = text(h.startPrompt);
    o.licenseText = text(h.licenseText);
    o.runCommand = text(h.runCommand);
    o.runArguments = text(h.runArguments);
    o.targetFolder = text(h.targetFolder);
    // The check value is taken only with its text record; without that record passwordCheck stays
    // empty, which PasswordMatches treats as no protection.
    if (h.passwordCheckText.present) {
        info.passwordCheckText = *text(h.passwordCheckText);
        info.passwordCheck = h.passwordCheckValue;
    }
    o.welcomeText = item(h.welcomeText);
    o.languageFile = item(h.languageFile);
    o.extensionLibrary = item(h.extensionLibrary);
    if (h.showCommand.present) o.showCommand = h.showCommand.value;
    o.noWelcome = h.optionFlags.present && (h.optionFlags.value & OptionNoWelcome) != 0;
    o.keepFolderPaths = KeepsFolderPathsOf(h);
    o.extensionEntries = h.extensionEntries.present ? h.extensionEntries.value : 0;
    // Without the record, showFolderPage keeps its PackageOptions default, whereas extractToTemp
    // becomes false.
    if (h.showFolderPage.present) o.showFolderPage = h.showFolderPage.value != 0;
    o.extractToTemp = h.extractToTemp.present && h.extractToTemp.value != 0;
    o.welcomePage = h.welcomeMarker;
    return info;
}

// Any std::runtime_error from the full read means "not a package"; other exceptions, such as
// allocation failures, still propagate.
bool LooksLikePackage(const PackageSource& file) {
    try {
        ReadPackageInfo(file);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string StoredPieceFault(const PackageSource& file, const PackageInfo& info, size_t index, bool checkCrc) {
    const PackagePiece& piece = info.pieces[index];
    const std::string name = "piece " + std::to_string(index + 1);
    // The bounds test avoids overflow, as in ReadAt; the count reported as present is 0 when the
    // piece starts beyond the file.
    if (piece.offset > file.size() || piece.size > file.size() - piece.offset)
        return name + " is cut off: the package is truncated (" + std::to_string(piece.size) + " bytes announced, " +
               std::to_string(piece.offset > file.size() ? 0 : file.size() - piece.offset) + " present)";
    // A piece without a CRC in the header passes the CRC check unread.
    if (checkCrc && piece.crc) {
        // The piece is read through a buffer of at most 1 MiB, so a 2.5 MiB piece takes reads of
        // 1, 1 and 0.5 MiB; a zero-size piece reads nothing, and its CRC comes out 0.
        Bytes part(std::min<size_t>(piece.size, 1 << 20));
        // The register starts at all ones and is complemented after the last part.
        uint32_t crc = 0xFFFFFFFFu;
        for (uint64_t done = 0; done < piece.size;) {
            const size_t count = size_t(std::min<uint64_t>(part.size(), piece.size - done));
            if (!file.ReadAt(piece.offset + done, part.data(), count)) return name + " cannot be read";
            crc = Crc32Update(part.data(), count, crc);
            done += count;
        }
        crc = ~crc;
        if (crc != *piece.crc) {
            char text[96];
            std::snprintf(text, sizeof text, " is damaged: CRC-32 %08x, the header says %08x", crc, *piece.crc);
            return name + text;
        }
    }
    return {};
}

std::span<const uint8_t> StoredPiece(std::span<const uint8_t> file, const PackageInfo& info, size_t index) {
    // The span converts to an in-memory PackageSource; only the piece's presence is checked here,
    // not its CRC.
    if (std::string fault = StoredPieceFault(file, info, index, false); !fault.empty()) throw std::runtime_error(fault);
    return file.subspan(info.pieces.at(index).offset, info.pieces[index].size);
}

bool PasswordMatches(const PackageInfo& info, const std::string& password) {
    if (!info.passwordCheck) return true;
    // The stub reads at most 127 characters of a typed password.
    const std::string typed = password.substr(0, maxPasswordLength);
    return PasswordCheckOf(typed.c_str()) == *info.passwordCheck;
}

std::string PasswordFault(const PackageInfo& info, const std::string& password) {
    if (PasswordMatches(info, password)) return {};
    return password.empty() ? "the package is protected by a password: give it with --password" : "wrong password";
}

void DecipherPieceBytes(const PackageInfo& info, const std::string& password, uint8_t* bytes, size_t count,
                        uint64_t position) {
    // Like the stub: an empty password (which can only pass a check made for
    // the empty text) leaves the pieces as stored.
    const std::string typed = password.substr(0, maxPasswordLength);
    if (!info.passwordCheck || typed.empty()) return;
    // position lets a part taken from the middle of a piece be deciphered on its own, as the
    // embedded-cabinet reader does; 0 means the piece's start.
    TransformPieceBytes(bytes, count, position, typed.data(), typed.size());
}

Bytes PlainPiece(const PackageSource& file, const PackageInfo& info, size_t index, const std::string& password) {
    // A truncated piece is reported before a password fault, and the piece is read whole only
    // after both checks pass, then deciphered from its start.
    if (std::string fault = StoredPieceFault(file, info, index, false); !fault.empty()) throw std::runtime_error(fault);
    if (std::string fault = PasswordFault(info, password); !fault.empty()) throw std::runtime_error(fault);
    Bytes piece = file.Read(info.pieces[index].offset, info.pieces[index].size);
    DecipherPieceBytes(info, password, piece.data(), piece.size(), 0);
    return piece;
}
