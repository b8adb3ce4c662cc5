// The typed password and the whole-file CRC-32 of the pieces, on top of the
// portable CRC-32 and check value.
#include "extract/extract.h"
#include "base/owners.h"
#include "package/package_check.h"
#include "base/package_settings.h"

#include <cstdlib>

namespace {

// The dialog control that holds the typed password.
constexpr int PasswordControl = 1028;
constexpr DWORD FileReadSize = 32768;

}  // namespace

// Copies the typed text into gRun.passwordBuffer, where it stays after the call, and compares its
// check value with the one stored in the package settings. A page without the edit control fails
// the check.
bool VerifyTypedPassword(HWND page) {
    HWND edit = GetDlgItem(page, PasswordControl);
    if (edit == nullptr) return false;
    // Emptied first so that, should the read copy nothing, an earlier password left in the shared
    // buffer is not what gets checked.
    gRun.passwordBuffer[0] = 0;
    GetWindowTextA(edit, gRun.passwordBuffer, PasswordBufferSize);
    return PasswordCheckOf(gRun.passwordBuffer) == gSettings.passwordCheckValue;
}

uint32_t StreamCrc32(HANDLE file) {
    // The CRC register starts at all ones and is inverted on return, so a missing handle or a
    // failed allocation gives 0, the CRC of no bytes.
    uint32_t value = 0xFFFFFFFFu;
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return ~value;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(FileReadSize));
    if (buffer == nullptr) return ~value;
    // Rewound so the CRC covers the whole file wherever the handle was left. The loop stops at end
    // of file (read 0) or at a failed read, keeping the CRC of the bytes read so far.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    DWORD read = 0;
    while (ReadFile(file, buffer, FileReadSize, &read, nullptr) && read > 0) value = Crc32Update(buffer, read, value);
    free(buffer);
    return ~value;
}

uint32_t FileCrc32(const char* path) {
    KernelHandle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    // A file that cannot be opened gives 0, the same as an empty file.
    if (!file) return 0;
    return StreamCrc32(file.Get());
}
