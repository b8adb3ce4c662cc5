// karvello extract [-C DIR] ARCHIVE [NAME-OR-PATTERN...]: the files of a
// package, a cabinet or a chained set of cabinets under DIR with their folder
// paths (for a package: as the stub would place them), dates and times.
// --stdout writes their contents, in order, to standard output instead.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "unpack/cab_client.h"
#include "commands.h"
#include "listing.h"
#include "unpack/package_unpack.h"
#include "pack/portable_file.h"

namespace {

// The values CLI11 fills during parsing; RunExtract validates their combinations.
struct ExtractArguments {
    std::string file;
    std::vector<std::string> patterns;
    std::string folder = ".";
    bool toStdout = false, overwrite = false, keepExisting = false, verbose = false, quiet = false;
    std::string password, passwordFile;
};

// Handles a cabinet or a chain of cabinets: either it streams the selected contents to standard
// output, or it writes them into the folder. Only the folder path can report kept files, because
// only DirectorySink keeps them.
PackageRunResult ExtractCabinets(const ExtractArguments& a, const ExtractChoices& choices) {
    PackageRunResult result;
    // Copies the set's outcome into the package-shaped result, so both archive kinds share the
    // reporting in RunExtract.
    auto take = [&](const CabinetSetResult& set) {
        result.ok = set.ok;
        result.files = set.files;
        result.errors = set.errors;
    };
    if (a.toStdout) {
        BinaryStdout();
        StreamSink stream(STDOUT_FILENO);
        SelectingSink sink(stream, choices.patterns, choices.log);
        take(ExtractCabinetSet(a.file, sink));
        result.unmatched = sink.Unmatched();
        return result;
    }
    std::error_code error;
    // An existing folder is not an error. Any other failure stops the command before anything is
    // extracted.
    std::filesystem::create_directories(a.folder, error);
    if (error) throw std::runtime_error(a.folder + ": " + error.message());
    DirectorySink directory(a.folder, choices.keepExisting);
    SelectingSink sink(directory, choices.patterns, choices.log);
    take(ExtractCabinetSet(a.file, sink));
    result.kept = directory.kept();
    result.unmatched = sink.Unmatched();
    return result;
}

// Every conflicting-option check comes before the password file or the archive is read, so a usage
// error is reported first and exits 2.
int RunExtract(const ExtractArguments& a) {
    if (a.overwrite && a.keepExisting) throw UsageError("give --overwrite or --keep-existing, not both");
    if (a.verbose && a.quiet) throw UsageError("give -v or -q, not both");
    // Comparing with "." means an explicit "-C ." still passes with --stdout.
    if (a.toStdout && (a.overwrite || a.keepExisting || a.folder != "."))
        throw UsageError("--stdout writes no files: -C, --overwrite and --keep-existing do not apply");
    const std::string password = PasswordOf(a.password, a.passwordFile);
    ExtractChoices choices;
    choices.patterns = a.patterns;
    choices.keepExisting = a.keepExisting;
    // The bar exists only after the extractor calls begin with the total, and advance relies on
    // that call having come first. With -q the bar is built but told not to show.
    std::optional<ProgressBar> bar;
    choices.begin = [&](uint64_t total) { bar.emplace(total, !a.quiet); };
    choices.advance = [&](uint64_t amount) { bar->Advance(amount); };
    // The names go where the contents do not.
    if (a.verbose) choices.log = a.toStdout ? stderr : stdout;
    // A non-empty fault means the file cannot be read at all, which fails the command before any
    // extraction starts.
    if (std::string fault = UnreadableFault(a.file); !fault.empty()) throw std::runtime_error(fault);
    PackageRunResult result;
    if (IsPackageFile(a.file)) {
        if (a.toStdout) {
            BinaryStdout();
            StreamSink stream(STDOUT_FILENO);
            SelectingSink sink(stream, choices.patterns, choices.log);
            // Streaming a package does not use choices, so it shows no progress bar and keeps no
            // files.
            result = StreamPackageFile(a.file, password, sink);
            result.unmatched = sink.Unmatched();
        } else {
            result = ExtractPackageFile(a.file, a.folder, password, choices);
            bar.reset();  // its last line ends before any message
        }
    } else {
        result = ExtractCabinets(a, choices);
    }
    // Errors are printed before the unmatched-pattern messages.
    for (const auto& error : result.errors) PrintError(error);
    // A pattern is only judged once the whole archive has been read.
    const bool complete = result.ok;
    for (const auto& pattern : result.unmatched)
        if (complete) PrintError(a.file + ": no file matches '" + pattern + "'");
    // For example, two kept files give a warning ending "they were (--keep-existing)", and one
    // kept file gives one ending "it was".
    if (result.kept && !a.quiet)
        PrintWarning(CountOf(result.kept, "file") + " already there left as " + (result.kept == 1 ? "it was" : "they were") +
                     " (--keep-existing)");
    // Because complete equals result.ok, success needs the run to be ok and every pattern to be
    // matched. A clean run with one pattern that matched nothing exits 1.
    return result.ok && (!complete || result.unmatched.empty()) ? ExitSuccess : ExitFailure;
}

constexpr const char* extractFooter = R"(Examples:
  karvello extract -C out setup.exe              every file, into out/
  karvello extract setup.exe 'bin/*' README.txt   the files below bin/ and README.txt
  karvello extract --stdout setup.exe config.ini  one file's contents to standard output

A NAME selects that file, or every file below it when it is a folder; a
PATTERN takes * ? and [...] as the shell does (* also matches '/'). Quote it.
Names use '/' between folders, as 'karvello list' shows them. A NAME or
PATTERN that selects nothing is an error.

Files already there are replaced (--overwrite, the default, as tar and
cabextract do: unpacking again refreshes a copy); --keep-existing leaves them
as they are. A name that would land outside the folder is always refused.)";

void AddExtractCommand(CLI::App& app) {
    auto* command = app.add_subcommand("extract", "Extract the files of a package, cabinet or cabinet set");
    // The shared pointer keeps the arguments alive after this function returns. The callback holds
    // its own copy of the pointer and reads the parsed values from it.
    auto a = std::make_shared<ExtractArguments>();
    command->footer(extractFooter);
    command->add_option("-C,--directory", a->folder, "Folder to extract into (made if missing; default: .)");
    command->add_flag("--stdout", a->toStdout, "Write the contents of the files to standard output, in order");
    command->add_flag("--overwrite", a->overwrite, "Replace files already there (the default)");
    command->add_flag("--keep-existing", a->keepExisting, "Leave files already there as they are");
    command->add_flag("-v,--verbose", a->verbose, "Name each file written (on standard error with --stdout)");
    command->add_flag("-q,--quiet", a->quiet, "Print nothing but errors: no progress bar, no notes");
    AddPasswordOptions(command, a->password, a->passwordFile);
    command->add_option("ARCHIVE", a->file, "The package or cabinet (the first of a set)")->required();
    command->add_option("NAME-OR-PATTERN", a->patterns, "Files to extract (default: all)");
    command->callback([a] { RunCommandBody("extract", [a] { return RunExtract(*a); }); });
}

// Key 30 places extract before info, which registers with 40.
const CommandRegistrar registrar(30, AddExtractCommand);

}  // namespace
