// The extraction driver: the pieces out of the program's file, checked,
// deciphered and unpacked.
#include "extract/extract.h"
#include "base/owners.h"
#include "base/resource_ids.h"
#include "package/package_check.h"
#include "base/package_settings.h"
#include "base/texts.h"

#include <commctrl.h>

#include <cstring>

namespace {

// CabOpen's flags and mode for the piece files this driver creates; the program's own file is
// opened with zeros for both.
constexpr int32_t PieceOpenFlags = 0x101;
constexpr int32_t PieceOpenMode = 0x180;

// Releases what WritePieces holds on every way out.
MessageId EndWritePieces(MessageId result, CabinetHandle program, void* buffer) {
    CabFree(buffer);
    // -1 is CabOpen's failure value, so a handle that never opened is not closed.
    if (program != -1) CabClose(program);
    return result;
}

// Copies one piece from the program's current position: the bytes written,
// and in `full` whether a write fell short (the disk is full). A short read
// (a truncated program file) leaves the piece short, so that it fails its
// size check.
uint32_t CopyPiece(CabinetHandle program, CabinetHandle piece, uint32_t size, uint8_t* buffer, HWND progressPage,
                   bool* full) {
    uint32_t remaining = size;
    uint32_t written = 0;
    *full = false;
    // A cancel stops the copy early and leaves the piece short; WritePieces skips its size check
    // when gRun.cancelled is set.
    while (remaining > 0 && !gRun.cancelled) {
        uint32_t chunk = remaining < PieceTransferSize ? remaining : PieceTransferSize;
        int32_t read = CabRead(program, buffer, chunk);
        // A failed or empty read writes nothing but still takes `chunk` off `remaining`, so the
        // loop ends and the piece comes out short instead of spinning.
        if (read > 0) {
            if (CabWrite(piece, buffer, uint32_t(read)) != read) {
                *full = true;
                break;
            }
            written += uint32_t(read);
        }
        PumpMessages(0);
        remaining -= chunk;
        // One step per chunk, whether or not it was read. For example, a 600000-byte piece takes
        // three steps: 262144, 262144 and 75712 bytes.
        if (progressPage) SendDlgItemMessageA(progressPage, ProgressBarControl, PBM_STEPIT, 0, 0);
    }
    return written;
}

}  // namespace

// Relies on gRun.piecesFolder ending with '\', as WritePieces leaves it; piece 3 becomes
// "<folder>kvlo3.pkg". lstrcpynA cuts the name to whatever room is left.
void PiecePath(char* out, int number) {
    char name[24];
    wsprintfA(name, "kvlo%d.pkg", number);
    lstrcpynA(out, gRun.piecesFolder, PathBufferSize);
    size_t length = strlen(out);
    lstrcpynA(out + length, name, int(PathBufferSize - length));
}

