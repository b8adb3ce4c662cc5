// karvello list FILE.cab: size, date, time, attributes and name of every file
// of a cabinet, and of the cabinets that follow it in a chained set.
#include <cstdio>
#include <memory>
#include <string>

#include "unpack/cab_client.h"
#include "commands.h"
#include "unpack/package_unpack.h"

namespace {

void AddListCommand(CLI::App& app) {
    auto* command = app.add_subcommand("list", "List the files of a cabinet, cabinet set or package");
    auto file = std::make_shared<std::string>();
    auto password = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    command->add_option("FILE", *file, "The cabinet (the first of a set) or package")->required();
    command->add_option("--password", *password, "The password of a protected package");
    command->add_flag("--json", *json, "Print the files as JSON");
    command->callback([file, password, json] {
        if (IsPackageFile(*file)) {
            if (int status = RunPackageList(*file, *password, *json)) throw CLI::RuntimeError(status);
            return;
        }
        CabinetSetResult result = ListCabinetSet(*file);
        PrintCabinetEntries(result.files, *json);
        for (const std::string& error : result.errors)
            std::fprintf(stderr, "karvello: %s\n", error.c_str());
        if (!result.ok) throw CLI::RuntimeError(1);
    });
}

const CommandRegistrar registrar(20, AddListCommand);

}  // namespace
