/*
 * Gathers the files to pack from named files and folders, checks each name part against Windows
 * rules and UTF-8, and turns each surviving file into an InputFile with its stored name, DOS date
 * and attributes; CollectFiles then reads them whole into memory. BuildPieces cuts such a list
 * into cabinets within a size limit by grouping on a deflate estimate and rebuilding with one file
 * fewer while a cabinet comes out too large. ExportedEntryBits reads the entry-point names a PE
 * image exports, and ParseEntryList gives the same bits from text. StubSearchPaths and
 * DefaultStubPath find the stub beside the tool.
 */
#include "pack/package_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string_view>

#include "cabinet/cabinet_format.h"
#include "codecs/little_endian.h"
#include "pack/package_writer.h"  // Bytes
#include "pack/portable_file.h"
#include "package/package_constants.h"
#include "package/windows_names.h"

namespace fs = std::filesystem;

namespace {

// Folds only ASCII A–Z, so names that differ only in the case of non-ASCII letters are not seen as
// colliding.
std::string FoldCase(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Names are stored as UTF-8 and marked so (see FileEntry): a name whose
// bytes are no UTF-8 (a Latin-1 name on a POSIX disk) would unpack garbled.
bool IsUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = uint8_t(s[i]);
        // The lead byte's top bits give the number of continuation bytes: 110xxxxx gives 1,
        // 1110xxxx 2, 11110xxx 3; a stray continuation byte or 0xF8 and above gets 9 and fails.
        // Example: 0xC3 >> 5 is 6, so one more byte.
        size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80, and a sequence must end
        // inside the string.
        if (more == 9 || (more && (c < 0xC2 || i + more >= s.size()))) return false;
        // 0x3F >> more keeps the lead byte's payload bits: 0x1F for two-byte forms, 0x0F for
        // three, 0x07 for four.
        uint32_t code = more ? c & (0x3F >> more) : c;
        for (size_t k = 1; k <= more; ++k) {
            if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
            code = code << 6 | (uint8_t(s[i + k]) & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF;
        // E0 80 80 decodes to 0, below 0x800, and fails.
        if ((more == 2 && (code < 0x800 || (code >= 0xD800 && code < 0xE000))) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += more + 1;
    }
    return true;
}

// The name of a path part as UTF-8 (on Windows, from its UTF-16 form).
std::string Utf8Name(const fs::path& part) {
    // u8string gives the name as UTF-8 code units, copied byte for byte into a plain string.
    const auto text = part.u8string();
    return std::string(text.begin(), text.end());
}

// A name part the stub could not create on Windows; it would fail midway.
void CheckNamePart(const std::string& part, const fs::path& path) {
    if (const NameFault fault = FaultOfNamePart(part.data(), part.size()); fault != NameFault::None)
        throw std::runtime_error(path.string() + ": " + NameFaultText(fault));
    if (!IsUtf8(part))
        throw std::runtime_error(path.string() + ": the name is not UTF-8 (rename it, e.g. with convmv)");
}

InputFile FileEntry(const fs::path& path, std::string storedName) {
    FileFacts facts;
    std::error_code ec;
    // The size comes from the filesystem call; the message prefers its error code and otherwise
    // reports errno after ExamineFile fails.
    const uintmax_t size = fs::file_size(path, ec);
    if (!ExamineFile(path.string(), facts) || ec)
        throw std::runtime_error("cannot read " + path.string() + ": " + (ec ? ec.message() : std::strerror(errno)));
    InputFile f;
    f.path = path.string();
    f.name = std::move(storedName);
    f.size = size;
    DosDateTimeOf(facts.modified, &f.date, &f.time);
    // 0x20 is the archive bit, always set; 0x01 read-only; 0x02 hidden.
    f.attributes = 0x20;
    if (facts.readOnly) f.attributes |= 0x01;
    const std::string base = path.filename().string();
    // Only the file's own name counts for the leading dot, not the names of the folders above it.
    if (facts.hidden || (!base.empty() && base[0] == '.')) f.attributes |= 0x02;
    // Names made only of ASCII bytes leave the flag clear.
    if (std::any_of(f.name.begin(), f.name.end(), [](char c) { return uint8_t(c) >= 0x80; }))
        f.attributes |= FileAttributeNameIsUtf;
    return f;
}

}  // namespace

std::vector<InputFile> CollectInputs(const std::vector<std::string>& inputs, bool keepPaths,
                                     const std::vector<std::string>& exclude) {
    // Stored name -> where it came from, to name both sides of a collision.
    std::vector<std::pair<std::string, fs::path>> found;
    for (const auto& input : inputs) {
        const fs::path root(input);
        std::error_code ec;
        const auto status = fs::status(root, ec);
        // fs::status follows links, so a link given directly is packed as the file it points to.
        if (ec || !fs::exists(status)) throw std::runtime_error("no such file or folder: " + input);
        if (fs::is_regular_file(status)) {
            // A file given directly is stored under its bare name even when keepPaths is set.
            CheckNamePart(Utf8Name(root.filename()), root);
            found.emplace_back(Utf8Name(root.filename()), root);
            continue;
        }
        if (!fs::is_directory(status)) throw std::runtime_error("not a file or folder: " + input);
        // Links to folders are not followed: they could loop.
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) throw std::runtime_error("cannot read folder " + input + ": " + ec.message());
            // Links to folders count as folders here and are skipped, while a link to a regular
            // file is packed.
            if (it->is_directory()) continue;
            if (!it->is_regular_file())
                throw std::runtime_error("not a regular file: " + it->path().string() + " (devices and pipes cannot be packed)");
            std::string name;
            // Every part of the relative path is checked even without keepPaths, though only the
            // last one is then stored.
            for (const auto& part : fs::relative(it->path(), root)) {
                CheckNamePart(Utf8Name(part), it->path());
                name += (name.empty() ? "" : "\\") + Utf8Name(part);
            }
            found.emplace_back(keepPaths ? name : Utf8Name(it->path().filename()), it->path());
        }
        // The increment that ends the loop can set ec after the body's own check.
        if (ec) throw std::runtime_error("cannot read folder " + input + ": " + ec.message());
    }
    // Exclusion compares file identity, so another spelling of the same path still matches; when
    // the comparison fails, for example because the excluded file does not yet exist, nothing is
    // removed.
    std::erase_if(found, [&](const auto& entry) {
        return std::any_of(exclude.begin(), exclude.end(), [&](const std::string& path) {
            std::error_code ec;
            return fs::equivalent(entry.second, path, ec);
        });
    });
    // Sorting by stored name, then by path, makes the output order repeatable and puts entries of
    // one name side by side for the unique step below.
    std::sort(found.begin(), found.end());
    // The same file named twice (a folder and a file inside it) is packed once.
    found.erase(std::unique(found.begin(), found.end(),
                            [](const auto& a, const auto& b) {
                                std::error_code ec;
                                return a.first == b.first && fs::equivalent(a.second, b.second, ec);
                            }),
                found.end());
    std::map<std::string, fs::path> byFolded;
    for (const auto& [name, path] : found) {
        // A failed insert means two entries left after deduplication share a name ignoring ASCII
        // case, such as "Readme.txt" and "README.TXT"; both sources are named in the error.
        auto [at, inserted] = byFolded.emplace(FoldCase(name), path);
        if (!inserted)
            throw std::runtime_error(at->second.string() + " and " + path.string() + " would both unpack as \"" + name +
                                     "\"" + (keepPaths ? "" : " (the package drops folder names; use --keep-paths)") +
                                     "; rename one of them");
    }
    std::vector<InputFile> files;
    files.reserve(found.size());
    // Files are examined only after every name check and collision check has passed.
    for (const auto& [name, path] : found) files.push_back(FileEntry(path, name));
    return files;
}

