// karvello verify [--json] [--password P] [--stub FILE] ARCHIVE: checks a
// package or a cabinet (set) and says what it checked and what it could not.
//
// A package: each piece's size and CRC-32 against the header, the cabinet
// structure, every data block's checksum and every block decoded through the
// core reader; the program part against the stub this tool knows. The
// header has no checksum of its own, so nothing can tell a changed title,
// command or setting from the original: verify says so, and whether the
// package is signed, which is what protects it. A cabinet: its header and
// folder table, then every block of the set checked and decoded. Exits 1 and
// names the first fault.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"
#include "listing.h"
#include "pack/package_builder.h"
#include "pack/program_resources.h"
#include "unpack/cab_client.h"
#include "unpack/cabinet_outline.h"
#include "unpack/package_reader.h"
#include "unpack/package_unpack.h"

namespace {

using nlohmann::ordered_json;

// The password comes from either password or passwordFile; the callback combines them through
// PasswordOf before any check reads the password.
struct VerifyArguments {
    std::string archive;
    std::string password, passwordFile;
    std::string stub;
    bool json = false;
};

// Counts what the reader decodes and throws it away.
class DiscardSink : public CabinetSink {
public:
    // Accepts every file and adds each written byte count to the progress bar. The data itself is
    // dropped: decoding it is the check.
    explicit DiscardSink(ProgressBar& progress) : progress_(progress) {}
    bool BeginFile(const CabinetFileEntry&, std::string&) override { return true; }
    bool Write(const uint8_t*, size_t size) override {
        progress_.Advance(size);
        return true;
    }
    bool EndFile(const CabinetFileEntry&, std::string&) override { return true; }

private:
    ProgressBar& progress_;
};

// Always eight lower-case hex digits with leading zeros: 0x1a2b gives "00001a2b".
std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// The faults of a decoded set: the damaged block the reader names, else its
// messages, each after `name` with the reader's own cabinet name taken off.
void AddDecodeFaults(const CabinetSetResult& decoded, const std::string& cabinet, const std::string& name,
                     ordered_json& faults) {
    // When StoredBlockFault names a damaged block, that is the only fault added. Otherwise each
    // reader error is added with the "CABINET: " prefix taken off. For example, with cabinet
    // "disk1.cab" and name "piece 2: ", "disk1.cab: bad data" becomes "piece 2: bad data". A
    // failed result with no errors still adds one fault.
    const std::string damagedBlock = StoredBlockFault(decoded.readerRecord);
    if (!damagedBlock.empty()) {
        faults.push_back(name + damagedBlock);
        return;
    }
    for (const auto& error : decoded.errors)
        faults.push_back(name + (error.rfind(cabinet + ": ", 0) == 0 ? error.substr(cabinet.size() + 2) : error));
    if (!decoded.ok && decoded.errors.empty()) faults.push_back(name + "the cabinet could not be read");
}

// The checks push into the four arrays. Finish sets ok from whether faults is empty and writes the
// arrays after the fields already in j, so each way out of a verify ends by calling it.
// PrintReport names only faults[0], so the order of the checks decides which fault is reported.
struct Report {
    ordered_json j;
    ordered_json faults = ordered_json::array(), notes = ordered_json::array(), checked = ordered_json::array(),
                 unchecked = ordered_json::array();
    ordered_json Finish() {
        j["ok"] = faults.empty();
        j["faults"] = faults;
        j["checked"] = checked;
        j["unchecked"] = unchecked;
        j["notes"] = notes;
        return j;
    }
};

// The program part against the stub this tool knows, by the fingerprint of
// what building leaves of a stub.
void CheckProgram(const VerifyArguments& a, const PackageSource& file, const PackageInfo& info, Report& r) {
    // A missing stub (not a regular file) leaves known as null and counts as unchecked, not as a
    // fault. A different fingerprint is a fault. Any exception while reading the package or the
    // stub sets known to false.
    ordered_json program;
    const std::string stubPath = a.stub.empty() ? DefaultStubPath() : a.stub;
    try {
        const uint32_t fingerprint = pack::ProgramFingerprint(file.Read(0, info.imageEnd));
        program["fingerprint"] = Hex32(fingerprint);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(stubPath, ec)) {
            program["known"] = nullptr;
            r.unchecked.push_back("program part: no stub to compare it with (none at " + stubPath +
                                  "; give one with --stub FILE)");
        } else {
            const uint32_t stub = pack::ProgramFingerprint(ReadWholeFile(stubPath));
            program["stub"] = stubPath;
            program["stubFingerprint"] = Hex32(stub);
            program["known"] = stub == fingerprint;
            if (stub == fingerprint)
                r.checked.push_back("program part: the stub " + stubPath + " unchanged (fingerprint " + Hex32(stub) +
                                    " over its image outside the resource section and its resources but the icon, "
                                    "version information and manifest, which build writes)");
            else
                r.faults.push_back("the program part is not the stub this tool knows: its fingerprint is " +
                                   Hex32(fingerprint) + ", that of " + stubPath + " is " + Hex32(stub) +
                                   " (changed after it was built, or built with another stub: give that one with "
                                   "--stub FILE)");
        }
    } catch (const std::exception& e) {
        program["known"] = false;
        r.faults.push_back(std::string("the program part cannot be read: ") + e.what());
    }
    r.j["program"] = program;
}

