#include "unpack/package_unpack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "pack/portable_file.h"
#include "package/pe_image.h"

namespace fs = std::filesystem;

bool IsPackageFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[2] = {};
    return in.read(magic, 2) && magic[0] == peDosMagic[0] && magic[1] == peDosMagic[1];
}

PieceFiles::PieceFiles(std::span<const uint8_t> file, const PackageInfo& info, const std::string& password) {
    if (!PasswordMatches(info, password))
        throw std::runtime_error(password.empty() ? "the package is protected by a password: give it with --password"
                                                  : "wrong password");
    for (size_t i = 0; i < info.pieces.size(); ++i)
        if (std::string fault = StoredPieceFault(file, info, i, true); !fault.empty()) throw std::runtime_error(fault);
#ifdef _WIN32
    folder_ = MakeTemporaryFolder("karvello-");
    if (folder_.empty()) throw std::runtime_error("cannot make a temporary folder");
#else
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/karvello-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder in " + pattern + ": " + std::strerror(errno));
    folder_ = pattern;
#endif
    try {
        for (size_t i = 0; i < info.pieces.size(); ++i) {
            const std::string path = folder_ + "/piece" + std::to_string(i + 1) + ".cab";
            const Bytes piece = PlainPiece(file, info, i, password);
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
            if (!out.flush()) throw std::runtime_error("cannot write the temporary file " + path);
            paths_.push_back(path);
        }
    } catch (...) {
        // No destructor runs for a constructor that throws.
        std::error_code ec;
        fs::remove_all(folder_, ec);
        throw;
    }
}

PieceFiles::~PieceFiles() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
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
        if (progress_) progress_(size);
        return inner_.Write(data, size);
    }
    bool EndFile(const CabinetFileEntry& file, std::string& error) override {
        return inner_.EndFile(Placed(file), error);
    }
    void AbandonFile() override { inner_.AbandonFile(); }

private:
    CabinetFileEntry Placed(const CabinetFileEntry& file) const {
        CabinetFileEntry placed = file;
        if (flatten_) placed.name = BaseName(file.name);
        return placed;
    }
    CabinetSink& inner_;
    bool flatten_;
    const std::function<void(uint64_t)>& progress_;
};

void Merge(PackageRunResult& into, const CabinetSetResult& from) {
    into.ok = into.ok && from.ok;
    into.files.insert(into.files.end(), from.files.begin(), from.files.end());
    into.errors.insert(into.errors.end(), from.errors.begin(), from.errors.end());
}

template <typename Work>
PackageRunResult WithPieces(const std::string& package, const std::string& password, Work work) {
    PackageRunResult result;
    try {
        const Bytes file = ReadWholeFile(package);
        const PackageInfo info = ReadPackageInfo(file);
        PieceFiles pieces(file, info, password);
        work(info, pieces, result);
    } catch (const std::exception& e) {
        result.ok = false;
        result.errors.insert(result.errors.begin(), package + ": " + e.what());
    }
    return result;
}

// Pieces are independent cabinets: a set never reaches outside the package's
// own pieces.
void ExtractPieces(const PieceFiles& pieces, CabinetSink& sink, PackageRunResult& result) {
    for (const auto& path : pieces.paths()) {
        CabinetSetOptions options;
        options.resolveNext = [](const std::string&, const std::string&) { return std::string(); };
        Merge(result, ExtractCabinetSet(path, sink, options));
        if (!result.ok) break;
    }
}

}  // namespace

PackageRunResult ExtractPackageFile(const std::string& package, const std::string& folder, const std::string& password,
                                    const ExtractChoices& choices) {
    return WithPieces(package, password, [&](const PackageInfo& info, const PieceFiles& pieces, PackageRunResult& result) {
        uint64_t total = 0;
        for (const auto& path : pieces.paths())
            for (const auto& entry : ListCabinetSet(path).files)
                if (choices.patterns.empty() || std::any_of(choices.patterns.begin(), choices.patterns.end(),
                                                            [&](const auto& p) { return NameMatches(p, entry.name); }))
                    total += entry.size;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw std::runtime_error(folder + ": " + ec.message());
        if (choices.begin) choices.begin(total);
        DirectorySink directory(folder, choices.keepExisting);
        FlatSink flat(directory, !info.options.keepFolderPaths, choices.advance);
        SelectingSink sink(flat, choices.patterns, choices.log);
        ExtractPieces(pieces, sink, result);
        result.kept = directory.kept();
        result.unmatched = sink.Unmatched();
    });
}

PackageRunResult StreamPackageFile(const std::string& package, const std::string& password, CabinetSink& sink) {
    return WithPieces(package, password, [&](const PackageInfo&, const PieceFiles& pieces, PackageRunResult& result) {
        ExtractPieces(pieces, sink, result);
    });
}

PackageRunResult ListPackageFile(const std::string& package, const std::string& password) {
    return WithPieces(package, password, [&](const PackageInfo&, const PieceFiles& pieces, PackageRunResult& result) {
        for (const auto& path : pieces.paths()) Merge(result, ListCabinetSet(path));
    });
}

std::string UnreadableFault(const std::string& path) {
    errno = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        std::fclose(file);
        return {};
    }
    return path + ": " + (errno ? std::strerror(errno) : "cannot be opened");
}

PackageRunResult ListArchive(const std::string& path, const std::string& password) {
    if (std::string fault = UnreadableFault(path); !fault.empty()) {
        PackageRunResult result;
        result.ok = false;
        result.errors.push_back(fault);
        return result;
    }
    if (IsPackageFile(path)) return ListPackageFile(path, password);
    const CabinetSetResult set = ListCabinetSet(path);
    PackageRunResult result;
    Merge(result, set);
    return result;
}
