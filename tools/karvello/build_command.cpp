// karvello build -o OUT.exe [options] FILES-OR-FOLDERS...: packs files into
// cabinets and appends them, with a header of settings, to the stub.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cabinet/cabinet_format.h"
#include "codecs/little_endian.h"
#include "commands.h"
#include "listing.h"
#include "pack/language_file.h"
#include "pack/package_builder.h"
#include "pack/package_stream.h"
#include "pack/portable_file.h"
#include "unpack/package_reader.h"
#include "unpack/package_unpack.h"
#include "pack/package_writer.h"
#include "pack/program_resources.h"
#include "package/package_constants.h"
#include "package/windows_names.h"
#include "project_file.h"

namespace {

namespace fs = std::filesystem;

// One field per option. optional fields tell "not given" apart from an empty value, which matters
// for --command "" and for the project file, which fills only options not given.
struct BuildArguments {
    std::string output;
    std::vector<std::string> inputs;
    std::vector<std::string> cabinets;
    std::string stub;
    std::string project;
    std::optional<std::string> compress, maxPieceSize, folderSize;
    std::optional<unsigned> jobs;
    std::optional<std::string> title, prompt, licenseFile, welcomeFile, language, branding, extensionFile, entries,
        command, arguments, target, password, passwordFile, folderPage, show;
    bool keepPaths = false, noWelcome = false, extractToTemp = false, quiet = false;
    // The program's own resources.
    std::optional<std::string> icon, fileVersion, productVersion, productName, company, description, copyright,
        originalFilename, executionLevel;
    bool visualStyles = false;
};

std::string ReadTextFile(const std::string& path) {
    // Bytes are copied unchanged; no code-page conversion or line-ending change happens here.
    const Bytes data = ReadWholeFile(path);
    return std::string(data.begin(), data.end());
}

// A size in bytes, with K, M or G for 1024, 1024^2 or 1024^3 (as split
// reads them): 10M, 1G, 50000000.
uint64_t ParseByteSize(const std::string& option, const std::string& text) {
    // Reads the leading decimal digits. Whatever follows them must be exactly one unit letter or
    // nothing.
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::string suffix = text.substr(digits);
    // "10M": 2 digits, suffix "M", unit 1<<20, so 10485760. "10MB" gets unit 0 and is refused
    // below.
    uint64_t unit = suffix.empty() ? 1 : suffix == "K" || suffix == "k" ? 1ull << 10
                                       : suffix == "M" || suffix == "m" ? 1ull << 20
                                       : suffix == "G" || suffix == "g" ? 1ull << 30 : 0;
    // No digits ("M5", ""), more than 12 digits, or an unknown suffix are usage errors, so stoull
    // never sees an empty or unbounded digit string.
    if (digits == 0 || digits > 12 || unit == 0)
        throw UsageError(option + " takes a number of bytes, with K, M or G for 1024, 1024^2 or 1024^3 "
                                  "(e.g. 50000000, 10M, 1G), not '" + text + "'");
    const uint64_t size = std::stoull(text.substr(0, digits)) * unit;
    // "0" and "0K" pass the digit checks and are refused here.
    if (size == 0) throw UsageError(option + " must be more than 0");
    return size;
}

// Runs `write` on a file beside the target and renames it, so a failed
// build never leaves a half-written package under the final name.
template <class Write>
auto WriteOutput(const std::string& path, const Write& write) {
    // The ".part" name is also kept out of the inputs by RunBuild, so a leftover part file is
    // never packed.
    const std::string temporary = path + ".part";
    // A bare file name has an empty parent, which means the current folder and needs no check.
    const fs::path folder = fs::path(path).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec))
        throw std::runtime_error("cannot create " + path + ": there is no folder " + folder.string());
    try {
        auto result = write(temporary);
        // Renaming only after write returns means a throwing write never replaces an earlier
        // package of the same name.
        fs::rename(temporary, path, ec);
        if (ec) throw std::runtime_error("cannot write " + path + ": " + ec.message());
        // Adds the execute bits so the package can be run directly on systems that honour them. A
        // failure here only sets ec, which is not checked.
        fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
        return result;
    } catch (...) {
        // Any exception, including a failed rename, removes the part file before it propagates.
        fs::remove(temporary, ec);
        throw;
    }
}

