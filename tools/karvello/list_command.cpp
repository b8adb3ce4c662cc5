// karvello list ARCHIVE...: size, date, time, attributes and name of every
// file of packages, cabinets and the cabinets that follow them in a chained
// set, with a header and a totals line; --json prints records instead.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "unpack/cab_client.h"
#include "commands.h"
#include "listing.h"
#include "unpack/package_unpack.h"

namespace {

// Filled in by the parser and read only by RunList once parsing is over.
struct ListArguments {
    std::vector<std::string> archives;
    std::string password, passwordFile;
    bool json = false;
};

// Lists every archive in turn and collects their errors instead of stopping at the first. Any
// error, reported or not, makes the exit status ExitFailure.
int RunList(const ListArguments& a) {
    const std::string password = PasswordOf(a.password, a.passwordFile);
    // With more than one archive, each text block gets a heading and each JSON record gets an
    // "archive" key, so files can be told apart.
    const bool several = a.archives.size() > 1;
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    std::vector<std::string> errors;
    for (size_t i = 0; i < a.archives.size(); ++i) {
        const std::string& archive = a.archives[i];
        const PackageRunResult result = ListArchive(archive, password);
        if (a.json) {
            for (auto& record : ListingJson(result.files)) {
                // ordered_json keeps insertion order, so "archive" comes after the fields that
                // ListingJson set.
                if (several) record["archive"] = archive;
                records.push_back(std::move(record));
            }
        } else if (result.ok || !result.files.empty()) {
            // Every heading except the first is preceded by a blank line, because i is 0 only for
            // the first archive.
            if (several) std::printf("%s%s:\n", i ? "\n" : "", PrintableName(archive).c_str());
            PrintListing(result.files);
        }
        // What has been listed goes out before this archive's errors are printed.
        std::fflush(stdout);
        for (const auto& error : result.errors) {
            errors.push_back(error);
            if (!a.json) PrintError(error);
        }
        // A failure that carries no message still gets an entry, so it cannot end in ExitSuccess.
        if (!result.ok && result.errors.empty()) errors.push_back(archive + ": cannot be listed");
    }
    if (a.json) {
        const auto dump = [](const nlohmann::ordered_json& j) {
            // Indent of 2, non-ASCII characters kept as they are, and invalid UTF-8 in names
            // replaced with U+FFFD instead of making dump throw.
            return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        };
        if (errors.empty()) {
            std::printf("%s\n", dump(records).c_str());
        } else {
            // A script reading the output must not take a failure for an
            // empty archive.
            nlohmann::ordered_json failure = {{"error", errors.front()}, {"errors", errors}, {"files", records}};
            // "files" still holds the records of every archive that could be listed, so partial
            // results are not lost.
            std::printf("%s\n", dump(failure).c_str());
            // In JSON mode errors were held back during the loop, so they are reported only here,
            // after the JSON.
            for (const auto& error : errors) PrintError(error);
        }
    }
    return errors.empty() ? ExitSuccess : ExitFailure;
}

void AddListCommand(CLI::App& app) {
    auto* command = app.add_subcommand("list", "List the files of packages, cabinets or cabinet sets");
    // Shared with the callback so that the option targets outlive this function.
    auto a = std::make_shared<ListArguments>();
    command->footer(R"(Examples:
  karvello list setup.exe
  karvello list --json disk1.cab other.cab    (one record per file, each naming its archive)

Names are shown with '/' between folders. With --json a failure prints
{"error": ..., "errors": [...], "files": [...]} instead of a list.)");
    // required() turns an empty argument list into a parse error, so RunList always sees at least
    // one archive.
    command->add_option("ARCHIVE", a->archives, "Packages or cabinets (the first of a set)")->required();
    AddPasswordOptions(command, a->password, a->passwordFile);
    command->add_flag("--json", a->json, "Print the files as JSON");
    command->callback([a] { RunCommandBody("list", [a] { return RunList(*a); }); });
}

const CommandRegistrar registrar(20, AddListCommand);

}  // namespace
