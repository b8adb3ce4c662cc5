// Running the Win32 stub and packages under Wine from host tests.
//
// Every run goes through the box_driver helper, inside the same Wine session:
// it starts the program, reads and answers each message box the program
// shows, and reports the full 32-bit exit code (a shell outside Wine sees only
// its low byte). A run that hangs is killed, with its Wine processes, after a
// deadline, and reported as not finished.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wine {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline std::string Win32Bin(const std::string& name) { return std::string(KV_WIN32_BINARY_DIR) + "/bin/" + name; }
inline std::string StubPath() { return Win32Bin("karvello-stub.exe"); }

inline Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The Windows form of a host path: Wine's Z: drive is the root.
inline std::string WinPath(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

// A fresh folder for one test's files, under the build tree.
inline fs::path WorkFolder(const std::string& name) {
    fs::path folder = fs::path(KV_BINARY_DIR) / "e2e-work" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

inline std::string Prefix() {
    const char* prefix = getenv("WINEPREFIX");
    return prefix ? prefix : "";
}

// The Windows temporary folder of the private prefix, where the stub puts
// its files.
inline fs::path TempFolder() {
    const passwd* user = getpwuid(getuid());
    return fs::path(Prefix()) / "drive_c" / "users" / (user ? user->pw_name : "root") / "Temp";
}

inline std::vector<std::string> TempEntries() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(TempFolder(), error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Programs with windows need a display; scripts/test provides one, and a
// test run by hand without DISPLAY gets its own Xvfb.
inline void EnsureDisplay() {
    const char* display = getenv("DISPLAY");
    if (display && *display) return;
    int n = 150 + int(getpid() % 200);
    // Paths built by append: GCC 12 misreads literal + to_string as an
    // overlapping copy (-Wrestrict) once this is inlined.
    auto named = [](const char* head, int d, const char* tail) {
        std::string text = head;
        text += std::to_string(d);
        text += tail;
        return text;
    };
    auto socketOf = [&](int d) { return fs::path(named("/tmp/.X11-unix/X", d, "")); };
    auto lockOf = [&](int d) { return fs::path(named("/tmp/.X", d, "-lock")); };
    while (fs::exists(socketOf(n)) || fs::exists(lockOf(n))) ++n;
    std::string name = named(":", n, "");
    pid_t xvfb = fork();
    if (xvfb == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr);
        _exit(127);
    }
    static pid_t started = xvfb;
    atexit([] { kill(started, SIGTERM); });
    for (int i = 0; i < 100 && !fs::exists(socketOf(n)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    setenv("DISPLAY", name.c_str(), 1);
}

struct Box {
    std::string caption;
    std::string text;
    bool operator==(const Box&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Box& box) {
    return out << "{caption \"" << box.caption << "\", text \"" << box.text << "\"}";
}

struct Run {
    bool finished = false;   // false: killed at the deadline
    uint32_t exitCode = 0;
    std::vector<Box> boxes;
    std::string output;      // the driver's report, for failure messages
};

struct RunOptions {
    std::string answer = "ok";   // button pressed on every box: ok, yes, no, cancel
    int timeoutSeconds = 60;
    std::vector<std::pair<std::string, std::string>> environment;   // extra variables for the program
};

inline std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

inline void KillWineServer() {
    // Only the private prefix of the tests: WINEPREFIX is set for them.
    if (Prefix().empty()) return;
    std::system("wineserver -k >/dev/null 2>&1");
}

// Runs `wine ARGUMENTS...` in a process group of its own, with `environment`
// added, and hands every line it writes (without its CR) to `onLine` as it
// comes. Reads until the Wine process ends, not until the pipe closes: a Wine
// server started by this run may hold the pipe open longer. Past
// `deadlineSeconds` the group and the private Wine server are killed.
inline void RunUnderWine(const std::vector<std::string>& arguments,
                         const std::vector<std::pair<std::string, std::string>>& environment,
                         int deadlineSeconds, const std::function<void(const std::string&)>& onLine) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        std::vector<const char*> argv = {"wine"};
        for (const auto& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        execvp("wine", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
    std::string pending;
    auto readAvailable = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) pending.append(buffer, size_t(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            onLine(line);
        }
    };
    int status = 0;
    for (bool exited = false; !exited;) {
        pollfd fd = {out[0], POLLIN, 0};
        poll(&fd, 1, 100);
        readAvailable();
        if (waitpid(child, &status, WNOHANG) == child) {
            exited = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            KillWineServer();
            exited = true;
        }
    }
    readAvailable();
    if (!pending.empty()) {
        if (pending.back() == '\r') pending.pop_back();
        onLine(pending);
    }
    close(out[0]);
}

// Takes a driver's "box\tCAPTION\tTEXT" or "exit\tHEX" line into `boxes`,
// `finished` and `exitCode`; false for any other line.
inline bool TakeReportLine(const std::string& line, std::vector<Box>& boxes, bool& finished, uint32_t& exitCode) {
    if (line.rfind("box\t", 0) == 0) {
        size_t tab = line.find('\t', 4);
        boxes.push_back({Unescape(line.substr(4, tab - 4)), tab == std::string::npos ? "" : Unescape(line.substr(tab + 1))});
        return true;
    }
    if (line.rfind("exit\t", 0) == 0) {
        finished = true;
        exitCode = uint32_t(std::stoul(line.substr(5), nullptr, 16));
        return true;
    }
    return false;
}

// Runs `program` (a host path) under Wine with the command tail `tail`.
inline Run RunProgram(const fs::path& program, const std::string& tail, const RunOptions& options = {}) {
    EnsureDisplay();
    std::vector<std::string> arguments = {Win32Bin("box_driver.exe"), "--answer", options.answer, "--timeout",
                                          std::to_string(options.timeoutSeconds), WinPath(program)};
    if (!tail.empty()) arguments.push_back(tail);
    Run run;
    RunUnderWine(arguments, options.environment, options.timeoutSeconds + 30, [&](const std::string& line) {
        run.output += line + "\n";
        TakeReportLine(line, run.boxes, run.finished, run.exitCode);
    });
    return run;
}

}  // namespace wine
