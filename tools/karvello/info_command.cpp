// karvello info [--json] ARCHIVE: the settings a package's header carries,
// its pieces and their sizes; or a cabinet's set, folders, compression and
// files. Never shows the password (the header holds only a check value of it,
// and not that either is printed). A truncated package is shown, then fails.
#include <cstdio>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "unpack/cab_client.h"
#include "pack/cabinet_writer.h"
#include "cabinet/cabinet_format.h"
#include "commands.h"
#include "listing.h"
#include "pack/lz_item.h"
#include "pack/program_resources.h"
#include "unpack/cabinet_outline.h"
#include "unpack/package_reader.h"
#include "unpack/package_unpack.h"
#include "package/package_constants.h"

namespace {

using nlohmann::ordered_json;

// Appended to the output only when the package carries a password check.
constexpr const char* passwordNote =
    "the password check and piece scrambling keep out casual users; they are not encryption";

// Values past the named ones start the command as the package was started.
std::string ShowCommandName(uint8_t value) {
    // A value at or past the end of the name table is labelled with the ShowCommandAsStarted name.
    // The number itself is still shown first.
    constexpr size_t named = std::size(showCommandNames);
    return std::to_string(value) + " (" + showCommandNames[value < named ? size_t(value) : size_t(ShowCommandAsStarted)] + ")";
}

// What a piece holds, from its cabinet header, when it is readable as stored.
ordered_json CabinetSummary(const PackageSource& file, const PackagePiece& piece) {
    // Stays empty when the outline cannot be read, because a non-empty fault string means failure;
    // the piece then gains no extra keys. Reads go through the piece's offset, so the cabinet
    // header is parsed in place within the package.
    ordered_json j;
    CabinetOutline outline;
    if (!ReadCabinetOutline([&](size_t count) { return file.Read(piece.offset, count); }, piece.size, &outline)
             .empty())
        return j;
    j["files"] = outline.fileCount;
    j["folders"] = outline.folders.size();
    // Only the first folder's compression is reported for the whole piece.
    if (!outline.folders.empty()) j["compression"] = DescribeCompression(outline.folders[0].typeCompress);
    return j;
}

// The package's own resources: icon sizes, version information, execution level.
ordered_json ProgramJson(const Bytes& file) {
    // A runtime_error while summarising resources becomes an "error" key instead of failing the
    // command; PrintInfo shows it as "resources unreadable".
    ordered_json j;
    try {
        const pack::ProgramResourceSummary summary = pack::SummariseProgramResources(file);
        j["icon"] = ordered_json::array();
        for (const auto& m : summary.icon) j["icon"].push_back({{"width", m.width}, {"height", m.height}, {"bits", m.bitCount}});
        if (summary.version) {
            ordered_json strings = ordered_json::object();
            for (const auto& [name, value] : summary.version->strings) strings[name] = value;
            j["version"] = {{"file", pack::VersionText(summary.version->fileVersion)},
                            {"product", pack::VersionText(summary.version->productVersion)},
                            {"strings", strings}};
        }
        j["manifest"] = summary.hasManifest;
        if (summary.executionLevel) j["executionLevel"] = pack::ExecutionLevelName(*summary.executionLevel);
    } catch (const std::runtime_error& e) {
        j["error"] = e.what();
    }
    return j;
}

// Both the JSON and the human output are built from this object. Since ordered_json keeps
// insertion order, the key order here is the order --json prints.
ordered_json InfoJson(const std::string& path, const PackageSource& file, const PackageInfo& info) {
    const PackageOptions& o = info.options;
    ordered_json j;
    j["file"] = path;
    j["kind"] = "package";
    j["size"] = info.fileSize;
    j["imageEnd"] = info.imageEnd;
    j["headerLength"] = info.headerLength;
    j["piecesOffset"] = info.piecesOffset;
    j["crcTable"] = o.crcTable;
    j["pieces"] = ordered_json::array();
    for (size_t i = 0; i < info.pieces.size(); ++i) {
        const auto& p = info.pieces[i];
        ordered_json piece{{"offset", p.offset}, {"size", p.size}};
        // Each stored CRC is written as eight lowercase hex digits, for example "0a1b2c3d"; the
        // 16-byte buffer leaves room for the terminator.
        if (p.crc) {
            char crc[16];
            std::snprintf(crc, sizeof crc, "%08x", *p.crc);
            piece["crc32"] = crc;
        }
        // Pieces of a protected package are not parsed, and neither is any piece that ends past
        // the file's end, so a truncated package is never read beyond its last byte.
        if (!info.passwordCheck && p.offset + p.size <= file.size()) {
            ordered_json summary = CabinetSummary(file, p);
            // The summary's keys (files, folders, compression) are merged into the piece's own
            // object.
            for (auto& [key, value] : summary.items()) piece[key] = value;
        }
        j["pieces"].push_back(piece);
    }
    // Truncation and trailing data are reported as exclusive cases; trailing bytes are only shown
    // when the package is complete.
    if (info.packageEnd > info.fileSize)
        j["truncated"] = true;
    else if (info.trailingSize)
        j["trailing"] = {{"size", info.trailingSize}, {"signature", info.trailingIsSignature}};
    ordered_json s;
    // Settings the header does not carry get no key at all, so PrintInfo skips them with
    // contains().
    auto text = [&](const char* key, const std::optional<std::string>& value) {
        if (value) s[key] = *value;
    };
    text("title", o.title);
    text("prompt", o.startPrompt);
    // rfind with position 0 is a starts-with test: the license counts as RTF only when its text
    // begins with "{\rtf1".
    if (o.licenseText) s["license"] = {{"bytes", o.licenseText->size()}, {"rtf", o.licenseText->rfind("{\\rtf1", 0) == 0}};
    auto item = [&](const char* key, const std::optional<Bytes>& value) {
        if (value) s[key] = {{"bytes", value->size()}, {"lzCompressed", IsLzCompressedItem(*value)}};
    };
    item("welcome", o.welcomeText);
    item("language", o.languageFile);
    item("extension", o.extensionLibrary);
    // Each flag set in the entry bitmask adds its name, always in startup, unpack, shutdown order.
    if (o.extensionEntries) {
        ordered_json entries = ordered_json::array();
        if (o.extensionEntries & EntryPackageStartup) entries.push_back("startup");
        if (o.extensionEntries & EntryUnpackFile) entries.push_back("unpack");
        if (o.extensionEntries & EntryPackageShutdown) entries.push_back("shutdown");
        s["entries"] = entries;
    }
    text("command", o.runCommand);
    text("args", o.runArguments);
    text("target", o.targetFolder);
    // Records only whether a check exists; the check value itself never enters the output.
    s["password"] = info.passwordCheck.has_value();
    if (o.showCommand) s["show"] = *o.showCommand;
    s["keepPaths"] = o.keepFolderPaths;
    // The page is shown when it is flagged or welcome text exists, unless noWelcome is set.
    // Welcome text with noWelcome unset therefore gives true.
    s["welcomePage"] = (o.welcomePage || o.welcomeText) && !o.noWelcome;
    // Three states: "show", "hide", or no key when the header does not set it.
    if (o.showFolderPage) s["folderPage"] = *o.showFolderPage ? "show" : "hide";
    s["extractToTemp"] = o.extractToTemp;
    j["settings"] = s;
    // Only the bytes before imageEnd are passed on, so resources are read from the program image
    // alone.
    j["program"] = ProgramJson(file.Read(0, info.imageEnd));
    if (info.passwordCheck) j["note"] = passwordNote;
    return j;
}

// Reads keys such as settings, program, size and pieces without checking them, so InfoJson must
// always set them; optional keys are guarded by contains().
void PrintInfo(const ordered_json& j) {
    std::printf("package      %s, %llu bytes\n", PrintableName(j["file"]).c_str(), (unsigned long long)j["size"]);
    std::printf("image end    %u; header %u bytes; pieces from offset %llu\n", unsigned(j["imageEnd"]),
                unsigned(j["headerLength"]), (unsigned long long)j["piecesOffset"]);
    const auto& pieces = j["pieces"];
    // The suffix appears when the crcTable flag is false.
    std::printf("pieces       %zu%s\n", pieces.size(), j["crcTable"] ? "" : " (no CRC-32 table)");
    for (size_t i = 0; i < pieces.size(); ++i) {
        const auto& p = pieces[i];
        // Pieces are numbered from 1 here, while the JSON array is indexed from 0.
        std::string line = "  " + std::to_string(i + 1) + ": " + std::to_string(uint64_t(p["size"])) + " bytes";
        if (p.contains("crc32")) line += ", CRC-32 " + p["crc32"].get<std::string>();
        if (p.contains("files")) line += ", " + std::to_string(int(p["files"])) + " files";
        if (p.contains("compression")) line += ", " + p["compression"].get<std::string>();
        std::printf("%s\n", line.c_str());
    }
    if (j.contains("truncated")) std::printf("             the file is shorter than its pieces: truncated\n");
    if (j.contains("trailing"))
        std::printf("trailing     %llu bytes (%s)\n", (unsigned long long)j["trailing"]["size"],
                    j["trailing"]["signature"] ? "Authenticode signature" : "unknown data");
    const auto& s = j["settings"];
    auto quoted = [&](const char* label, const char* key) {
        // Each value goes through PrintableName before it is printed inside quotes.
        if (s.contains(key)) std::printf("%-12s \"%s\"\n", label, PrintableName(s[key].get<std::string>()).c_str());
    };
    quoted("title", "title");
    quoted("prompt", "prompt");
    if (s.contains("license"))
        std::printf("license      %zu bytes%s\n", size_t(s["license"]["bytes"]), s["license"]["rtf"] ? " (RTF)" : "");
    // The key doubles as its label, padded to 12 columns like the other labels.
    for (const char* key : {"welcome", "language", "extension"})
        if (s.contains(key))
            std::printf("%-12s %zu bytes%s\n", key, size_t(s[key]["bytes"]), s[key]["lzCompressed"] ? " (LZ-compressed)" : "");
    if (s.contains("entries")) {
        std::string list;
        for (const auto& e : s["entries"]) list += (list.empty() ? "" : ",") + e.get<std::string>();
        std::printf("entries      %s\n", list.c_str());
    }
    quoted("command", "command");
    quoted("args", "args");
    quoted("target", "target");
    // The JSON keeps the raw number; only the human output adds the name.
    if (s.contains("show")) std::printf("show         %s\n", ShowCommandName(uint8_t(s["show"])).c_str());
    std::printf("password     %s\n", s["password"] ? "required" : "none");
    std::printf("keep paths   %s\n", s["keepPaths"] ? "yes" : "no");
    std::printf("welcome page %s\n", s["welcomePage"] ? "yes" : "no");
    if (s.contains("folderPage")) std::printf("folder page  %s\n", s["folderPage"].get<std::string>().c_str());
    if (s["extractToTemp"]) std::printf("extract to   a temporary folder\n");
    const auto& program = j["program"];
    if (program.contains("error")) std::printf("resources    unreadable: %s\n", program["error"].get<std::string>().c_str());
    if (program.contains("icon") && !program["icon"].empty()) {
        std::string list;
        for (const auto& m : program["icon"])
            list += (list.empty() ? "" : ", ") + std::to_string(int(m["width"])) + "x" + std::to_string(int(m["height"])) +
                    " " + std::to_string(int(m["bits"])) + "-bit";
        std::printf("icon         %s\n", list.c_str());
    }
    if (program.contains("version")) {
        const auto& v = program["version"];
        std::printf("version      file %s, product %s\n", v["file"].get<std::string>().c_str(),
                    v["product"].get<std::string>().c_str());
        for (const auto& [name, value] : v["strings"].items())
            std::printf("  %-17s \"%s\"\n", name.c_str(), PrintableName(value.get<std::string>()).c_str());
    }
    // Prints "none" without a manifest, the execution level when one was read, and "no execution
    // level" otherwise.
    if (program.contains("manifest"))
        std::printf("manifest     %s\n", !program["manifest"]          ? "none"
                                         : program.contains("executionLevel") ? program["executionLevel"].get<std::string>().c_str()
                                                                              : "no execution level");
    if (j.contains("note")) std::printf("note         %s\n", j["note"].get<std::string>().c_str());
}

// A cabinet's set, reserves, folders and files, and the files of the whole
// set from it on.
ordered_json CabinetInfoJson(const std::string& path) {
    const PackageSource file = PackageSource::OpenFile(path);
    CabinetOutline o;
    if (std::string fault = ReadCabinetOutline([&](size_t count) { return file.Read(0, count); }, file.size(), &o);
        !fault.empty())
        throw std::runtime_error(fault.rfind("not a cabinet", 0) == 0
                                     ? "not a package or a cabinet (neither an \"MZ\" nor an \"MSCF\" signature)"
                                     : fault);
    ordered_json j;
    j["file"] = path;
    j["kind"] = "cabinet";
    j["size"] = file.size();
    // The high byte is the major number and the low byte the minor: 0x0103 gives "1.3".
    j["version"] = std::to_string(o.version >> 8) + "." + std::to_string(o.version & 0xFF);
    j["set"] = {{"id", o.setId},
                {"index", o.cabinetIndex},
                {"previous", o.hasPrevious ? ordered_json(o.previousCabinet) : ordered_json(nullptr)},
                {"next", o.hasNext ? ordered_json(o.nextCabinet) : ordered_json(nullptr)}};
    j["reserve"] = {{"header", o.headerReserveSize}, {"folder", o.folderReserveSize}, {"data", o.dataReserveSize}};
    j["folders"] = ordered_json::array();
    for (const auto& folder : o.folders)
        j["folders"].push_back({{"compression", DescribeCompression(folder.typeCompress)}, {"blocks", folder.blockCount}});
    j["files"] = o.fileCount;
    // Lists the whole set from this cabinet onward. The byte total is summed from the listed file
    // sizes, so a set that stops early reports only what was listed.
    const CabinetSetResult set = ListCabinetSet(path);
    uint64_t bytes = 0;
    for (const auto& entry : set.files) bytes += entry.size;
    j["setFrom"] = {{"cabinets", CabinetSetPaths(path).size()}, {"files", set.files.size()}, {"bytes", bytes}};
    // Uses the first reported error, or a general message when the list is empty.
    if (!set.ok) j["setFrom"]["error"] = set.errors.empty() ? "the set cannot be read" : set.errors.front();
    return j;
}

void PrintCabinetInfo(const ordered_json& j) {
    std::printf("cabinet      %s, %llu bytes, format %s\n", PrintableName(j["file"]).c_str(),
                (unsigned long long)j["size"], j["version"].get<std::string>().c_str());
    const auto& set = j["set"];
    // The cabinet index is stored from 0 and printed from 1: index 0 prints "cabinet 1".
    std::string line = "id " + std::to_string(int(set["id"])) + ", cabinet " + std::to_string(int(set["index"]) + 1);
    for (const char* side : {"previous", "next"})
        if (!set[side].is_null()) line += std::string(", ") + side + " \"" + PrintableName(set[side]) + "\"";
    std::printf("set          %s\n", line.c_str());
    const auto& reserve = j["reserve"];
    // The reserve line is printed only when at least one size is non-zero.
    if (reserve["header"] != 0 || reserve["folder"] != 0 || reserve["data"] != 0)
        std::printf("reserve      header %d, folder %d, data %d\n", int(reserve["header"]), int(reserve["folder"]),
                    int(reserve["data"]));
    std::printf("folders      %zu\n", j["folders"].size());
    for (size_t i = 0; i < j["folders"].size(); ++i) {
        const auto& folder = j["folders"][i];
        std::printf("  %zu: %s, %s\n", i + 1, folder["compression"].get<std::string>().c_str(),
                    CountOf(folder["blocks"], "data block").c_str());
    }
    std::printf("files        %d in this cabinet\n", int(j["files"]));
    const auto& from = j["setFrom"];
    std::printf("from here    %s, %s, %llu bytes%s\n", CountOf(from["cabinets"], "cabinet").c_str(),
                CountOf(from["files"], "file").c_str(), (unsigned long long)from["bytes"],
                from.contains("error") ? " (the set stops at an error)" : "");
}

// Each kind is printed before any failure is raised, so a truncated package or a broken set is
// still shown and then exits 1 through RunCommandBody.
int RunInfo(const std::string& path, bool json) {
    if (std::string fault = UnreadableFault(path); !fault.empty()) throw std::runtime_error(fault);
    const auto print = [&](const ordered_json& j, void (*human)(const ordered_json&)) {
        if (json)
            std::printf("%s\n", j.dump(2, ' ', false, ordered_json::error_handler_t::replace).c_str());
        else
            human(j);
        // Flushing here puts the report on standard output before the error that follows on
        // standard error.
        std::fflush(stdout);
    };
    if (!IsPackageFile(path)) {
        const ordered_json j = CabinetInfoJson(path);
        print(j, PrintCabinetInfo);
        // Printing comes before this check, so the cabinet's report is complete even though the
        // command fails.
        if (j["setFrom"].contains("error")) throw std::runtime_error(j["setFrom"]["error"].get<std::string>());
        return ExitSuccess;
    }
    const PackageSource file = PackageSource::OpenFile(path);
    const PackageInfo info = ReadPackageInfo(file);
    ordered_json j = InfoJson(path, file, info);
    const bool truncated = info.packageEnd > info.fileSize;
    const std::string cut = "the package is truncated: its pieces end at byte " + std::to_string(info.packageEnd) +
                            ", the file has " + std::to_string(info.fileSize) + " bytes";
    // The "error" key also goes into the JSON, so --json output carries the reason for the
    // failure.
    if (truncated) j["error"] = cut;
    print(j, PrintInfo);
    if (truncated) throw std::runtime_error(path + ": " + cut);
    return ExitSuccess;
}

void AddInfoCommand(CLI::App& app) {
    auto* command = app.add_subcommand(
        "info", "Show a package's settings, pieces and sizes (never the password), or a cabinet's set, folders and files");
    auto path = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json, "Print the information as JSON");
    command->add_option("ARCHIVE", *path, "The package or cabinet, e.g. setup.exe")->required();
    command->callback([path, json] {
        RunCommandBody("info", [path, json] {
            // Messages are prefixed with the path unless they already start with it. "not a
            // package…" becomes "setup.exe: not a package…", while the truncation message thrown
            // by RunInfo, which already begins with the path, is left as it is.
            try {
                return RunInfo(*path, *json);
            } catch (const std::exception& e) {
                const std::string message = e.what();
                throw std::runtime_error(message.rfind(*path, 0) == 0 ? message : *path + ": " + message);
            }
        });
    });
}

// Key 40 places info after extract's 30.
const CommandRegistrar registrar(40, AddInfoCommand);

}  // namespace
