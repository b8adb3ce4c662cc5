// karvello build -o OUT.exe [options] FILES-OR-FOLDERS...: packs files into
// cabinets and appends them, with a header of settings, to the stub.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cabinet/cabinet_format.h"
#include "codecs/little_endian.h"
#include "commands.h"
#include "pack/language_file.h"
#include "pack/package_builder.h"
#include "unpack/package_reader.h"
#include "unpack/package_unpack.h"
#include "pack/package_writer.h"
#include "package/package_constants.h"

namespace {

namespace fs = std::filesystem;

struct BuildArguments {
    std::string output;
    std::vector<std::string> inputs;
    std::vector<std::string> cabinets;
    std::string stub;
    std::string compress = "mszip";
    uint64_t maxPieceSize = 0;
    std::optional<std::string> title, prompt, licenseFile, welcomeFile, language, branding, extensionFile, entries,
        command, arguments, target, password, passwordFile, folderPage, show;
    bool keepPaths = false, noWelcome = false, extractToTemp = false, quiet = false;
};

std::string ReadTextFile(const std::string& path) {
    const Bytes data = ReadWholeFile(path);
    return std::string(data.begin(), data.end());
}

void WriteOutput(const std::string& path, const Bytes& data) {
    // Written beside the target and renamed, so a failed build never leaves
    // a half-written package under the final name.
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot create " + temporary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        if (!out.flush()) {
            fs::remove(temporary);
            throw std::runtime_error("cannot write " + path);
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary);
        throw std::runtime_error("cannot write " + path + ": " + ec.message());
    }
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
}

