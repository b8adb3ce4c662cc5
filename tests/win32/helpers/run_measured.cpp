// Runs a program and reports, on one line, what the benchmarks need:
//   exit <code hex> ms <elapsed> peakws <bytes> peakprivate <bytes>
// The peaks are the largest the program's memory counters showed while it
// ran (its peak working set and its peak private commit).
//   run_measured PROGRAM [COMMAND TAIL]
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: run_measured PROGRAM [COMMAND TAIL]\n");
        return 2;
    }
    std::string commandLine = std::string("\"") + argv[1] + "\"";
    if (argc > 2) commandLine += std::string(" ") + argv[2];
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        fprintf(stderr, "cannot start %s\n", argv[1]);
        return 2;
    }
    SIZE_T peakWorkingSet = 0, peakPrivate = 0;
    do {
        PROCESS_MEMORY_COUNTERS counters = {};
        counters.cb = sizeof counters;
        if (GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters)) {
            if (counters.PeakWorkingSetSize > peakWorkingSet) peakWorkingSet = counters.PeakWorkingSetSize;
            if (counters.PeakPagefileUsage > peakPrivate) peakPrivate = counters.PeakPagefileUsage;
        }
    } while (WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT);
    QueryPerformanceCounter(&end);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    printf("exit %08lx ms %.1f peakws %lu peakprivate %lu\n", code,
           double(end.QuadPart - start.QuadPart) * 1000.0 / double(frequency.QuadPart), (unsigned long)peakWorkingSet,
           (unsigned long)peakPrivate);
    return 0;
}
