// karvello extract [-C DIR] FILE.cab: every file of a cabinet (and of the
// cabinets that follow it in a chained set) under DIR with its folder path,
// date and time. --stdout writes the contents of every file, in order, to
// standard output instead.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "unpack/cab_client.h"
#include "commands.h"
#include "unpack/package_unpack.h"
#include "pack/portable_file.h"

namespace {

struct ExtractArguments {
    std::string file;
    std::string folder = ".";
    bool toStdout = false;
    std::string password;
};

void AddExtractCommand(CLI::App& app) {
    auto* command = app.add_subcommand("extract", "Extract the files of a cabinet, cabinet set or package");
    auto args = std::make_shared<ExtractArguments>();
    command->add_option("-C,--directory", args->folder, "Folder to extract into (made if missing)");
    command->add_flag("--stdout", args->toStdout, "Write the contents of every file to stdout");
    command->add_option("--password", args->password, "The password of a protected package");
    command->add_option("FILE", args->file, "The cabinet (the first of a set) or package")->required();
    command->callback([args] {
        if (IsPackageFile(args->file)) {
            int status = args->toStdout ? RunPackageStream(args->file, args->password)
                                        : RunPackageExtract(args->file, args->folder, args->password);
            if (status) throw CLI::RuntimeError(status);
            return;
        }
        CabinetSetResult result;
        if (args->toStdout) {
            BinaryStdout();
            StreamSink sink(STDOUT_FILENO);
            result = ExtractCabinetSet(args->file, sink);
        } else {
            std::error_code error;
            std::filesystem::create_directories(args->folder, error);
            if (error) {
                std::fprintf(stderr, "karvello: %s: %s\n", args->folder.c_str(),
                             error.message().c_str());
                throw CLI::RuntimeError(1);
            }
            DirectorySink sink(args->folder);
            result = ExtractCabinetSet(args->file, sink);
        }
        for (const std::string& message : result.errors)
            std::fprintf(stderr, "karvello: %s\n", message.c_str());
        if (!result.ok) throw CLI::RuntimeError(1);
    });
}

const CommandRegistrar registrar(30, AddExtractCommand);

}  // namespace
