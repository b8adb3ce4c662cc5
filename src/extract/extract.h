// The extraction driver: copies the cabinet pieces out of the program's file
// into the "kvlo" temporary folder, checks and deciphers them, and unpacks
// them into the destination; the cabinet reader's client on the platform;
// the disk-space checks; the package password and whole-file CRC-32.
#pragma once

#include "cabinet/cabinet.h"
#include "base/run_state.h"

#include <cstdint>

// Size of the buffer that carries the pieces out of the program's file; the
// progress bar counts in these units while pieces are copied.
constexpr uint32_t PieceTransferSize = 262144;

// ---- Extraction driver ------------------------------------------------------

// progressPage: the progress page's window, or null in a silent run. Returns
// 0 on success, a message number, or -10 (declined at a disk-space prompt);
// also stores the result in gRun.lastResult.
MessageId ExtractPackage(HWND progressPage);
// Makes gRun.piecesFolder and copies every piece into it, checking each
// one's size and CRC-32 against the header: 0, -10, 2, 5, 6, or 34 when a write
// falls short (a full disk).
MessageId WritePieces(HWND progressPage);
// Deciphers a piece file in place through a mapping of the whole file; true
// when it was transformed.
bool DecryptPiece(const char* path, const char* password);
// Writes the path of piece `number` (from 1) into a PathBufferSize buffer.
void PiecePath(char* out, int number);

// ---- Cabinet client ----------------------------------------------------------

// Unpacks every piece file of gRun.piecesFolder into the destination: 0 or a
// message number (-10 when declined at the disk-space prompt).
MessageId UnpackPieces(HWND progressPage);

// The reader's I/O callbacks on the platform's files and heap; the driver
// uses them for the program's file and the pieces too. CabOpen shows the
// system's error text in a box (with the path as caption) when it fails.
void* CabAlloc(uint32_t size);
void CabFree(void* block);
CabinetHandle CabOpen(const char* path, int32_t flags, int32_t mode);
int32_t CabRead(CabinetHandle handle, void* buffer, uint32_t count);
int32_t CabWrite(CabinetHandle handle, const void* buffer, uint32_t count);
// 0 when the handle was closed (the reader's convention), else -1.
int32_t CabClose(CabinetHandle handle);
int32_t CabSeek(CabinetHandle handle, int32_t offset, int32_t origin);

CabinetHandle OnCabinetNotification(int32_t kind, CabinetNotification* notification);

// Fills `out` (PathBufferSize) with the target of cabinet name `name` under
// `base` (which ends with '\') and returns it. Folder parts of the name are
// kept only when the package asks for them (record 13 with
// OptionFolderPaths); either way '/' separates like '\'. Returns null, with
// `out` empty, when the name would place the file outside `base` (an
// absolute name, a drive, a ".." part) or the path would not fit.
char* TargetPathFor(char* out, const char* base, const char* name);
// Copies `source` to `destination` (which may be the same buffer) with every
// run of `repeated` reduced to one.
void CollapseRepeats(const char* source, char* destination, char repeated);
// Gives the file at `path` the notification's date and time (creation and
// last write) and its read-only, hidden, system and archive attributes.
int RestoreTimeAndAttributes(const char* path, const CabinetNotification* notification);
// Names the file just written on the progress page and steps its bar.
void ShowUnpackProgress(const char* name);

// Formats `format` into `out` (at most size - 1 characters): each conversion
// takes the next argument of `strings` for %s or `numbers` for %f (with
// flags, width and precision), in the order they appear; a conversion of
// another kind, or one without an argument left, is copied as it stands.
// Texts of the language file go through it, so a translation with a stray
// conversion cannot read past the arguments.
void FormatPackageText(char* out, int size, const char* format, const char* const* strings, int stringCount,
                       const double* numbers, int numberCount);

// ---- Disk space ----------------------------------------------------------------

// The root of `path` into `out` (PathBufferSize): "C:\" for a drive path,
// "\\server\share\" for a network path (whole when it ends at the share).
void DriveRootOf(const char* path, char* out);
bool QueryDiskSpace(const char* root, uint64_t* freeForCaller, uint64_t* total, uint64_t* totalFree);
bool HasRoomFor(const char* root, uint32_t needed);
// Prompts (Retry/Cancel) until the drive of `path` has `needed` bytes free;
// false when the user cancels.
bool EnsureFreeSpace(HWND window, const char* path, uint32_t needed);
// Room on `root` for the unpacked contents of every piece; false when the
// user declined or a piece could not be read.
bool CheckRoomForContents(const char* root, HWND window);
// CabinetUnpackedSize's status when the file cannot be opened or mapped.
constexpr int32_t CabinetSizeUnreadable = -10;
// The sum of the file sizes in a cabinet file, or -1 when it is no cabinet
// (status 0), or when it cannot be opened or mapped (CabinetSizeUnreadable). Never
// reads past the end of the file: a file table cut short counts the entries
// that are whole.
int32_t CabinetUnpackedSize(const char* path, int32_t* status);
// The value in bytes, KB or MB, with that unit's built-in text in `unit`.
double FormatSize(uint32_t bytes, char* unit);
// a * b * n, with a * b in 32 bits, saturated at 4294967295.
uint32_t SaturatingProduct(uint32_t a, uint32_t b, uint32_t n);
bool ConnectShare(char* sharePath, char* localName, DWORD size);
bool DisconnectShare(const char* localName);

// ---- Password and CRC-32 --------------------------------------------------------

// Reads control 1028 of the password page into gRun.passwordBuffer: true when
// its check value is the package's.
bool VerifyTypedPassword(HWND page);
// CRC-32 of a file's contents, 0 when it cannot be opened.
uint32_t FileCrc32(const char* path);
// CRC-32 of a whole open file, read from its start.
uint32_t StreamCrc32(HANDLE file);
