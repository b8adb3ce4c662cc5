/*
 * Unpacks, lists and streams packages by treating each piece as an independent cabinet for the
 * cabinet client. WithPieces opens the file, reads its structure and builds a PackagePieces, whose
 * constructor checks the password, sizes, CRCs and deciphering before any work runs; an exception
 * becomes a failed PackageRunResult. Extraction and listing read each piece in place through
 * EmbeddedCabinet callbacks, which read from the package file and decipher at the given position.
 * ListArchive chooses between this path and a plain cabinet set by the file's first two bytes.
 */
#include "unpack/package_unpack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cabinet/cabinet_format.h"
#include "pack/portable_file.h"
#include "package/pe_image.h"

namespace fs = std::filesystem;

bool IsPackageFile(const std::string& path) {
    // A file shorter than two bytes fails the read and is not taken for a package.
    std::ifstream in(path, std::ios::binary);
    char magic[2] = {};
    return in.read(magic, 2) && magic[0] == peDosMagic[0] && magic[1] == peDosMagic[1];
}

PackagePieces::PackagePieces(PackageSource file, PackageInfo info, std::string password, std::string package)
    : file_(std::move(file)), info_(std::move(info)), password_(std::move(password)), package_(std::move(package)) {
    // The checks run cheapest first: the password against its check value, then every piece's
    // stored bytes and CRC, and only then the deciphering test.
    if (std::string fault = PasswordFault(info_, password_); !fault.empty()) throw std::runtime_error(fault);
    for (size_t i = 0; i < count(); ++i)
        if (std::string fault = StoredPieceFault(file_, info_, i, true); !fault.empty()) throw std::runtime_error(fault);
    // Without a check, or with an empty password, DecipherPieceBytes leaves the bytes as stored,
    // so there is nothing to test.
    if (!info_.passwordCheck || password_.empty()) return;
    for (size_t i = 0; i < count(); ++i) {
        const Bytes start = Start(i, cabinetHeaderSize);
        CabinetHeaderView view;
        // Only the first cabinetHeaderSize bytes of each piece are deciphered; a wrong password
        // shows up as a missing cabinet signature or a size field that differs from the piece's
        // size.
        if (!ReadCabinetHeader(start.data(), start.size(), &view) || view.cabinetSize != info_.pieces[i].size)
            throw std::runtime_error("wrong password: it passes the package's short check value, but piece " +
                                     std::to_string(i + 1) + " does not decipher to a cabinet");
    }
}

std::string PackagePieces::Name(size_t index) const { return package_ + " (piece " + std::to_string(index + 1) + ")"; }

Bytes PackagePieces::Start(size_t index, size_t count) const {
    const PackagePiece& piece = info_.pieces.at(index);
    // Capped at the piece's size; Read throws if those bytes are not in the file.
    Bytes bytes = file_.Read(piece.offset, std::min<size_t>(count, piece.size));
    DecipherPieceBytes(info_, password_, bytes.data(), bytes.size(), 0);
    return bytes;
}

CabinetSetOptions PackagePieces::OptionsFor(size_t index, EmbeddedCabinet& cabinet) const {
    // The callbacks capture this, which is why PackagePieces cannot be copied; the caller's
    // cabinet must outlive the extraction that uses the returned options.
    cabinet.readAt = [this](uint64_t offset, void* buffer, size_t size) { return file_.ReadAt(offset, buffer, size); };
    cabinet.offset = info_.pieces.at(index).offset;
    cabinet.size = info_.pieces[index].size;
    cabinet.decode = [this](uint8_t* bytes, size_t size, uint64_t position) {
        DecipherPieceBytes(info_, password_, bytes, size, position);
    };
    CabinetSetOptions options;
    // Pieces are independent cabinets: a set never reaches outside the
    // package's own pieces.
    options.resolveNext = [](const std::string&, const std::string&) { return std::string(); };
    options.embedded = &cabinet;
    return options;
}

CabinetSetResult PackagePieces::Extract(size_t index, CabinetSink& sink) const {
    // cabinet lives on this frame for the whole ExtractCabinetSet call that points at it.
    EmbeddedCabinet cabinet;
    return ExtractCabinetSet(Name(index), sink, OptionsFor(index, cabinet));
}

CabinetSetResult PackagePieces::List(size_t index) const {
    EmbeddedCabinet cabinet;
    return ListCabinetSet(Name(index), OptionsFor(index, cabinet));
}