MessageId WritePieces(HWND progressPage) {
    const char* temp = SystemFolder(FolderTemp);
    char folder[PathBufferSize];
    // GetTempFileNameA creates a unique empty file. It is deleted so that its name can serve as
    // the pieces folder.
    if (temp == nullptr || GetTempFileNameA(temp, "kvlo", 0, folder) == 0) return MessageCreateCabinet;
    DeleteFileA(folder);
    CreateFolderPath(folder);
    lstrcpynA(gRun.piecesFolder, folder, PathBufferSize);
    AppendBackslash(gRun.piecesFolder);

    // Room for all pieces together is asked for before anything is copied. Declining returns -10
    // with the folder already made.
    if (!EnsureFreeSpace(progressPage, gRun.piecesFolder, gSettings.piecesTotalSize)) return ResultDeclinedDiskSpace;

    char programPath[PathBufferSize];
    DWORD length = GetModuleFileNameA(nullptr, programPath, PathBufferSize);
    // GetModuleFileNameA may fill the buffer without a terminator when the path is cut, so the end
    // is set by hand at the last byte.
    programPath[length < DWORD(PathBufferSize) ? length : PathBufferSize - 1] = 0;
    CabinetHandle program = CabOpen(programPath, 0, 0);
    if (program == -1) return MessageSourceAccess;
    uint8_t* buffer = static_cast<uint8_t*>(CabAlloc(PieceTransferSize));
    if (buffer == nullptr) return EndWritePieces(MessageNoMemory, program, buffer);
    // The pieces lie back to back from piecesOffset. Each CopyPiece continues at the position
    // where the previous one stopped.
    CabSeek(program, int32_t(gSettings.piecesOffset), 0);
    if (progressPage)
        SendDlgItemMessageA(progressPage, ProgressBarControl, PBM_SETRANGE, 0,
                            MAKELPARAM(0, gSettings.piecesTotalSize / PieceTransferSize));

    for (int n = 1; n <= gSettings.pieceCount; ++n) {
        char path[PathBufferSize];
        PiecePath(path, n);
        // A failed create may still leave a file behind, so it is deleted before the error is
        // returned.
        CabinetHandle piece = CabOpen(path, PieceOpenFlags, PieceOpenMode);
        if (piece == -1) {
            DeleteFileA(path);
            return EndWritePieces(MessageCreateCabinet, program, buffer);
        }
        uint32_t size = gSettings.pieceSizes[n - 1];
        bool full;
        uint32_t written = CopyPiece(program, piece, size, buffer, progressPage, &full);
        // Closed before the CRC-32 is taken, so FileCrc32 reads everything that was written.
        CabClose(piece);
        if (full) {
            DeleteFileA(path);
            return EndWritePieces(MessageNoDiskSpace, program, buffer);
        }
        // Checked on the bytes as stored, before any deciphering. A header
        // without the CRC table leaves only the size to check.
        bool sizeWrong = !gRun.cancelled && written != size;
        bool crcWrong = gSettings.hasPieceCrcs && FileCrc32(path) != gSettings.pieceCrcs[n - 1];
        if (sizeWrong || crcWrong) {
            // A piece that does not match its header ends the whole write at the first such piece.
            gRun.pieceCheckFailed = true;
            return EndWritePieces(MessagePieceCorrupt, program, buffer);
        }
    }
    return EndWritePieces(0, program, buffer);
}

bool DecryptPiece(const char* path, const char* password) {
    size_t passwordLength = strlen(password);
    // An empty password leaves the file untouched and reports that nothing was transformed.
    if (passwordLength == 0) return false;
    KernelHandle file(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD size = GetFileSize(file.Get(), nullptr);
    KernelHandle mapping(CreateFileMappingA(file.Get(), nullptr, PAGE_READWRITE, 0, 0, nullptr));
    MappedView view(mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0) : nullptr);
    bool transformed = view && size != INVALID_FILE_SIZE;
    // The whole file is mapped writable, so the bytes change in place with no second copy on disk.
    if (transformed) TransformPieceBytes(static_cast<uint8_t*>(view.Get()), size, 0, password, passwordLength);
    return transformed;
}

MessageId ExtractPackage(HWND progressPage) {
    // The password is checked only when the package carries a check text. A mismatch returns
    // before any piece is copied.
    if (gSettings.passwordCheckText && PasswordCheckOf(gRun.passwordBuffer) != gSettings.passwordCheckValue) {
        gRun.lastResult = MessageBadPassword;
        return MessageBadPassword;
    }
    MessageId result = WritePieces(progressPage);
    gRun.lastResult = result;
    char path[PathBufferSize];
    if (result == 0 && !gRun.cancelled) {
        // An empty password means the pieces are unpacked exactly as they were stored.
        if (gRun.passwordBuffer[0]) {
            for (int n = 1; n <= gSettings.pieceCount; ++n) {
                PiecePath(path, n);
                if (PathExists(path, 0)) DecryptPiece(path, gRun.passwordBuffer);
            }
        }
        result = UnpackPieces(progressPage);
        gRun.lastResult = result;
    }
    if (result == ResultDeclinedDiskSpace) gRun.diskSpaceStop = true;
    // Without a pieces folder a piece path would name the current folder.
    if (gRun.piecesFolder[0]) {
        // Each piece that exists is deleted whatever the result, including after a failure or a
        // cancel.
        for (int n = 1; n <= gSettings.pieceCount; ++n) {
            PiecePath(path, n);
            if (PathExists(path, 0)) DeleteFileA(path);
        }
    }
    return gRun.lastResult;
}
