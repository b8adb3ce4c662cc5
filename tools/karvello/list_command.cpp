// karvello list FILE.cab: size, date, time, attributes and name of every file
// of a cabinet, and of the cabinets that follow it in a chained set.
#include <cstdio>
#include <memory>
#include <string>

#include "cab_client.h"
#include "commands.h"

namespace {

void AddListCommand(CLI::App& app) {
    auto* command = app.add_subcommand("list", "List the files of a cabinet or cabinet set");
    auto file = std::make_shared<std::string>();
    command->add_option("FILE", *file, "The cabinet (the first of a set)")->required();
    command->callback([file] {
        CabinetSetResult result = ListCabinetSet(*file);
        for (const CabinetFileEntry& entry : result.files)
            std::printf("%s\n", FormatCabinetEntry(entry).c_str());
        std::fflush(stdout);
        for (const std::string& error : result.errors)
            std::fprintf(stderr, "karvello: %s\n", error.c_str());
        if (!result.ok) throw CLI::RuntimeError(1);
    });
}

const CommandRegistrar registrar(20, AddListCommand);

}  // namespace