std::vector<CabinetFile> CollectFiles(const std::vector<std::string>& inputs, bool keepPaths,
                                      const std::vector<std::string>& exclude) {
    std::vector<CabinetFile> files;
    for (const auto& input : CollectInputs(inputs, keepPaths, exclude))
        files.push_back({input.name, ReadWholeFile(input.path), input.date, input.time, input.attributes});
    return files;
}

std::vector<std::vector<uint8_t>> BuildPieces(const std::vector<CabinetFile>& files, const CompressionChoice& choice,
                                              uint64_t maxPieceSize, const EncodeProgress& progress) {
    if (files.empty()) throw std::runtime_error("nothing to pack: no files were found in the inputs");
    // The progress callback captures base by reference, so each cabinet reports on top of the
    // input bytes of cabinets already accepted; a rejected attempt reports again from the same
    // base on its rebuild.
    uint64_t base = 0;  // bytes of the pieces already made
    auto build = [&](const std::vector<CabinetFile>& group) {
        return BuildCabinet(group, choice, progress ? EncodeProgress([&](uint64_t done) { progress(base + done); })
                                                    : EncodeProgress());
    };
    if (maxPieceSize == 0) return {build(files)};
    // Group by an estimate (each file deflated alone at zlib's fastest level,
    // which rarely beats the real compressors, plus its table entry), build,
    // and move the last file on whenever a cabinet still comes out too large.
    std::vector<uint64_t> estimate;
    for (const auto& f : files) {
        uLongf size = compressBound(uLong(f.data.size()));
        std::vector<uint8_t> scratch(size);
        // Level 1 is zlib's fastest; on failure the estimate falls back to the raw size.
        if (compress2(scratch.data(), &size, f.data.data(), uLong(f.data.size()), 1) != Z_OK) size = uLongf(f.data.size());
        // A 16-byte entry, the name and its NUL, the deflated size, and 8 bytes for each
        // 32768-byte block plus one. Example: 100000 bytes named "a.txt" deflating to 40000 give
        // 16+5+1+40000+8*4 = 40054.
        estimate.push_back(16 + f.name.size() + 1 + size + 8 * (f.data.size() / 32768 + 1));
    }
    std::vector<Bytes> pieces;
    size_t first = 0;
    while (first < files.size()) {
        size_t end = first;
        // The fixed cabinet header (36) and one folder entry (8).
        uint64_t total = 36 + 8;
        while (end < files.size() && (end == first || total + estimate[end] <= maxPieceSize)) total += estimate[end++];
        for (;;) {
            const std::vector<CabinetFile> group(files.begin() + first, files.begin() + end);
            Bytes cabinet = build(group);
            if (cabinet.size() <= maxPieceSize) {
                for (const auto& f : group) base += f.data.size();
                pieces.push_back(std::move(cabinet));
                break;
            }
            if (end - first == 1)
                throw std::runtime_error(files[first].name + " alone makes a cabinet of " + std::to_string(cabinet.size()) +
                                         " bytes, more than --max-piece-size " + std::to_string(maxPieceSize));
            // The dropped file starts the next group, as first becomes end.
            --end;
        }
        first = end;
    }
    return pieces;
}