bool IsCompressedItem(const Bytes& data) {
    // The first eight bytes must equal this fixed signature; data shorter than eight bytes never
    // matches.
    static const uint8_t magic[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
    return data.size() >= 8 && std::equal(magic, magic + 8, data.begin());
}

// The language file to pack: English unless --language names another or
// "none"; converted to the stub's code page, branded and checked. Errors of
// the check stop the build; warnings are printed.
std::optional<Bytes> LanguageOf(const BuildArguments& a, const std::string& stubPath) {
    // Without --language the default language name is used, so "none" must be given explicitly to
    // pack no file.
    const std::string choice = a.language.value_or(defaultLanguageName);
    if (choice == "none") {
        if (a.branding) throw UsageError("--branding needs a language file: its text goes there");
        return std::nullopt;
    }
    // choice may be a language name or a file path; LanguageFilePath resolves either against the
    // stub's location.
    const std::string path = LanguageFilePath(choice, stubPath);
    const Bytes raw = ReadWholeFile(path);
    // A compressed file cannot be converted, branded or checked, so it is packed exactly as read.
    if (IsCompressedItem(raw)) {
        if (a.branding) throw UsageError("--branding cannot change a compressed language file");
        PrintWarning(path + " is compressed; its texts are not checked");
        return raw;
    }
    std::string text = ToWindowsCodePage(raw, path);
    // The branding text goes through the same code-page conversion as the file, so both reach the
    // stub in one encoding.
    if (a.branding) text = WithBranding(text, ToWindowsCodePage(Bytes(a.branding->begin(), a.branding->end()), "--branding"));
    int errors = 0;
    // Our English reads well with an empty title ("Welcome to the  Setup
    // Wizard"), so a package that takes it by default is not warned about it.
    for (const auto& problem : CheckLanguageFile(text, a.title.has_value() || !a.language)) {
        std::fprintf(stderr, "karvello build: %s: %s: %s\n", path.c_str(), problem.error ? "error" : "warning",
                     problem.message.c_str());
        // Only errors are counted; warnings are printed and the build goes on.
        errors += problem.error ? 1 : 0;
    }
    if (errors)
        throw std::runtime_error("the language file " + path + " has " + std::to_string(errors) + " error" +
                                 (errors == 1 ? "" : "s") + " (see above)");
    // Reached only when no problem was an error.
    return PackedLanguageFile(text);
}

PackageOptions OptionsOf(const BuildArguments& a, const std::string& stubPath) {
    PackageOptions o;
    o.title = a.title;
    o.startPrompt = a.prompt;
    // The licence is read as text, while the welcome file is read as raw bytes.
    if (a.licenseFile) o.licenseText = ReadTextFile(*a.licenseFile);
    if (a.welcomeFile) o.welcomeText = ReadWholeFile(*a.welcomeFile);
    o.languageFile = LanguageOf(a, stubPath);
    if (a.extensionFile) {
        o.extensionLibrary = ReadWholeFile(*a.extensionFile);
        // Explicit --entries override the entries found among the extension library's exports.
        o.extensionEntries = a.entries ? ParseEntryList(*a.entries) : ExportedEntryBits(*o.extensionLibrary);
    } else if (a.entries) {
        throw UsageError("--entries needs --extension");
    }
    o.runCommand = a.command;
    o.runArguments = a.arguments;
    // Checked after the assignment, but the throw stops the build before the options are used.
    if (a.arguments && !a.command) throw UsageError("--args needs --command");
    // TargetFolderFault returns null for an acceptable target, or a text naming the problem, which
    // becomes part of the usage error.
    if (a.target)
        if (const char* fault = TargetFolderFault(a.target->data(), a.target->size()))
            throw UsageError("--target \"" + *a.target + "\": " + fault);
    o.targetFolder = a.target;
    if (a.password && a.passwordFile) throw UsageError("give --password or --password-file, not both");
    if (a.passwordFile) {
        std::string text = ReadTextFile(*a.passwordFile);
        // Only the first line counts: "s3cret\r\nmore" gives "s3cret". A file without a line break
        // is taken whole.
        text = text.substr(0, text.find_first_of("\r\n"));
        o.password = text;
        // An empty first line is a failure of the file's contents, not of the command line, so
        // this is a runtime error rather than a usage error.
        if (text.empty()) throw std::runtime_error("the password file's first line is empty");
    }
    if (a.password) {
        if (a.password->empty()) throw UsageError("--password needs at least one character");
        o.password = *a.password;
    }
    if (a.show) {
        // The position of the matching name in showCommandNames is the value stored in the
        // package.
        const auto* name = std::find(std::begin(showCommandNames), std::end(showCommandNames), *a.show);
        if (name == std::end(showCommandNames))
            throw UsageError("--show takes normal, minimized, maximized or as-started");
        o.showCommand = uint8_t(name - std::begin(showCommandNames));
    }
    o.keepFolderPaths = a.keepPaths;
    o.noWelcome = a.noWelcome;
    // Left unset when not given, so the package keeps its own default; "hide" stores false.
    if (a.folderPage) o.showFolderPage = *a.folderPage == "show";
    o.extractToTemp = a.extractToTemp;
    // Checked last, after every other option has been read.
    if ((a.folderPage || a.extractToTemp) && !a.target)
        throw UsageError(std::string(a.folderPage ? "--folder-page" : "--extract-to-temp") +
                                 " needs --target: the package keeps it only together with a target folder");
    return o;
}

// Icon, version information and manifest of the package, from the options
// and their defaults: the title names the product and describes the file,
// the output's name is the original file name, the product version is the
// file version, and the execution level follows the target folder.
pack::ProgramResources ResourcesOf(const BuildArguments& a) {
    pack::ProgramResources r;
    if (a.icon) {
        try {
            // Errors from the icon parser are rethrown with the file's path in front, so the
            // message names which file failed.
            r.icon = pack::ReadIcoFile(ReadWholeFile(*a.icon));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(*a.icon + ": " + e.what());
        }
    }
    // Same wrapping for version numbers: the option name goes in front of the parser's message.
    auto version = [](const char* option, const std::string& text) {
        try {
            return pack::ParseVersionNumber(text);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string(option) + ": " + e.what());
        }
    };
    if (a.fileVersion) r.version.fileVersion = version("--file-version", *a.fileVersion);
    // Without --product-version the product version copies the file version, whichever default the
    // file version has.
    r.version.productVersion = a.productVersion ? version("--product-version", *a.productVersion) : r.version.fileVersion;
    // With -o out/setup.exe the original name is "setup.exe" and the internal name below is
    // "setup".
    const std::string original = a.originalFilename.value_or(fs::path(a.output).filename().string());
    // Defaults chain: product name from the title, and description from the product name, so
    // --title alone fills both.
    const std::optional<std::string> product = a.productName ? a.productName : a.title;
    const std::optional<std::string> description = a.description ? a.description : product;
    auto add = [&](const char* name, const std::optional<std::string>& value) {
        // Options that were not given add no string entry at all, rather than an empty one.
        if (value) r.version.strings.emplace_back(name, *value);
    };
    add("CompanyName", a.company);
    add("FileDescription", description);
    // The text as the user typed it is stored when given; otherwise the default version number is
    // formatted.
    add("FileVersion", a.fileVersion.value_or(pack::VersionText(r.version.fileVersion)));
    add("InternalName", fs::path(original).stem().string());
    add("LegalCopyright", a.copyright);
    add("OriginalFilename", original);
    add("ProductName", product);
    // Text fallback order: --product-version, then --file-version, then the formatted product
    // version.
    add("ProductVersion", a.productVersion.value_or(a.fileVersion.value_or(pack::VersionText(r.version.productVersion))));
    // The default comes from the target folder and --extract-to-temp. An explicit
    // --execution-level replaces it.
    r.executionLevel = pack::DefaultExecutionLevel(a.target, a.extractToTemp);
    if (a.executionLevel) r.executionLevel = *pack::ExecutionLevelNamed(*a.executionLevel);
    r.visualStyles = a.visualStyles;
    return r;
}

