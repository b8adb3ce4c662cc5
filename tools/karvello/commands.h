// Command registry of the karvello tool. Each command's source file defines
// one static CommandRegistrar; main() adds every registered command to the
// application in the order of their `order` keys.
//
// Exit status of every command: 0 success, 1 failure, 2 usage error. Every
// message goes to standard error as "karvello COMMAND: " and the reason.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <string>

using CommandAdder = void (*)(CLI::App& app);

struct CommandRegistrar {
    CommandRegistrar(int order, CommandAdder add);
};

void AddAllCommands(CLI::App& app);

constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

// A command line the command cannot run as given (options that do not go
// together, a value out of range): exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Prints "karvello COMMAND: message" on standard error, for the command
// running now.
void PrintError(const std::string& message);
void PrintWarning(const std::string& message);

// Runs a command's work as its CLI callback: a UsageError is reported and
// exits 2, any other exception exits 1; a non-zero result is the exit status.
void RunCommandBody(const std::string& name, const std::function<int()>& body);

// The password given with --password or read from the first line of the
// --password-file; both together are a usage error.
std::string PasswordOf(const std::string& password, const std::string& passwordFile);

// Adds --password and --password-file to a command that reads protected
// packages.
void AddPasswordOptions(CLI::App* command, std::string& password, std::string& passwordFile);