bool IsCompressedItem(const Bytes& data) {
    static const uint8_t magic[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
    return data.size() >= 8 && std::equal(magic, magic + 8, data.begin());
}

// The language file to pack: English unless --language names another or
// "none"; converted to the stub's code page, branded and checked. Errors of
// the check stop the build; warnings are printed.
std::optional<Bytes> LanguageOf(const BuildArguments& a, const std::string& stubPath) {
    const std::string choice = a.language.value_or(defaultLanguageName);
    if (choice == "none") {
        if (a.branding) throw std::runtime_error("--branding needs a language file: its text goes there");
        return std::nullopt;
    }
    const std::string path = LanguageFilePath(choice, stubPath);
    const Bytes raw = ReadWholeFile(path);
    if (IsCompressedItem(raw)) {
        if (a.branding) throw std::runtime_error("--branding cannot change a compressed language file");
        std::fprintf(stderr, "karvello build: warning: %s is compressed; its texts are not checked\n", path.c_str());
        return raw;
    }
    std::string text = ToWindowsCodePage(raw, path);
    if (a.branding) text = WithBranding(text, ToWindowsCodePage(Bytes(a.branding->begin(), a.branding->end()), "--branding"));
    int errors = 0;
    // Our English reads well with an empty title ("Welcome to the  Setup
    // Wizard"), so a package that takes it by default is not warned about it.
    for (const auto& problem : CheckLanguageFile(text, a.title.has_value() || !a.language)) {
        std::fprintf(stderr, "karvello build: %s: %s: %s\n", path.c_str(), problem.error ? "error" : "warning",
                     problem.message.c_str());
        errors += problem.error ? 1 : 0;
    }
    if (errors)
        throw std::runtime_error("the language file " + path + " has " + std::to_string(errors) + " error" +
                                 (errors == 1 ? "" : "s") + " (see above)");
    return PackedLanguageFile(text);
}

PackageOptions OptionsOf(const BuildArguments& a, const std::string& stubPath) {
    PackageOptions o;
    o.title = a.title;
    o.startPrompt = a.prompt;
    if (a.licenseFile) o.licenseText = ReadTextFile(*a.licenseFile);
    if (a.welcomeFile) o.welcomeText = ReadWholeFile(*a.welcomeFile);
    o.languageFile = LanguageOf(a, stubPath);
    if (a.extensionFile) {
        o.extensionLibrary = ReadWholeFile(*a.extensionFile);
        o.extensionEntries = a.entries ? ParseEntryList(*a.entries) : ExportedEntryBits(*o.extensionLibrary);
    } else if (a.entries) {
        throw std::runtime_error("--entries needs --extension");
    }
    o.runCommand = a.command;
    o.runArguments = a.arguments;
    if (a.arguments && !a.command) throw std::runtime_error("--args needs --command");
    o.targetFolder = a.target;
    if (a.password && a.passwordFile) throw std::runtime_error("give --password or --password-file, not both");
    if (a.passwordFile) {
        std::string text = ReadTextFile(*a.passwordFile);
        text = text.substr(0, text.find_first_of("\r\n"));
        o.password = text;
        if (text.empty()) throw std::runtime_error("the password file's first line is empty");
    }
    if (a.password) {
        if (a.password->empty()) throw std::runtime_error("--password needs at least one character");
        o.password = *a.password;
    }
    if (a.show) {
        const auto* name = std::find(std::begin(showCommandNames), std::end(showCommandNames), *a.show);
        if (name == std::end(showCommandNames))
            throw std::runtime_error("--show takes normal, minimized, maximized or as-started");
        o.showCommand = uint8_t(name - std::begin(showCommandNames));
    }
    o.keepFolderPaths = a.keepPaths;
    o.noWelcome = a.noWelcome;
    if (a.folderPage) o.showFolderPage = *a.folderPage == "show";
    o.extractToTemp = a.extractToTemp;
    if ((a.folderPage || a.extractToTemp) && !a.target)
        throw std::runtime_error(std::string(a.folderPage ? "--folder-page" : "--extract-to-temp") +
                                 " needs --target: the package keeps it only together with a target folder");
    return o;
}

std::vector<Bytes> PiecesOf(const BuildArguments& a, size_t* fileCount) {
    if (!a.cabinets.empty()) {
        if (!a.inputs.empty()) throw std::runtime_error("give either files and folders or --cabinet, not both");
        if (a.maxPieceSize) throw std::runtime_error("--max-piece-size does not apply to --cabinet pieces");
        std::vector<Bytes> pieces;
        for (const auto& path : a.cabinets) {
            Bytes cabinet = ReadWholeFile(path);
            if (cabinet.size() < cabinetHeaderSize || cabinet[0] != 'M' || cabinet[1] != 'S' || cabinet[2] != 'C' || cabinet[3] != 'F')
                throw std::runtime_error(path + " is not a cabinet file");
            *fileCount += LoadLe16(cabinet.data() + CabinetFieldFileCount);
            pieces.push_back(std::move(cabinet));
        }
        return pieces;
    }
    if (a.inputs.empty()) throw std::runtime_error("nothing to pack: give files or folders, or --cabinet");
    // An earlier build of the same package inside an input folder is not
    // packed into the new one.
    const auto files = CollectFiles(a.inputs, a.keepPaths, {a.output, a.output + ".part"});
    *fileCount = files.size();
    uint64_t total = 0;
    for (const auto& f : files) total += f.data.size();
    ProgressBar bar(total, !a.quiet);
    uint64_t shown = 0;
    return BuildPieces(files, ParseCompressionChoice(a.compress), a.maxPieceSize, [&](uint64_t done) {
        // A piece that is made again after all starts over; the bar does not.
        if (done > shown) bar.Advance(done - shown), shown = done;
    });
}

void RunBuild(const BuildArguments& a) {
    const std::string stubPath = a.stub.empty() ? DefaultStubPath() : a.stub;
    const PackageOptions options = OptionsOf(a, stubPath);
    if (std::any_of(options.password.begin(), options.password.end(), [](char c) { return uint8_t(c) >= 0x80; }))
        std::fprintf(stderr,
                     "karvello build: warning: the password has non-ASCII characters; the stub compares the bytes "
                     "typed in the Windows ANSI code page, which may differ from these\n");
    if (!fs::exists(stubPath))
        throw std::runtime_error("no stub at " + stubPath + "; build the Windows tree (scripts/build) or give --stub FILE");
    const Bytes stub = ReadWholeFile(stubPath);
    size_t fileCount = 0;
    const std::vector<Bytes> pieces = PiecesOf(a, &fileCount);
    if (pieces.size() > maxPieceCount)
        throw std::runtime_error("the files need " + std::to_string(pieces.size()) + " pieces; a package holds at most " +
                                 std::to_string(maxPieceCount) + " (raise --max-piece-size)");
    const Bytes package = WritePackage(stub, options, pieces);
    WriteOutput(a.output, package);
    if (!a.quiet)
        std::printf("%s: %zu file%s in %zu piece%s, %zu bytes%s\n", a.output.c_str(), fileCount, fileCount == 1 ? "" : "s",
                    pieces.size(), pieces.size() == 1 ? "" : "s", package.size(),
                    options.password.empty() ? "" : " (password-protected: this keeps out casual users, it is not encryption)");
}

constexpr const char* buildFooter = R"(Examples:
  karvello build -o setup.exe --title "My Tool" --command setup.exe dist/
      packs the contents of dist/ (setup.exe at the top) and runs setup.exe after unpacking
  karvello build -o tools.exe --keep-paths --target "%1%\My Tool" --folder-page show bin/ docs/
      keeps the folders below bin/ and docs/, offers "Program Files\My Tool" as destination
  karvello build -o big.exe --compress lzx:21 --max-piece-size 50000000 data/
  karvello build -o pre.exe --cabinet part1.cab --cabinet part2.cab

Inputs: a file is stored under its own name; a folder adds every file below it,
named by its path relative to that folder (empty folders are not kept). Without
--keep-paths the package unpacks every file straight into the destination, so two
files of the same name in different folders are refused. The same inputs always
give the same package (files sorted by name, dates taken from the files).

Passwords: --password makes the stub ask for the password and lets only a text
with the right check value through; the pieces are scrambled with it. The check
keeps 14 bits and the scrambling is a repeating XOR: it keeps out casual users
and is NOT encryption. Do not rely on it to protect anything of value.

Languages: the wizard's texts, button captions, message texts and fonts come
from a language file packed into the package: English by default, --language de
or fr for German or French, --language FILE for a file of your own (checked:
unknown keys and over-long texts stop the build, missing keys are warned of),
--language none for none. docs/language-file.md describes every key.

Signing: sign the finished package (e.g. osslsigncode sign ... -in OUT.exe -out
signed.exe); the package stays readable. Use an unsigned stub.)";