CompressionChoice CompressionOf(const BuildArguments& a) {
    try {
        // mszip unless --compress is given; parser failures become usage errors naming the option.
        return ParseCompressionChoice(a.compress.value_or("mszip"));
    } catch (const std::runtime_error& e) {
        throw UsageError(std::string("--compress: ") + e.what());
    }
}

std::string FoldAsciiCase(std::string s) {
    // Only ASCII letters are folded; bytes above 0x7F stay as they are.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A command that names no file of the package still runs if Windows finds
// it (a system program, a path of its own), so this is only a warning.
void WarnAboutCommand(const BuildArguments& a, const std::vector<InputFile>& files) {
    // An empty --command means no command, so there is nothing to warn about.
    if (!a.command || a.command->empty()) return;
    std::string program = *a.command;
    // Quoted: the text up to the closing quote, "\"My Setup.exe\" /q" giving My Setup.exe; an
    // unclosed quote keeps the rest. Unquoted: up to the first space, "setup.exe /q" giving
    // setup.exe.
    if (program.front() == '"') {
        program = program.substr(1, program.find('"', 1) == std::string::npos ? std::string::npos : program.find('"', 1) - 1);
    } else {
        program = program.substr(0, program.find(' '));
    }
    // Package names use backslashes, so bin/setup.exe is compared as bin\setup.exe.
    std::replace(program.begin(), program.end(), '/', '\\');
    for (const auto& f : files) {
        // Without --keep-paths files are unpacked flat, so only the last path part is compared;
        // with it the full relative name must match.
        const std::string name = a.keepPaths ? f.name : f.name.substr(f.name.find_last_of('\\') + 1);
        // Comparison ignores ASCII case: SETUP.EXE matches setup.exe.
        if (FoldAsciiCase(name) == FoldAsciiCase(program)) return;
    }
    PrintWarning("--command \"" + *a.command + "\": no file of the package is named \"" + program +
                 "\"; the stub will look for it in the destination folder and on the system's search path");
}

// The choices that decide how the inputs become pieces, checked before any
// file is read.
StreamedBuild PieceChoicesOf(const BuildArguments& a) {
    StreamedBuild build;
    // hardware_concurrency may report 0, hence at least one thread.
    build.jobs = a.jobs ? *a.jobs : std::max(1u, std::thread::hardware_concurrency());
    // An explicit -j 0 is refused rather than replaced by the default.
    if (a.jobs && *a.jobs == 0) throw UsageError("-j takes a number of threads, 1 or more");
    // Parsed even for --cabinet builds, so a malformed size is reported in both modes.
    if (a.folderSize) build.folderSize = ParseByteSize("--folder-size", *a.folderSize);
    if (!a.cabinets.empty()) {
        if (!a.inputs.empty()) throw UsageError("give either files and folders or --cabinet, not both");
        if (a.maxPieceSize) throw UsageError("--max-piece-size does not apply to --cabinet pieces");
        // Cabinet pieces are used as given, so the compression choice is never read for them.
        if (a.compress) throw UsageError("--compress does not apply to --cabinet pieces: they are stored unchanged");
        return build;
    }
    if (a.inputs.empty()) throw UsageError("nothing to pack: give files or folders, or --cabinet");
    // Compression is parsed only when files or folders are packed.
    build.compression = CompressionOf(a);
    if (a.maxPieceSize) build.maxPieceSize = ParseByteSize("--max-piece-size", *a.maxPieceSize);
    return build;
}

std::string StubSearchText() {
    std::string text;
    // Paths are joined with " and " for the "no stub found" message.
    for (const auto& path : StubSearchPaths()) text += (text.empty() ? "" : " and ") + path;
    return text;
}

void RunBuild(const BuildArguments& a) {
    // Also reached when a project file gave no output.
    if (a.output.empty()) throw UsageError("--output is required: give -o FILE, or output in the project file");
    const std::string stubPath = a.stub.empty() ? DefaultStubPath() : a.stub;
    // The options, and with them the licence, welcome, language and extension files, are read
    // before the stub is looked for. Usage errors in them come first.
    const PackageOptions options = OptionsOf(a, stubPath);
    StreamedBuild choices = PieceChoicesOf(a);
    // Bytes of 0x80 and above are non-ASCII in UTF-8 and in any ANSI code page, so this is where
    // they can differ.
    if (std::any_of(options.password.begin(), options.password.end(), [](char c) { return uint8_t(c) >= 0x80; }))
        PrintWarning("the password has non-ASCII characters; the stub compares the bytes typed in the Windows "
                     "ANSI code page, which may differ from these");
    if (!fs::exists(stubPath))
        throw std::runtime_error((a.stub.empty() ? "no stub found (looked for " + StubSearchText() + ")" : "no stub at " + stubPath) +
                                 "; build the Windows tree (scripts/build) or give --stub FILE");
    const Bytes stub = ReadWholeFile(stubPath);
    // Checked before resources are added, so a file that is not a usable stub stops the build
    // before anything is written.
    CheckStubImage(stub);
    // The package's icon, version information and manifest are built into the stub's image; the
    // pieces are appended to the result.
    const Bytes program = pack::WithProgramResources(stub, ResourcesOf(a));
    size_t fileCount = 0;
    StreamedPackage package;
    if (!a.cabinets.empty()) {
        for (const auto& path : a.cabinets) {
            uint8_t head[cabinetHeaderSize] = {};
            std::error_code ec;
            // A cabinet that is too short, or whose size cannot be read, leaves head all zero and
            // adds 0 to the count. The count is only used in the summary.
            if (fs::file_size(path, ec) >= cabinetHeaderSize && !ec) ReadFileAt(path, 0, head, sizeof head);
            fileCount += LoadLe16(head + CabinetFieldFileCount);
        }
        package = WriteOutput(a.output, [&](const std::string& part) {
            return WritePackageOfCabinets(part, program, options, a.cabinets);
        });
    } else {
        // An earlier build of the same package inside an input folder is not
        // packed into the new one, nor is the project file.
        const auto files = CollectInputs(a.inputs, a.keepPaths, {a.output, a.output + ".part", a.project});
        fileCount = files.size();
        WarnAboutCommand(a, files);
        uint64_t total = 0;
        // The bar's total is the sum of the input sizes.
        for (const auto& f : files) total += f.size;
        ProgressBar bar(total, !a.quiet);
        uint64_t shown = 0;
        // shown holds the highest progress seen so far; lower values reported later are ignored,
        // so the bar never moves back.
        choices.progress = [&](uint64_t done) {
            // A piece that is made again after all starts over; the bar does not.
            if (done > shown) bar.Advance(done - shown), shown = done;
        };
        package = WriteOutput(a.output, [&](const std::string& part) {
            return WritePackageStreamed(part, program, options, files, choices);
        });
    }
    // --quiet suppresses only this summary; warnings and errors still go to stderr.
    if (!a.quiet)
        std::printf("%s: %zu file%s in %zu piece%s, %llu bytes%s\n", a.output.c_str(), fileCount, fileCount == 1 ? "" : "s",
                    package.pieces, package.pieces == 1 ? "" : "s", static_cast<unsigned long long>(package.size),
                    options.password.empty() ? "" : " (password-protected: this keeps out casual users, it is not encryption)");
}

std::string ShowCommandNames() {
    std::string names;
    // Names are joined with "|" for the option's type name in the help text.
    for (const char* name : showCommandNames) names += (names.empty() ? "" : "|") + std::string(name);
    return names;
}

// Shown at the end of the build command's help.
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

Project files: --project FILE takes every option not given on the command line
from a TOML file whose keys are the long option names, and inputs for the files
and folders (title = "My Tool", keep-paths = true, inputs = ["dist"]). Its
paths are relative to it. An unknown key, a value of the wrong type or a path
that names nothing is a usage error naming the file and line. 'karvello init'
writes a starter file that lists every key.

Signing: sign the finished package (e.g. osslsigncode sign ... -in OUT.exe -out
signed.exe); the package stays readable. Use an unsigned stub.)";

