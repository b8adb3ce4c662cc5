// karvello: builds self-extracting packages and lists, verifies and extracts
// packages and cabinet files on any OS.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"karvello: build, inspect and unpack self-extracting packages", "karvello"};
    app.footer(std::string(mainFooter) + "\n\n" + exitStatusText);
    AddAllCommands(app);
    for (CLI::App* command : app.get_subcommands({}))
        command->footer(command->get_footer() + (command->get_footer().empty() ? "" : "\n\n") + exitStatusText);
    app.add_subcommand("help", "Show the options of karvello or of one command, e.g. karvello help build");

    if (argc < 2) {
        std::fprintf(stderr, "%s", app.help().c_str());
        return ExitUsage;
    }
    const std::string first = argv[1];
    if (first == "help") return Help(app, std::vector<std::string>(argv + 2, argv + argc));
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