// Each piece as stored, then, given the password, as cabinets decoded; the
// record of each piece.
ordered_json CheckPieces(const VerifyArguments& a, bool progress, PackageSource file, const PackageInfo& info,
                         Report& r) {
    // Every piece is checked as stored and gets its "stored" entry, even after an earlier piece
    // failed. Decoding is skipped if any of them failed.
    ordered_json pieces = ordered_json::array();
    for (size_t i = 0; i < info.pieces.size(); ++i) {
        ordered_json p{{"index", i + 1}, {"size", info.pieces[i].size}};
        const std::string fault = StoredPieceFault(file, info, i, true);
        p["stored"] = fault.empty() ? "ok" : fault;
        if (!fault.empty()) r.faults.push_back(fault);
        pieces.push_back(p);
    }
    const std::string crc = info.options.crcTable ? "size and CRC-32" : "size (no CRC-32 table)";
    if (!r.faults.empty()) return pieces;
    // Without the password, only the stored checks count. contentsChecked false makes PrintReport
    // print "OK as stored".
    if (info.passwordCheck && a.password.empty()) {
        r.notes.push_back("password-protected: the pieces' contents were not checked (give --password)");
        r.j["contentsChecked"] = false;
        r.checked.push_back("pieces: " + crc + " against the header");
        r.unchecked.push_back("pieces' contents: the package has a password (give --password)");
        return pieces;
    }
    try {
        // file is this function's own parameter, so moving it here leaves VerifyPackage's `file`
        // for CheckProgram.
        const PackagePieces plain(std::move(file), info, a.password, a.archive);
        uint64_t total = 0;
        // The file sizes of all pieces are summed first, so the progress bar knows the total
        // before decoding starts.
        for (size_t i = 0; i < plain.count(); ++i)
            for (const auto& entry : plain.List(i).files) total += entry.size;
        ProgressBar bar(total, progress);
        // The loop stops at the first fault. Each piece's cabinet structure is checked before it
        // is decoded, and its file and block counts are recorded only when the structure is
        // readable.
        for (size_t i = 0; i < plain.count() && r.faults.empty(); ++i) {
            const std::string name = "piece " + std::to_string(i + 1) + ": ";
            CabinetOutline outline;
            const std::string structure = ReadCabinetOutline(
                [&](size_t count) { return plain.Start(i, count); }, info.pieces[i].size, &outline);
            if (!structure.empty()) {
                r.faults.push_back(name + structure);
                break;
            }
            DiscardSink sink(bar);
            const CabinetSetResult decoded = plain.Extract(i, sink);
            AddDecodeFaults(decoded, plain.Name(i), name, r.faults);
            pieces[i]["files"] = decoded.files.size();
            pieces[i]["blocks"] = outline.blockCount;
        }
        r.checked.push_back("pieces: " + crc +
                            " against the header, cabinet structure, every data block's checksum, every block decoded");
    } catch (const std::exception& e) {
        // Any exception from opening or decoding the pieces, such as from a wrong password,
        // becomes a fault with its message.
        r.faults.push_back(e.what());
    }
    return pieces;
}

