// karvello: builds self-extracting packages and lists, verifies and extracts
// packages and cabinet files on any OS.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "manual.h"
#include "pack/package_builder.h"
#include "pack/portable_file.h"
#include "package/package_check.h"

namespace {

constexpr const char* exitStatusText = R"(Exit status: 0 success, 1 failure, 2 usage error (an unknown command or option,
a missing or wrong value, options that do not go together).)";

constexpr const char* mainFooter = R"(Run 'karvello help COMMAND' (or 'karvello COMMAND --help') for one command's options.)";

CLI::App* CommandNamed(CLI::App& app, const std::string& name) {
    for (CLI::App* command : app.get_subcommands({}))
        if (command->get_name() == name) return command;
    return nullptr;
}

std::string CommandNames(CLI::App& app) {
    std::string names;
    for (CLI::App* command : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + command->get_name();
    return names;
}

int UnknownCommand(CLI::App& app, const std::string& name) {
    std::fprintf(stderr, "karvello: unknown command '%s' (commands: %s; see 'karvello help')\n", name.c_str(),
                 CommandNames(app).c_str());
    return ExitUsage;
}

// karvello help [COMMAND]
int Help(CLI::App& app, const std::vector<std::string>& words) {
    if (words.empty()) {
        std::printf("%s", app.help().c_str());
        return ExitSuccess;
    }
    if (words.size() > 1) {
        std::fprintf(stderr, "karvello help: give one command, e.g. karvello help build\n");
        return ExitUsage;
    }
    if (words[0] == "help") return Help(app, {});
    if (!CommandNamed(app, words[0])) return UnknownCommand(app, words[0]);
    // Through the parser, so that the usage line names "karvello COMMAND".
    try {
        app.parse(words[0] + " --help", false);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return ExitSuccess;
}

// The version, and which stub `build` packs when --stub is not given: its
// path, size and CRC-32, so that a report names the exact stub.
std::string VersionText() {
    std::string text = "karvello " KARVELLO_VERSION "\n";
    const std::string stub = DefaultStubPath();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(stub, ec)) {
        std::string places;
        for (const auto& path : StubSearchPaths()) places += (places.empty() ? "" : " and ") + path;
        return text + "stub: none found (looked for " + places + ")";
    }
    try {
        const std::vector<uint8_t> data = ReadWholeFile(stub);
        char identity[64];
        std::snprintf(identity, sizeof identity, ", %zu bytes, CRC-32 %08x", data.size(),
                      unsigned(Crc32(data.data(), data.size())));
        return text + "stub: " + stub + identity;
    } catch (const std::exception& e) {
        return text + "stub: " + stub + " cannot be read: " + e.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"karvello: build, inspect and unpack self-extracting packages", "karvello"};
    AddAllCommands(app);
    for (CLI::App* command : app.get_subcommands({}))
        command->footer(command->get_footer() + (command->get_footer().empty() ? "" : "\n\n") + exitStatusText);
    // Set after the commands: a command made later takes its parent's footer.
    app.footer(std::string(mainFooter) + "\n\n" + exitStatusText);
    app.add_subcommand("help", "Show the options of karvello or of one command, e.g. karvello help build");
    app.set_version_flag("--version", VersionText, "Print the version and the stub that build packs by default");

    if (argc < 2) {
        std::fprintf(stderr, "%s", app.help().c_str());
        return ExitUsage;
    }
    const std::string first = argv[1];
    if (first == "help") return Help(app, std::vector<std::string>(argv + 2, argv + argc));
    // Not listed: the build makes the installed manual page and completion
    // with these.
    if (first == "--help-man" && argc == 2) {
        std::printf("%s", ManualPage(app, KARVELLO_VERSION, exitStatusText).c_str());
        return ExitSuccess;
    }
    if (first == "--bash-completion" && argc == 2) {
        std::printf("%s", BashCompletion(app).c_str());
        return ExitSuccess;
    }
    if (first[0] != '-' && !CommandNamed(app, first)) return UnknownCommand(app, first);

    app.require_subcommand(1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();  // the command has reported its own failure
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        const std::string where = first[0] != '-' ? "karvello " + first : "karvello";
        std::fprintf(stderr, "%s: %s\nsee 'karvello help%s'\n", where.c_str(), e.what(),
                     first[0] != '-' ? (" " + first).c_str() : "");
        return ExitUsage;
    }
    return ExitSuccess;
}
