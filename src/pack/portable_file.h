// The few file-system calls whose form differs between POSIX hosts and
// Windows (where karvello.exe is built with mingw). Everything else in the
// tool goes through std::filesystem and the C runtime's portable calls.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>  // mingw has it too (read, write, close, STDOUT_FILENO)
#ifdef _WIN32
#include <io.h>
#endif

#ifdef _WIN32
// Bytes as they are (no newline translation), not inherited by children.
constexpr int OpenFlagsPortable = O_BINARY | O_NOINHERIT;
// Windows accepts both separators in the paths users give.
constexpr const char* PathSeparators = "\\/";
#else
constexpr int OpenFlagsPortable = O_CLOEXEC;
// A backslash is an ordinary character in a POSIX file name.
constexpr const char* PathSeparators = "/";
#endif

// Reads a whole file; throws std::runtime_error with the path and the reason
// when it cannot.
std::vector<uint8_t> ReadWholeFile(const std::string& path);

// Reads `count` bytes of a file from `offset` on; throws std::runtime_error
// naming the file when it cannot be read or ends sooner (it changed after it
// was listed).
void ReadFileAt(const std::string& path, uint64_t offset, uint8_t* out, size_t count);

// mkdir with the platform's own arguments; 0 when made, -1 with errno set.
int MakeFolder(const std::string& path);

// unlink that also removes a read-only file on Windows, where the
// attribute would refuse it.
int RemoveFile(const std::string& path);

// The descriptor is a terminal (the progress bar draws only then).
bool IsTerminal(int fd);

// Standard output written as bytes, with no newline translation.
void BinaryStdout();

struct FileFacts {
    std::int64_t modified = 0;  // seconds since 1970
    bool readOnly = false;
    bool hidden = false;  // the Windows attribute; POSIX has only dot names
};
// Returns false when the file cannot be examined.
bool ExamineFile(const std::string& path, FileFacts& facts);

// The full path of the running program; empty when the system does not say.
std::string RunningProgramPath();

#ifdef _WIN32
// Sets the modification (and access) time of a closed file, then its
// read-only, hidden, system and archive attributes (in that order: Windows
// refuses new times on a read-only file).
bool SetTimeAndAttributes(const std::string& path, std::time_t time, unsigned attributes);

// A UTF-8 text in the ANSI code page the C runtime's file calls take; false
// when it is no UTF-8 or that code page cannot show it.
bool Utf8ToAnsiCodePage(std::string& text);
#endif