// If the header cannot be read, the report holds only that fault. Otherwise the header is always
// listed as unchecked.
ordered_json VerifyPackage(const VerifyArguments& a, bool progress) {
    Report r;
    r.j["file"] = a.archive;
    r.j["kind"] = "package";
    PackageSource file = PackageSource::OpenFile(a.archive);
    PackageInfo info;
    try {
        info = ReadPackageInfo(file);
    } catch (const std::exception& e) {
        r.faults.push_back(e.what());
        return r.Finish();
    }
    r.unchecked.push_back("header (title, texts, command, settings): it has no checksum of its own, so a change "
                          "to it cannot be found");
    // The trailing data counts as a signature only if the pieces end within the file and it is
    // recognised as one. Other trailing bytes get a note with their count.
    const bool signature = info.packageEnd <= info.fileSize && info.trailingIsSignature;
    r.j["signature"] = signature;
    if (signature)
        r.notes.push_back("signed (an Authenticode signature follows the pieces): it protects the header and the "
                          "program part; verify does not check the signature itself, Windows does");
    else
        r.notes.push_back("not signed: signing the package (Authenticode) is what protects its header and program "
                          "part");
    if (info.packageEnd < info.fileSize && !signature)
        r.notes.push_back(std::to_string(info.trailingSize) + " bytes after the last piece: unknown data, ignored by "
                          "the stub");
    if (!info.options.crcTable) r.notes.push_back("no piece CRC-32 table: the pieces' bytes are not checked by the stub");
    // The pieces first: their faults are named before the program's.
    r.j["pieces"] = CheckPieces(a, progress, file, info, r);
    CheckProgram(a, file, info, r);
    return r.Finish();
}

// The first cabinet's structure is read from its own bytes, and a fault there ends the report. The
// whole set is then listed to size the progress bar and decoded through the sink. An empty name
// leaves faults unprefixed, with the archive path taken off the reader's messages.
ordered_json VerifyCabinet(const VerifyArguments& a, bool progress) {
    Report r;
    r.j["file"] = a.archive;
    r.j["kind"] = "cabinet";
    const PackageSource file = PackageSource::OpenFile(a.archive);
    CabinetOutline outline;
    const std::string structure =
        ReadCabinetOutline([&](size_t count) { return file.Read(0, count); }, file.size(), &outline);
    if (!structure.empty()) {
        r.faults.push_back(structure);
        return r.Finish();
    }
    const CabinetSetResult listed = ListCabinetSet(a.archive);
    uint64_t total = 0;
    for (const auto& entry : listed.files) total += entry.size;
    ProgressBar bar(total, progress);
    DiscardSink sink(bar);
    const CabinetSetResult decoded = ExtractCabinetSet(a.archive, sink);
    AddDecodeFaults(decoded, a.archive, "", r.faults);
    const size_t cabinets = CabinetSetPaths(a.archive).size();
    r.j["cabinets"] = cabinets;
    r.j["files"] = decoded.files.size();
    r.j["blocks"] = outline.blockCount;
    r.checked.push_back("cabinet: header, folder table and size; every data block's checksum and every block "
                        "decoded" + std::string(cabinets > 1 ? ", through the whole set" : ""));
    r.unchecked.push_back("the header and file table (names, dates, attributes): a cabinet has no checksum over them");
    // A cabinet that continues a set cannot check files begun in an earlier cabinet, so it is only
    // noted, not counted as a fault.
    if (outline.hasPrevious)
        r.notes.push_back("a later cabinet of a set: files that start in an earlier cabinet are not checked");
    return r.Finish();
}