void AddBuildCommand(CLI::App& app) {
    auto* c = app.add_subcommand("build", "Build a self-extracting package from files, folders or cabinets");
    // The arguments live in a shared_ptr that the callback captures, so they outlive this function
    // and the parser writes into them.
    auto a = std::make_shared<BuildArguments>();
    c->footer(buildFooter);
    c->add_option("-o,--output", a->output, "The package to write, e.g. -o setup.exe")->type_name("FILE");
    c->add_option("--project", a->project,
                  "Take every option not given here from a project file (keys: the long options; see 'karvello "
                  "init'), e.g. --project package.toml")
        ->type_name("FILE");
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
                  "package itself was started), e.g. --show minimized")
        ->type_name(ShowCommandNames());
    c->add_flag("--keep-paths", a->keepPaths, "Unpack files into their folders instead of all into one, e.g. --keep-paths");
    c->add_flag("--no-welcome", a->noWelcome, "Never show the welcome page");
    c->add_option("--folder-page", a->folderPage, "Offer (show) or skip (hide) the destination page; needs --target, "
                                                  "e.g. --folder-page show")
        ->check(CLI::IsMember({"show", "hide"}));
    c->add_flag("--extract-to-temp", a->extractToTemp,
                "Unpack into a temporary folder removed after the command; needs --target, e.g. --extract-to-temp");
    c->add_option("--stub", a->stub, "The stub executable (default: the one karvello --version names), e.g. --stub stub.exe")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    c->add_option("--compress", a->compress,
                  "none, mszip (default), lzx[:15-21][:max] or quantum[:10-21], e.g. --compress lzx:21 "
                  "(lzx:21:max: smaller, some 20 times slower)")
        ->type_name("none|mszip|lzx[:N][:max]|quantum[:N]");
    c->add_option("--max-piece-size", a->maxPieceSize,
                  "Spread the files over cabinets of at most this many bytes (K, M, G: 1024, 1024^2, 1024^3), "
                  "e.g. --max-piece-size 10M")
        ->type_name("SIZE");
    c->add_option("-j,--jobs", a->jobs,
                  "Threads that compress (default: one per core); the package is the same for any number, e.g. -j 2");
    c->add_option("--folder-size", a->folderSize,
                  "LZX and Quantum start a new folder, compressed on its own, after this much input (default 8M; "
                  "larger shares the work among fewer threads), e.g. --folder-size 32M")
        ->type_name("SIZE");
    c->add_option("--cabinet", a->cabinets,
                  "Use a ready-made cabinet as a piece, unchanged (repeatable), e.g. --cabinet disk1.cab")
        ->type_name("FILE")
        ->allow_extra_args(false);
    c->add_option("--icon", a->icon, "The package's icon: every image of a .ico file, e.g. --icon app.ico")
        ->type_name("FILE.ico");
    c->add_option("--file-version", a->fileVersion, "File version (default 1.0.0.0), e.g. --file-version 2.1.0.0");
    c->add_option("--product-version", a->productVersion,
                  "Product version (default: the file version), e.g. --product-version 2.1");
    c->add_option("--product-name", a->productName, "Product name (default: the title), e.g. --product-name \"My Tool\"");
    c->add_option("--company", a->company, "Company name, e.g. --company \"Example Ltd\"");
    c->add_option("--description", a->description,
                  "File description (default: the product name), e.g. --description \"My Tool installer\"");
    c->add_option("--copyright", a->copyright, "Copyright notice, e.g. --copyright \"(c) 2026 Example Ltd\"");
    c->add_option("--original-filename", a->originalFilename,
                  "Original file name (default: the output's name), e.g. --original-filename mytool-setup.exe");
    c->add_option("--execution-level", a->executionLevel,
                  "Privileges the package asks for (default: requireAdministrator for a --target under Program "
                  "Files, Windows or System, else asInvoker), e.g. --execution-level asInvoker")
        ->check(CLI::IsMember({"asInvoker", "highestAvailable", "requireAdministrator"}));
    c->add_flag("--visual-styles", a->visualStyles, "Draw the wizard with the common controls' visual styles (version 6)");
    c->add_flag("-q,--quiet", a->quiet, "Print nothing on success");
    c->add_option("FILES-OR-FOLDERS", a->inputs, "Files and folders to pack")->type_name("PATH");
    c->callback([a, c] {
        RunCommandBody("build", [a, c] {
            // The project file fills the options not given on the command line before RunBuild
            // reads them. origins records where each value came from.
            const ProjectOrigins origins = a->project.empty() ? ProjectOrigins{} : ApplyProjectFile(*c, a->project);
            try {
                RunBuild(*a);
            } catch (const UsageError& e) {
                // Only usage errors get the project file's name and line added; other failures
                // pass through unchanged.
                throw UsageError(WithProjectOrigin(origins, e.what()));
            }
            return ExitSuccess;
        });
    });
}

// A namespace-scope object, so AddBuildCommand is registered during static initialization, before
// main runs.
const CommandRegistrar registrar(10, AddBuildCommand);

}  // namespace
