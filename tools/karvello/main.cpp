// karvello: builds self-extracting packages and lists, verifies and extracts
// packages and cabinet files on any OS.
#include "commands.h"

int main(int argc, char** argv) {
    CLI::App app{"karvello: build, inspect and unpack self-extracting packages"};
    app.require_subcommand(1);
    AddAllCommands(app);
    CLI11_PARSE(app, argc, argv);
    return 0;
}
