// The command line: switches that override the package header.
#include "startup/package_open.h"

#include <cstdlib>
#include <cstring>

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The character at `p` has been looked at; the scan goes on behind it, but
// never behind the end of the text.
char* Consume(char* p) { return *p ? p + 1 : p; }

}  // namespace

char* TakeSwitchArgument(char* position, char*& field) {
    FreeText(field);
    if (*position == 0) return position;
    char* argument = static_cast<char*>(malloc(PathBufferSize));
    size_t kept = 0;
    char* p = position;
    // The argument runs up to a space that starts another switch; quotes do
    // not protect a space, they are only dropped.
    for (; *p; ++p) {
        if (*p == ' ' && (p[1] == '-' || p[1] == '/')) break;
        if (*p == '"') continue;
        if (argument && kept + 1 < PathBufferSize) argument[kept++] = *p;
    }
    if (argument) {
        argument[kept] = 0;
        TrimLeadingSpace(argument);
        TrimTrailingSpace(argument);
    }
    field = argument;
    return p;
}

int ParseCommandLine(char* commandLine) {
    char* p = commandLine;
    while (*p) {
        if (*p != '/' && *p != '-') {
            ++p;
            continue;
        }
        char* letter = p + 1;
        switch (Lower(*letter)) {
        case 0:
            return 0;
        case 'a': {
            char* rest = letter + 1;
            while (IsWhiteSpace(*rest)) ++rest;
            FreeText(gSettings.extraArguments);
            gSettings.extraArguments = CopyText(rest, strlen(rest));
            return 0;
        }
        case 'c':
            gSettings.folderChoiceSwitch = ChoiceKeep;
            p = letter + 1;
            break;
        case 'd':
            gSettings.folderChoiceSwitch = ChoiceTemporary;
            p = letter + 1;
            break;
        case 's':
            gSettings.silent = true;
            gSettings.overwriteMode = OverwriteAll;
            p = letter + 1;
            break;
        case 'e':
            p = Consume(TakeSwitchArgument(letter + 1, gSettings.runCommand));
            break;
        case 'f':
            p = Consume(TakeSwitchArgument(letter + 1, gSettings.targetFolder));
            break;
        case 'p': {
            char* next = letter + 1;
            if (Lower(*next) == 'd') {
                next = Consume(next);
                gSettings.folderPageFormSwitch = Lower(*next) == 'x' ? FormSimple : FormTwoChoice;
            } else if (Lower(*next) == 'x') {
                gSettings.folderPageSwitch = PageHide;
            } else {
                gSettings.folderPageSwitch = PageShow;
            }
            p = Consume(next);
            break;
        }
        default:
            p = letter + 1;
            break;
        }
    }
    return 0;
}
