// karvello verify [--json] [--password P] PACKAGE.exe: checks a package as the
// stub would read it, and more: the header, each piece's size and CRC-32, the
// cabinet structure and every data block's checksum, and every block decoded
// through the core reader. Exits 1 and names the first fault.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "unpack/cab_client.h"
#include "pack/cabinet_writer.h"
#include "cabinet/cabinet_format.h"
#include "commands.h"
#include "listing.h"
#include "unpack/package_reader.h"
#include "unpack/package_unpack.h"

namespace {

using nlohmann::ordered_json;

struct VerifyArguments {
    std::string package;
    std::string password, passwordFile;
    bool json = false;
};

// The cabinet's header and its own size field, and the count of data blocks
// its folders hold. The blocks themselves are checked by the reader as it
// decodes them, which names a damaged one.
std::string CabinetStructureFault(const Bytes& cab, uint64_t* blocks) {
    CabinetHeaderView view;
    if (!ReadCabinetHeader(cab.data(), cab.size(), &view)) {
        if (cab.size() < cabinetHeaderSize || cab[0] != 'M' || cab[1] != 'S' || cab[2] != 'C' || cab[3] != 'F')
            return "not a cabinet (no \"MSCF\" signature)";
        return "the cabinet's header runs past its end";
    }
    if (view.cabinetSize != cab.size())
        return "the cabinet says it is " + std::to_string(view.cabinetSize) + " bytes, the piece is " +
               std::to_string(cab.size());
    for (uint16_t f = 0; f < view.folderCount; ++f) {
        CabinetFolderView folder;
        if (!ReadCabinetFolder(cab.data(), cab.size(), view, f, &folder)) return "folder table runs past the end";
        *blocks += folder.blockCount;
    }
    return {};
}

// Counts what the reader decodes and throws it away.
class DiscardSink : public CabinetSink {
public:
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

ordered_json Verify(const VerifyArguments& a, bool progress) {
    ordered_json j;
    j["file"] = a.package;
    ordered_json faults = ordered_json::array(), notes = ordered_json::array(), pieces = ordered_json::array();
    auto finish = [&] {
        j["ok"] = faults.empty();
        j["faults"] = faults;
        j["notes"] = notes;
        j["pieces"] = pieces;
        return j;
    };
    Bytes file;
    PackageInfo info;
    try {
        file = ReadWholeFile(a.package);
        info = ReadPackageInfo(file);
    } catch (const std::exception& e) {
        faults.push_back(e.what());
        return finish();
    }
    if (info.packageEnd < info.fileSize)
        notes.push_back(std::to_string(info.trailingSize) + " bytes after the last piece" +
                        (info.trailingIsSignature ? ": an Authenticode signature" : ": unknown data, ignored by the stub"));
    if (!info.options.crcTable) notes.push_back("no piece CRC-32 table: the pieces' bytes are not checked by the stub");
    for (size_t i = 0; i < info.pieces.size(); ++i) {
        ordered_json p{{"index", i + 1}, {"size", info.pieces[i].size}};
        const std::string fault = StoredPieceFault(file, info, i, true);
        p["stored"] = fault.empty() ? "ok" : fault;
        if (!fault.empty()) faults.push_back(fault);
        pieces.push_back(p);
    }
    if (!faults.empty()) return finish();
    if (info.passwordCheck && a.password.empty()) {
        notes.push_back("password-protected: the pieces' contents were not checked (give --password)");
        j["contentsChecked"] = false;
        return finish();
    }
    try {
        PieceFiles files(file, info, a.password);
        uint64_t total = 0;
        std::vector<CabinetSetResult> listings;
        for (const auto& path : files.paths()) {
            listings.push_back(ListCabinetSet(path));
            for (const auto& entry : listings.back().files) total += entry.size;
        }
        ProgressBar bar(total, progress);
        for (size_t i = 0; i < files.paths().size() && faults.empty(); ++i) {
            const std::string name = "piece " + std::to_string(i + 1) + ": ";
            uint64_t blocks = 0;
            const std::string structure = CabinetStructureFault(ReadWholeFile(files.paths()[i]), &blocks);
            if (!structure.empty()) {
                faults.push_back(name + structure);
                break;
            }
            DiscardSink sink(bar);
            CabinetSetOptions options;
            options.resolveNext = [](const std::string&, const std::string&) { return std::string(); };
            const CabinetSetResult decoded = ExtractCabinetSet(files.paths()[i], sink, options);
            const std::string damagedBlock = StoredBlockFault(decoded.readerRecord);
            if (!damagedBlock.empty()) {
                faults.push_back(name + damagedBlock);
            } else {
                for (const auto& error : decoded.errors) {
                    // Name the piece, not the temporary file it was read from.
                    const std::string& path = files.paths()[i];
                    faults.push_back(name + (error.rfind(path, 0) == 0 ? error.substr(path.size() + 2) : error));
                }
            }
            pieces[i]["files"] = decoded.files.size();
            pieces[i]["blocks"] = blocks;
            if (!decoded.ok && decoded.errors.empty()) faults.push_back(name + "the cabinet could not be read");
        }
    } catch (const std::exception& e) {
        faults.push_back(e.what());
    }
    return finish();
}

void AddVerifyCommand(CLI::App& app) {
    auto* command = app.add_subcommand(
        "verify", "Check a package: header, piece sizes and CRC-32 values, cabinet checksums, every block decoded");
    auto a = std::make_shared<VerifyArguments>();
    command->add_flag("--json", a->json, "Print the result as JSON");
    AddPasswordOptions(command, a->password, a->passwordFile);
    command->add_option("PACKAGE", a->package, "The package, e.g. setup.exe")->required();
    command->callback([a] {
        RunCommandBody("verify", [a] {
            a->password = PasswordOf(a->password, a->passwordFile);
            return ExitSuccess;
        });
        const ordered_json j = Verify(*a, !a->json);
        if (a->json) {
            std::printf("%s\n", j.dump(2, ' ', false, ordered_json::error_handler_t::replace).c_str());
        } else {
            for (const auto& note : j["notes"]) std::printf("note: %s\n", note.get<std::string>().c_str());
            if (j["ok"]) {
                uint64_t files = 0;
                for (const auto& p : j["pieces"]) files += p.value("files", 0);
                if (j.value("contentsChecked", true))
                    std::printf("%s: OK (%zu pieces, %llu files)\n", a->package.c_str(), j["pieces"].size(),
                                (unsigned long long)files);
                else
                    std::printf("%s: OK as stored (%zu pieces; contents not checked)\n", a->package.c_str(),
                                j["pieces"].size());
            } else {
                PrintError(a->package + ": FAILED: " + j["faults"][0].get<std::string>());
            }
        }
        if (!j["ok"]) throw CLI::RuntimeError(1);
    });
}

const CommandRegistrar registrar(50, AddVerifyCommand);

}  // namespace
