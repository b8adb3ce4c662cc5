/*
 * Gives each host its own form of folder making, file removal, terminal checks, binary standard
 * output, file facts and the running program's path, chosen at compile time by _WIN32. Setting
 * times and attributes and converting UTF-8 to the ANSI code page exist only on Windows. The two
 * readers at the end are shared by both hosts and report every failure as std::runtime_error
 * naming the path. The functions keep no state between calls.
 */
#include "pack/portable_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <direct.h>
#include <sys/utime.h>
#include <windows.h>
#endif

#ifdef _WIN32

int MakeFolder(const std::string& path) { return ::_mkdir(path.c_str()); }

int RemoveFile(const std::string& path) {
    ::_chmod(path.c_str(), _S_IREAD | _S_IWRITE);
    return ::_unlink(path.c_str());
}

bool IsTerminal(int fd) { return ::_isatty(fd) != 0; }

bool SetTimeAndAttributes(const std::string& path, std::time_t time, unsigned attributes) {
    // Both the access time and the modification time get `time`.
    struct __utimbuf64 times {time, time};
    if (::_utime64(path.c_str(), &times) != 0) return false;
    // Only these four attribute bits are kept; any other bits the caller passes are dropped.
    attributes &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    // When none of the four bits is left, FILE_ATTRIBUTE_NORMAL is written, because that value
    // stands for "no attributes". SetFileAttributesA leaves errno alone, so EACCES is set below
    // for callers that print strerror.
    if (SetFileAttributesA(path.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL)) return true;
    errno = EACCES;
    return false;
}

bool Utf8ToAnsiCodePage(std::string& text) {
    // An empty text, or an ANSI code page that already is UTF-8, needs no conversion.
    if (text.empty() || GetACP() == CP_UTF8) return true;
    // This first call only counts the UTF-16 characters; with MB_ERR_INVALID_CHARS, invalid UTF-8
    // gives 0, and so false.
    const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    if (count == 0) return false;
    std::wstring wide(size_t(count), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), wide.data(), count);
    BOOL lost = FALSE;
    // WC_NO_BEST_FIT_CHARS together with `lost` makes a character the code page cannot show fail
    // the call, instead of quietly becoming a look-alike or default character.
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), count, nullptr, 0, nullptr, &lost);
    if (size == 0 || lost) return false;
    std::string ansi(size_t(size), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), count, ansi.data(), size, nullptr, nullptr);
    text = std::move(ansi);
    return true;
}

void BinaryStdout() {
    // Flushes before switching the mode, so text already buffered is written under the translation
    // it was buffered with.
    std::fflush(stdout);
    ::_setmode(::_fileno(stdout), O_BINARY);
}

bool ExamineFile(const std::string& path, FileFacts& facts) {
    struct _stat64 st {};
    if (::_stat64(path.c_str(), &st) != 0) return false;
    facts.modified = st.st_mtime;
    facts.readOnly = !(st.st_mode & _S_IWRITE);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // A failed attribute query leaves `hidden` false rather than failing the whole call.
    facts.hidden = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN);
    return true;
}

std::string RunningProgramPath() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A length equal to MAX_PATH means the path was cut short, so that case also gives the empty
    // string.
    return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
}

#else

int MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0777); }

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()); }

bool IsTerminal(int fd) { return ::isatty(fd) != 0; }

void BinaryStdout() {}

bool ExamineFile(const std::string& path, FileFacts& facts) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    facts.modified = int64_t(st.st_mtime);
    // Read-only here means the owner lacks write permission; `hidden` stays false on this host.
    facts.readOnly = !(st.st_mode & S_IWUSR);
    return true;
}

std::string RunningProgramPath() {
    std::error_code ec;
    // Linux's link to the running executable; where it is missing, `ec` is set and the result is
    // empty.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

#endif

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    // A folder opens as a stream of no sensible size.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw std::runtime_error(path + " is a folder, not a file");
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // The stream was opened at its end (ios::ate), so tellg gives the size; it gives -1 when the
    // stream cannot tell.
    const std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("cannot read " + path + " (not a regular file?)");
    std::vector<uint8_t> data(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(data.data()), size)) throw std::runtime_error("cannot read " + path);
    return data;
}

void ReadFileAt(const std::string& path, uint64_t offset, uint8_t* out, size_t count) {
    // A zero count returns before opening, so even a missing file passes.
    if (count == 0) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // Seeking past the end is not caught here; the short read it causes is caught by the gcount
    // check below.
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(out), std::streamsize(count));
    if (size_t(in.gcount()) != count)
        throw std::runtime_error("cannot read " + path + ": it is shorter than when the build began (did it change?)");
}