uint8_t ExportedEntryBits(const std::vector<uint8_t>& dll) {
    const LeBytes bytes{dll.data(), dll.size()};
    auto u16 = [&](uint64_t at) -> uint32_t {
        if (!bytes.Has(at, 2)) throw std::runtime_error("the extension library is not a readable Windows DLL");
        return bytes.U16(at);
    };
    auto u32 = [&](uint64_t at) -> uint32_t {
        if (!bytes.Has(at, 4)) throw std::runtime_error("the extension library is not a readable Windows DLL");
        return bytes.U32(at);
    };
    // 0x5A4D is the "MZ" signature; offset 60 holds the PE header's offset, where "PE\0\0" must
    // stand.
    if (u16(0) != 0x5A4D || u32(u32(60)) != 0x4550)
        throw std::runtime_error("the extension library is not a Windows DLL (an LZ-compressed one needs --entries)");
    const uint64_t pe = u32(60), optional = pe + 24;
    // Optional-header magic 0x20B (PE32+) puts the data directories 112 bytes in, otherwise 96;
    // the export directory is the first.
    const uint64_t directories = optional + (u16(optional) == 0x20B ? 112 : 96);
    const uint32_t sectionCount = u16(pe + 6);
    const uint64_t sections = optional + u16(pe + 20);
    auto fileOffset = [&](uint32_t rva) -> uint64_t {
        for (uint32_t i = 0; i < sectionCount; ++i) {
            const uint64_t s = sections + 40ull * i;
            // Virtual size is at +8, address at +12, raw size at +16, raw offset at +20; the
            // larger size is used. Example: VA 0x1000, raw offset 0x400, RVA 0x1234 map to 0x634.
            const uint32_t va = u32(s + 12), size = std::max(u32(s + 8), u32(s + 16));
            if (rva >= va && rva - va < size) return uint64_t(u32(s + 20)) + (rva - va);
        }
        throw std::runtime_error("the extension library's export table is damaged");
    };
    const uint32_t exportRva = u32(directories), exportSize = u32(directories + 4);
    // A DLL without exports gives no bits rather than an error.
    if (exportRva == 0 || exportSize == 0) return 0;
    const uint64_t exports = fileOffset(exportRva);
    const uint32_t nameCount = u32(exports + 24);
    // The export directory's name count is at +24 and the RVA of its table of name RVAs at +32.
    const uint64_t names = nameCount ? fileOffset(u32(exports + 32)) : 0;
    uint8_t bits = 0;
    for (uint32_t i = 0; i < nameCount; ++i) {
        uint64_t at = fileOffset(u32(names + 4ull * i));
        std::string name;
        while (at < dll.size() && dll[at] && name.size() < 64) name += char(dll[at++]);
        if (name == "PackageStartup") bits |= EntryPackageStartup;
        if (name == "UnpackFile") bits |= EntryUnpackFile;
        if (name == "PackageShutdown") bits |= EntryPackageShutdown;
    }
    return bits;
}

uint8_t ParseEntryList(const std::string& text) {
    uint8_t bits = 0;
    size_t at = 0;
    // The <= lets a trailing empty word run, so "startup," and an empty text both throw.
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string word = text.substr(at, comma - at);
        if (word == "startup") bits |= EntryPackageStartup;
        else if (word == "unpack") bits |= EntryUnpackFile;
        else if (word == "shutdown") bits |= EntryPackageShutdown;
        else if (!(word == "none" && text == "none"))
            throw std::runtime_error("--entries takes startup, unpack and shutdown separated by commas, or none; not '" +
                                     word + "'");
        at = comma + 1;
    }
    return bits;
}

std::vector<std::string> StubSearchPaths() {
    const std::string self = RunningProgramPath();
    // Without a known program path, the current folder is searched.
    const fs::path folder = self.empty() ? fs::path(".") : fs::path(self).parent_path();
    const char* stubFileName = "karvello-stub.exe";
    // For a tool at prefix/bin, this gives prefix/share/karvello/karvello-stub.exe, then
    // prefix/bin/karvello-stub.exe.
    return {(folder.parent_path() / "share" / "karvello" / stubFileName).string(), (folder / stubFileName).string()};
}

std::string DefaultStubPath() {
    const auto paths = StubSearchPaths();
    for (const auto& path : paths) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return path;
    }
    // When neither exists, the tool's own folder is returned for the caller to report.
    return paths.back();
}
