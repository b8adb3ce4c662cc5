// An extension library for the wizard tests that slows unpacking down, so
// that a person (the wizard driver) has time to press Cancel while files are
// written: UnpackFile waits KV_EXT_DELAY_MS milliseconds (default 500) before
// letting each file through.
#include <windows.h>

#include <cstdlib>

extern "C" __declspec(dllexport) int __stdcall UnpackFile(char*) {
    char text[32];
    Sleep(GetEnvironmentVariableA("KV_EXT_DELAY_MS", text, sizeof text) ? DWORD(atoi(text)) : 500);
    return 1;
}
