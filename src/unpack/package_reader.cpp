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

PackageInfo ReadPackageInfo(std::span<const uint8_t> file) {
    PackageInfo info;
    info.fileSize = file.size();
    PeImage image;
    if (const PeFault fault = ReadPeImage(file.data(), file.size(), &image); fault != PeFault::none)
        throw std::runtime_error(std::string("not a package: no Windows executable image at the start (") +
                                 PeFaultText(fault) + ")");
    if (!PeImageEnd(image, &info.imageEnd))
        throw std::runtime_error("not a package: the executable's sections end past 4 GB");
    if (info.imageEnd >= file.size()) throw std::runtime_error("not a package: nothing is appended to the executable");
    if (file.size() - info.imageEnd < 4) throw std::runtime_error("bad package header: the header length is cut off");
    info.headerLength = LeBytes{file.data(), file.size()}.U32(info.imageEnd);
    if (info.headerLength == 0) throw std::runtime_error("bad package header: the header length is 0");
    const uint64_t headerAt = uint64_t(info.imageEnd) + 4;
    if (info.headerLength > file.size() - headerAt)
        throw std::runtime_error("bad package header: " + std::to_string(info.headerLength) +
                                 " header bytes announced, only " + std::to_string(file.size() - headerAt) +
                                 " bytes follow");
    Bytes header(file.begin() + headerAt, file.begin() + headerAt + info.headerLength);
    DescrambleHeader(header.data(), info.headerLength);
    auto layout = std::make_unique<HeaderLayout>();
    if (ParseHeaderLayout(header.data(), info.headerLength, layout.get()) != 0)
        throw std::runtime_error(std::memcmp(header.data(), headerMagic, std::min<size_t>(3, header.size())) != 0
                                     ? "bad package header: the magic is not \"SCG\""
                                     : "bad package header: its fixed part or a record runs past its end");

    info.piecesOffset = headerAt + info.headerLength;
    uint64_t at = info.piecesOffset;
    for (uint32_t i = 0; i < layout->pieceCount; ++i) {
        PackagePiece piece{at, layout->pieceSizes[i], {}};
        if (layout->hasCrcTable) piece.crc = layout->pieceCrcs[i];
        info.pieces.push_back(piece);
        at += piece.size;
    }
    info.packageEnd = at;
    if (at > file.size()) {
        info.trailingSize = 0;
    } else {
        info.trailingSize = file.size() - at;
        const auto [certAt, certSize] = PeDirectoryAt(image, peCertificateDirectory);
        info.trailingIsSignature = certSize != 0 && certAt >= at && certAt - at < 8 &&
                                   uint64_t(certAt) + certSize == file.size();
    }

    HeaderRecord r;
    for (uint32_t offset = layout->recordsOffset; NextHeaderRecord(header.data(), info.headerLength, &offset, &r);)
        info.records.push_back({r.type, r.payload ? Bytes(r.payload, r.payload + r.payloadLength) : Bytes{}, r.value});

    // The settings by the stub's own table of header-record rules.
    HeaderSettings h;
    ReadHeaderSettings(header.data(), info.headerLength, *layout, &h);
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
    if (h.showFolderPage.present) o.showFolderPage = h.showFolderPage.value != 0;
    o.extractToTemp = h.extractToTemp.present && h.extractToTemp.value != 0;
    o.welcomePage = h.welcomeMarker;
    return info;
}

bool LooksLikePackage(std::span<const uint8_t> file) {
    try {
        ReadPackageInfo(file);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string StoredPieceFault(std::span<const uint8_t> file, const PackageInfo& info, size_t index, bool checkCrc) {
    const PackagePiece& piece = info.pieces[index];
    const std::string name = "piece " + std::to_string(index + 1);
    if (piece.offset > file.size() || piece.size > file.size() - piece.offset)
        return name + " is cut off: the package is truncated (" + std::to_string(piece.size) + " bytes announced, " +
               std::to_string(piece.offset > file.size() ? 0 : file.size() - piece.offset) + " present)";
    if (checkCrc && piece.crc) {
        const uint32_t crc = Crc32(file.data() + piece.offset, piece.size);
        if (crc != *piece.crc) {
            char text[96];
            std::snprintf(text, sizeof text, " is damaged: CRC-32 %08x, the header says %08x", crc, *piece.crc);
            return name + text;
        }
    }
    return {};
}

std::span<const uint8_t> StoredPiece(std::span<const uint8_t> file, const PackageInfo& info, size_t index) {
    if (std::string fault = StoredPieceFault(file, info, index, false); !fault.empty()) throw std::runtime_error(fault);
    return file.subspan(info.pieces.at(index).offset, info.pieces[index].size);
}

bool PasswordMatches(const PackageInfo& info, const std::string& password) {
    if (!info.passwordCheck) return true;
    // The stub reads at most 127 characters of a typed password.
    const std::string typed = password.substr(0, maxPasswordLength);
    return PasswordCheckOf(typed.c_str()) == *info.passwordCheck;
}

Bytes PlainPiece(std::span<const uint8_t> file, const PackageInfo& info, size_t index, const std::string& password) {
    const auto stored = StoredPiece(file, info, index);
    Bytes piece(stored.begin(), stored.end());
    if (!info.passwordCheck) return piece;
    if (!PasswordMatches(info, password))
        throw std::runtime_error(password.empty() ? "the package is protected by a password: give it with --password"
                                                  : "wrong password");
    // Like the stub: an empty password (which can only pass a check made for
    // the empty text) leaves the pieces as stored.
    const std::string typed = password.substr(0, maxPasswordLength);
    if (typed.empty()) return piece;
    TransformPieceBytes(piece.data(), piece.size(), 0, typed.data(), typed.size());
    return piece;
}
