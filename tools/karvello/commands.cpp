/*
 * Keeps a registry of (order, adder) pairs that static CommandRegistrar objects fill before main
 * runs, and AddAllCommands adds every registered command to the application in key order.
 * RunCommandBody records the name of the command being run. Prefix reads that name, so PrintError
 * and PrintWarning label their messages with it. RunCommandBody also turns exceptions into exit
 * statuses and raises CLI::RuntimeError for any non-zero status. PasswordOf settles which of
 * --password and --password-file supplies the password.
 */
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

namespace {
// A function-local static is built on its first call, so registrars in other files can add to it
// during their own static initialization, whatever order the files are initialized in.
std::vector<std::pair<int, CommandAdder>>& Registry() {
    static std::vector<std::pair<int, CommandAdder>> commands;
    return commands;
}

// Empty until RunCommandBody stores a name in it.
std::string& RunningCommand() {
    static std::string name;
    return name;
}

// With "extract" running this gives "karvello extract: "; before any command runs it gives
// "karvello: ".
std::string Prefix() { return RunningCommand().empty() ? "karvello: " : "karvello " + RunningCommand() + ": "; }
}  // namespace

CommandRegistrar::CommandRegistrar(int order, CommandAdder add) {
    Registry().emplace_back(order, add);
}

void AddAllCommands(CLI::App& app) {
    // Sorting a copy leaves the registry itself untouched. The stable sort keeps entries with
    // equal keys in the order they registered.
    auto commands = Registry();
    std::stable_sort(commands.begin(), commands.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, add] : commands) add(app);
}

void PrintError(const std::string& message) { std::fprintf(stderr, "%s%s\n", Prefix().c_str(), message.c_str()); }

void PrintWarning(const std::string& message) {
    std::fprintf(stderr, "%swarning: %s\n", Prefix().c_str(), message.c_str());
}

void RunCommandBody(const std::string& name, const std::function<int()>& body) {
    RunningCommand() = name;
    int status = ExitFailure;
    try {
        status = body();
    } catch (const UsageError& e) {
        PrintError(e.what());
        // Only usage errors point to the command's help; other failures print just the reason.
        std::fprintf(stderr, "see 'karvello help %s'\n", name.c_str());
        status = ExitUsage;
    } catch (const std::exception& e) {
        PrintError(e.what());
        status = ExitFailure;
    }
    // Buffered output is written out before the status is raised, so it is not lost behind the
    // error.
    std::fflush(stdout);
    // CLI::RuntimeError carries the status as the exit code; success returns normally.
    if (status != ExitSuccess) throw CLI::RuntimeError(status);
}

std::string PasswordOf(const std::string& password, const std::string& passwordFile) {
    // With neither option given, this returns an empty password.
    if (passwordFile.empty()) return password;
    if (!password.empty()) throw UsageError("give --password or --password-file, not both");
    std::ifstream in(passwordFile, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the password file " + passwordFile + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps text up to the first CR or LF, or all of it when there is none: "s3cret\r\nx" gives
    // "s3cret".
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.empty()) throw std::runtime_error("the password file's first line is empty: " + passwordFile);
    return text;
}

void AddPasswordOptions(CLI::App* command, std::string& password, std::string& passwordFile) {
    command->add_option("--password", password, "The password of a protected package, e.g. --password s3cret");
    command->add_option("--password-file", passwordFile,
                        "Read the password from the first line of a file instead, e.g. --password-file pw.txt")
        ->type_name("FILE");
}