namespace {

std::string BaseName(const std::string& name) {
    const size_t slash = name.find_last_of("\\/");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Places every file by its last name part only, as the stub does for a
// package without folder paths; the directory sink keeps the names safe.
class FlatSink : public CabinetSink {
public:
    FlatSink(CabinetSink& inner, bool flatten, const std::function<void(uint64_t)>& progress)
        : inner_(inner), flatten_(flatten), progress_(progress) {}
    bool BeginFile(const CabinetFileEntry& file, std::string& error) override {
        return inner_.BeginFile(Placed(file), error);
    }
    bool Write(const uint8_t* data, size_t size) override {
        // Progress is told the byte count before the write is passed on, whether or not the write
        // succeeds.
        if (progress_) progress_(size);
        return inner_.Write(data, size);
    }
    bool EndFile(const CabinetFileEntry& file, std::string& error) override {
        return inner_.EndFile(Placed(file), error);
    }
    void AbandonFile() override { inner_.AbandonFile(); }

private:
    // Returns a copy, so the caller's entry keeps its full name; e.g. a/b/c.txt or a\b\c.txt is
    // placed as c.txt when flattening.
    CabinetFileEntry Placed(const CabinetFileEntry& file) const {
        CabinetFileEntry placed = file;
        if (flatten_) placed.name = BaseName(file.name);
        return placed;
    }
    CabinetSink& inner_;
    bool flatten_;
    // A reference to the caller's function, which must outlive the sink.
    const std::function<void(uint64_t)>& progress_;
};

void Merge(PackageRunResult& into, const CabinetSetResult& from) {
    // A single failed part makes the whole result fail; files and errors are appended in order.
    into.ok = into.ok && from.ok;
    into.files.insert(into.files.end(), from.files.begin(), from.files.end());
    into.errors.insert(into.errors.end(), from.errors.begin(), from.errors.end());
}

template <typename Work>
PackageRunResult WithPieces(const std::string& package, const std::string& password, Work work) {
    PackageRunResult result;
    try {
        PackageSource file = PackageSource::OpenFile(package);
        PackageInfo info = ReadPackageInfo(file);
        const PackagePieces pieces(std::move(file), std::move(info), password, package);
        work(pieces.info(), pieces, result);
    } catch (const std::exception& e) {
        result.ok = false;
        // The package's fault goes first, prefixed with its path, so errors[0] names it even when
        // merged errors came earlier.
        result.errors.insert(result.errors.begin(), package + ": " + e.what());
    }
    return result;
}

void ExtractPieces(const PackagePieces& pieces, CabinetSink& sink, PackageRunResult& result) {
    // Stops after the first piece whose extraction fails.
    for (size_t i = 0; i < pieces.count() && result.ok; ++i) Merge(result, pieces.Extract(i, sink));
}

}  // namespace

PackageRunResult ExtractPackageFile(const std::string& package, const std::string& folder, const std::string& password,
                                    const ExtractChoices& choices) {
    return WithPieces(package, password, [&](const PackageInfo& info, const PackagePieces& pieces, PackageRunResult& result) {
        // A first pass lists every piece to total the sizes of the files the patterns select, so
        // begin gets the full size before anything is written.
        uint64_t total = 0;
        for (size_t i = 0; i < pieces.count(); ++i)
            for (const auto& entry : pieces.List(i).files)
                if (choices.patterns.empty() || std::any_of(choices.patterns.begin(), choices.patterns.end(),
                                                            [&](const auto& p) { return NameMatches(p, entry.name); }))
                    total += entry.size;
        std::error_code ec;
        // The folder is made before begin is told the total; a failure throws and is caught by
        // WithPieces.
        fs::create_directories(folder, ec);
        if (ec) throw std::runtime_error(folder + ": " + ec.message());
        if (choices.begin) choices.begin(total);
        // Bytes pass through the selecting sink, then the flattening sink (active when the package
        // does not keep folder paths), then the directory sink that writes them.
        DirectorySink directory(folder, choices.keepExisting);
        FlatSink flat(directory, !info.options.keepFolderPaths, choices.advance);
        SelectingSink sink(flat, choices.patterns, choices.log);
        ExtractPieces(pieces, sink, result);
        result.kept = directory.kept();
        result.unmatched = sink.Unmatched();
    });
}

PackageRunResult StreamPackageFile(const std::string& package, const std::string& password, CabinetSink& sink) {
    return WithPieces(package, password, [&](const PackageInfo&, const PackagePieces& pieces, PackageRunResult& result) {
        ExtractPieces(pieces, sink, result);
    });
}

PackageRunResult ListPackageFile(const std::string& package, const std::string& password) {
    return WithPieces(package, password, [&](const PackageInfo&, const PackagePieces& pieces, PackageRunResult& result) {
        for (size_t i = 0; i < pieces.count(); ++i) Merge(result, pieces.List(i));
    });
}

std::string UnreadableFault(const std::string& path) {
    // errno is cleared so that a value left from earlier is not reported; if fopen fails without
    // setting it, a generic text is used.
    errno = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        std::fclose(file);
        return {};
    }
    return path + ": " + (errno ? std::strerror(errno) : "cannot be opened");
}

PackageRunResult ListArchive(const std::string& path, const std::string& password) {
    // An unreadable path is reported here with its reason, since IsPackageFile would only return
    // false for it.
    if (std::string fault = UnreadableFault(path); !fault.empty()) {
        PackageRunResult result;
        result.ok = false;
        result.errors.push_back(fault);
        return result;
    }
    if (IsPackageFile(path)) return ListPackageFile(path, password);
    // A file not starting with the executable magic is listed as a cabinet set that follows its
    // next-cabinet names; the password is not used.
    const CabinetSetResult set = ListCabinetSet(path);
    PackageRunResult result;
    Merge(result, set);
    return result;
}
