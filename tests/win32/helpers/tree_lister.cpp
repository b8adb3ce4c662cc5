// Lists the files below a folder as Windows sees them, one line each:
//   relative path <TAB> size <TAB> attributes <TAB> DOS date <TAB> DOS time
// (hexadecimal; the date and time of the last write, in local time), so that
// host tests can check what a run left behind, attributes and times included.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void List(const std::string& root, const std::string& relative) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((root + relative + "*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        std::string name = entry.cFileName;
        if (name == "." || name == "..") continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            List(root, relative + name + "\\");
            continue;
        }
        FILETIME local;
        WORD date = 0, time = 0;
        FileTimeToLocalFileTime(&entry.ftLastWriteTime, &local);
        FileTimeToDosDateTime(&local, &date, &time);
        printf("%s%s\t%lu\t%lx\t%x\t%x\n", relative.c_str(), name.c_str(), entry.nFileSizeLow,
               entry.dwFileAttributes, date, time);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: tree_lister FOLDER\n");
        return 2;
    }
    std::string root = argv[1];
    if (root.empty() || root.back() != '\\') root += '\\';
    List(root, "");
    return 0;
}
