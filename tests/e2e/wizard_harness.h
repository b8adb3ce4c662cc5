// Driving the stub's wizard from host tests: the wizard_driver helper plays
// the user inside the same Wine session, following a script (see the
// helper's header for its commands), and this side answers its screenshot
// requests with imagemagick's `import` on the Xvfb display.
#pragma once

#include "e2e/wine_harness.h"

namespace wizard {

namespace fs = std::filesystem;

struct Run {
    bool finished = false;               // the driver reported the program's end
    bool completed = false;              // every command of the script passed
    uint32_t exitCode = 0;
    std::vector<std::string> failures;   // "FAIL ..." lines
    std::vector<wine::Box> boxes;        // message boxes read by `box`
    std::vector<std::string> lines;      // everything the driver said
    std::string output;                  // the same, for failure messages

    // The first line that starts with `prefix` ("" when none).
    std::string Line(const std::string& prefix) const {
        for (const auto& line : lines)
            if (line.rfind(prefix, 0) == 0) return line;
        return "";
    }
};

// Where the screenshots of every run go.
inline fs::path ScreenshotFolder() { return fs::path(KV_BINARY_DIR) / "screenshots"; }

// Copies a screenshot to docs/screenshots as AS.png, only when asked
// (KARVELLO_UPDATE_SCREENSHOTS=1), so that a test run never changes the
// source tree.
inline void Publish(const std::string& shot, const std::string& as) {
    const char* update = std::getenv("KARVELLO_UPDATE_SCREENSHOTS");
    if (!update || std::string(update) != "1") return;
    fs::copy_file(ScreenshotFolder() / (shot + ".png"), fs::path(KV_SOURCE_DIR) / "docs" / "screenshots" / (as + ".png"),
                  fs::copy_options::overwrite_existing);
}

// Wine draws the windows' own captions and frames when no window manager
// manages them, as under the bare Xvfb display of the tests.
inline void UseUnmanagedWindows() {
    static bool done = false;
    if (done) return;
    done = true;
    std::system("wine reg add 'HKCU\\Software\\Wine\\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1");
}

// "shot NAME" in a script becomes a screenshot of the wizard into
// ScreenshotFolder()/NAME.png.
inline std::string ExpandCommand(const std::string& command) {
    if (command.rfind("shot ", 0) != 0) return command;
    fs::create_directories(ScreenshotFolder());
    return "shot " + wine::WinPath(ScreenshotFolder() / (command.substr(5) + ".png"));
}

// "shot Z:\...\NAME.png X Y W H": photographs that part of the screen.
inline void TakeScreenshot(const std::string& request) {
    std::istringstream fields(request.substr(5));
    std::string windowsPath;
    int x = 0, y = 0, w = 0, h = 0;
    fields >> windowsPath >> x >> y >> w >> h;
    std::string path = windowsPath.substr(2);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string crop = w > 0 && h > 0 ? " -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                                            std::to_string(x) + "+" + std::to_string(y) + " +repage"
                                      : "";
    std::string partial = path + ".part.png";
    // No dates in the file: the same picture gives the same bytes.
    std::system(("import -window root" + crop + " -strip '" + partial + "' >/dev/null 2>&1").c_str());
    fs::rename(partial, path);
}

// Runs `program` with the command tail `tail` under the driver and `script`.
inline Run Drive(const fs::path& program, const std::string& tail, const std::vector<std::string>& script,
                 const wine::RunOptions& options = {}) {
    wine::EnsureDisplay();
    UseUnmanagedWindows();
    fs::path scriptFile = program.parent_path() / (program.stem().string() + "-script.txt");
    {
        std::ofstream out(scriptFile, std::ios::trunc);
        for (const auto& command : script) out << ExpandCommand(command) << "\r\n";
    }
    std::vector<std::string> arguments = {wine::Win32Bin("wizard_driver.exe"), "--timeout",
                                          std::to_string(options.timeoutSeconds), wine::WinPath(scriptFile),
                                          wine::WinPath(program)};
    if (!tail.empty()) arguments.push_back(tail);
    Run run;
    int deadline = options.timeoutSeconds * 2 + int(script.size()) * 5 + 30;
    wine::RunUnderWine(arguments, options.environment, deadline, [&](const std::string& line) {
        run.lines.push_back(line);
        run.output += line + "\n";
        if (line.rfind("shot ", 0) == 0) TakeScreenshot(line);
        else if (line.rfind("FAIL", 0) == 0) run.failures.push_back(line);
        else wine::TakeReportLine(line, run.boxes, run.finished, run.exitCode);
    });
    run.completed = run.finished && run.failures.empty();
    return run;
}

}  // namespace wizard