void AddBuildCommand(CLI::App& app) {
    auto* c = app.add_subcommand("build", "Build a self-extracting package from files, folders or cabinets");
    auto a = std::make_shared<BuildArguments>();
    c->footer(buildFooter);
    c->add_option("-o,--output", a->output, "The package to write, e.g. -o setup.exe")->required();
    c->add_option("--title", a->title, "Caption of the package's windows and boxes, e.g. --title \"My Tool 2.0\"");
    c->add_option("--prompt", a->prompt, "Yes/no question asked before anything else, e.g. --prompt \"Install My Tool?\"");
    c->add_option("--license", a->licenseFile,
                  "Text or RTF file shown on a licence page to accept, e.g. --license LICENSE.rtf")
        ->type_name("FILE");
    c->add_option("--welcome", a->welcomeFile, "Text of the welcome page, e.g. --welcome welcome.txt")
        ->type_name("FILE");
    c->add_option("--language", a->language,
                  "Texts of the wizard and its messages: en (the default), de, fr, a language file of your own, or "
                  "none (the stub's placeholders), e.g. --language de")
        ->type_name("NAME|FILE");
    c->add_option("--branding", a->branding,
                  "Your own text on the wizard's lower divider (default: the language file's, none in ours), "
                  "e.g. --branding \"Acme Software\"");
    c->add_option("--extension", a->extensionFile, "Extension DLL loaded by the stub, e.g. --extension hooks.dll")
        ->type_name("FILE");
    c->add_option("--entries", a->entries,
                  "Entry points of the extension to bind (default: those it exports), e.g. --entries startup,unpack,shutdown");
    c->add_option("--command", a->command, "Command run after unpacking, e.g. --command setup.exe (\"\" for none)");
    c->add_option("--args", a->arguments, "Arguments for the command, e.g. --args \"/quiet /log setup.log\"");
    c->add_option("--target", a->target,
                  "Destination folder; %1%..%6% are Program Files, Common Files, Windows, System, System32, Temp, "
                  "e.g. --target \"%1%\\My Tool\"");
    c->add_option("--password", a->password,
                  "Ask for this password before unpacking, e.g. --password s3cret (keeps out casual users; NOT encryption)");
    c->add_option("--password-file", a->passwordFile,
                  "Read the password from the first line of a file instead, e.g. --password-file pw.txt")
        ->type_name("FILE");
    c->add_option("--show", a->show,
                  "How the command's window is shown: normal, minimized, maximized, or as-started (as the "
                  "package itself was started), e.g. --show minimized");
    c->add_flag("--keep-paths", a->keepPaths, "Unpack files into their folders instead of all into one, e.g. --keep-paths");
    c->add_flag("--no-welcome", a->noWelcome, "Never show the welcome page");
    c->add_option("--folder-page", a->folderPage, "Offer (show) or skip (hide) the destination page; needs --target, "
                                                  "e.g. --folder-page show")
        ->check(CLI::IsMember({"show", "hide"}));
    c->add_flag("--extract-to-temp", a->extractToTemp,
                "Unpack into a temporary folder removed after the command; needs --target, e.g. --extract-to-temp");
    c->add_option("--stub", a->stub, "The stub executable (default: karvello-stub.exe beside karvello), e.g. --stub stub.exe")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    c->add_option("--compress", a->compress,
                  "none, mszip (default), lzx[:15-21][:max] or quantum[:10-21], e.g. --compress lzx:21 "
                  "(lzx:21:max: smaller, several times slower)");
    c->add_option("--max-piece-size", a->maxPieceSize,
                  "Spread the files over cabinets of at most this many bytes, e.g. --max-piece-size 10000000");
    c->add_option("--cabinet", a->cabinets,
                  "Use a ready-made cabinet as a piece, unchanged (repeatable), e.g. --cabinet disk1.cab")
        ->type_name("FILE")
        ->allow_extra_args(false);
    c->add_flag("-q,--quiet", a->quiet, "Print nothing on success");
    c->add_option("FILES-OR-FOLDERS", a->inputs, "Files and folders to pack");
    c->callback([a] {
        try {
            RunBuild(*a);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "karvello build: %s\n", e.what());
            throw CLI::RuntimeError(1);
        }
    });
}

const CommandRegistrar registrar(10, AddBuildCommand);

}  // namespace