// Prints the checked, unchecked and notes lines, then OK or only the first fault. stdout is
// flushed before PrintError, so the report lines are written out before the failure message.
void PrintReport(const VerifyArguments& a, const ordered_json& j) {
    for (const auto& line : j["checked"]) std::printf("checked      %s\n", line.get<std::string>().c_str());
    for (const auto& line : j["unchecked"]) std::printf("not checked  %s\n", line.get<std::string>().c_str());
    for (const auto& note : j["notes"]) std::printf("note         %s\n", note.get<std::string>().c_str());
    if (!j["ok"]) {
        std::fflush(stdout);
        PrintError(a.archive + ": FAILED: " + j["faults"][0].get<std::string>());
        return;
    }
    if (j["kind"] == "cabinet") {
        std::printf("%s: OK (%s, %s)\n", a.archive.c_str(), CountOf(j["cabinets"], "cabinet").c_str(),
                    CountOf(j["files"], "file").c_str());
        return;
    }
    // A piece with no "files" entry (not decoded) counts as 0. A report without contentsChecked is
    // treated as fully checked.
    uint64_t files = 0;
    for (const auto& p : j["pieces"]) files += p.value("files", 0);
    if (j.value("contentsChecked", true))
        std::printf("%s: OK (%s, %s; the header cannot be checked)\n", a.archive.c_str(), CountOf(j["pieces"].size(), "piece").c_str(),
                    CountOf(files, "file").c_str());
    else
        std::printf("%s: OK as stored (%s; contents not checked)\n", a.archive.c_str(),
                    CountOf(j["pieces"].size(), "piece").c_str());
}

// The arguments live in a shared_ptr that the callback captures, so they outlive this function. In
// the callback, an unreadable file fails before any check, IsPackageFile chooses between package
// and cabinet, and the progress bar shows only without --json. The replace handler lets text that
// is not valid UTF-8 be printed instead of throwing. The exit is ExitSuccess only when ok is true.
void AddVerifyCommand(CLI::App& app) {
    auto* command = app.add_subcommand(
        "verify", "Check a package or cabinet and say what was checked: pieces against the header, every block "
                  "decoded, the program part against the known stub, and what nothing can check");
    auto a = std::make_shared<VerifyArguments>();
    command->footer(R"(Examples:
  karvello verify setup.exe
  karvello verify --json disk1.cab

A package's header (title, texts, command, settings) has no checksum of its
own: only a signature protects it. The program part is compared with the
stub beside the tool (or --stub FILE) outside what build rewrites.)");
    command->add_flag("--json", a->json, "Print the result as JSON");
    AddPasswordOptions(command, a->password, a->passwordFile);
    command->add_option("--stub", a->stub,
                        "Compare the program part with this stub (default: karvello-stub.exe beside karvello)")
        ->type_name("FILE");
    command->add_option("ARCHIVE", a->archive, "The package or cabinet (the first of a set), e.g. setup.exe")
        ->required();
    command->callback([a] {
        RunCommandBody("verify", [a] {
            a->password = PasswordOf(a->password, a->passwordFile);
            if (std::string fault = UnreadableFault(a->archive); !fault.empty()) throw std::runtime_error(fault);
            const ordered_json j = IsPackageFile(a->archive) ? VerifyPackage(*a, !a->json) : VerifyCabinet(*a, !a->json);
            if (a->json)
                std::printf("%s\n", j.dump(2, ' ', false, ordered_json::error_handler_t::replace).c_str());
            else
                PrintReport(*a, j);
            return j["ok"] ? ExitSuccess : ExitFailure;
        });
    });
}

// Registers AddVerifyCommand through a namespace-scope object whose constructor runs when the
// program starts.
const CommandRegistrar registrar(50, AddVerifyCommand);

}  // namespace
