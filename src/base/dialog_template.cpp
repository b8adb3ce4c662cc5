// Dialog templates rewritten with the package's font, font settings and faces,
// and the palette pictures.
#include "base/dialog_template.h"
#include "base/resource_ids.h"

#include "base/texts.h"
#include "codecs/little_endian.h"

#include <cstdlib>
#include <cstring>

// Stays null until it is set; while it is null, RealizeSidePalette returns at once and
// SetSidePicture draws without selecting a palette.
HPALETTE sidePicturePalette;

namespace {

// The program's own templates and pictures are trusted resources; the reads
// below still stay inside the resource where a wrong byte could send them out.
bool IsExtendedTemplate(const uint8_t* t) { return LoadLe16(t + 2) == 0xFFFF; }

// Skips a zero-terminated UTF-16 string.
size_t SkipString(const uint8_t* t, size_t at) {
    while (LoadLe16(t + at) != 0) at += 2;
    // Returns the offset just past the terminator: a string "AB" starting at 18 has units at 18
    // and 20 and its zero at 22, so the result is 24.
    return at + 2;
}

// Skips a menu or class field: an ordinal (0xFFFF and a number) or a string.
size_t SkipOrdinalOrString(const uint8_t* t, size_t at) {
    // An ordinal takes 4 bytes (0xFFFF, then the number). A lone zero unit, meaning no menu or the
    // default class, is an empty string and takes 2.
    return LoadLe16(t + at) == 0xFFFF ? at + 4 : SkipString(t, at);
}

// Rounds up to the next multiple of 4: 37 becomes 40, and 40 stays 40.
size_t AlignUp4(size_t offset) { return (offset + 3) & ~size_t(3); }

// Shared by ResolveFontFace and CollectFace through the enumeration's LPARAM; found stays empty
// until a face is offered.
struct FaceSearch {
    const char* requested;
    char found[LF_FACESIZE];
};

int CALLBACK CollectFace(const LOGFONTA* font, const TEXTMETRICA*, DWORD, LPARAM parameter) {
    auto* search = reinterpret_cast<FaceSearch*>(parameter);
    // The first face offered stands in until an exact match comes along.
    if (search->found[0] == 0 || lstrcmpiA(font->lfFaceName, search->requested) == 0)
        lstrcpynA(search->found, font->lfFaceName, LF_FACESIZE);
    // Returning nonzero keeps the enumeration going, so a later exact match can still replace the
    // first face.
    return 1;
}

// face must hold LF_FACESIZE bytes. False when the stock object is missing or its LOGFONT cannot
// be read; face is then left as it was.
bool StockFontFace(int stock, char* face) {
    HGDIOBJ font = GetStockObject(stock);
    LOGFONTA description;
    if (font == nullptr || GetObjectA(font, sizeof description, &description) == 0) return false;
    lstrcpynA(face, description.lfFaceName, LF_FACESIZE);
    return true;
}

// Null when the bitmap is missing, cannot be loaded, or is smaller than a BITMAPINFOHEADER. Once
// the resource is found, *size is written even when null is returned.
const BITMAPINFOHEADER* LockBitmapResource(int number, DWORD* size) {
    HMODULE module = GetModuleHandleA(nullptr);
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(number), MAKEINTRESOURCEA(2) /* RT_BITMAP */);
    if (found == nullptr) return nullptr;
    HGLOBAL loaded = LoadResource(module, found);
    *size = SizeofResource(module, found);
    if (loaded == nullptr || *size < sizeof(BITMAPINFOHEADER)) return nullptr;
    return static_cast<const BITMAPINFOHEADER*>(LockResource(loaded));
}

}  // namespace

bool MakeDialogTemplateCopy(const char* name, DialogTemplateCopy* copy) {
    *copy = DialogTemplateCopy{};
    HMODULE module = GetModuleHandleA(nullptr);
    HRSRC found = FindResourceA(module, name, MAKEINTRESOURCEA(5) /* RT_DIALOG */);
    if (found == nullptr) return false;
    HGLOBAL loaded = LoadResource(module, found);
    DWORD size = SizeofResource(module, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (bytes == nullptr || size == 0) return false;
    // The extra TemplateFontSlack bytes are zeroed, so SetTemplateFont can lengthen the font block
    // in place and the space past the items reads as zero.
    copy->block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size + TemplateFontSlack);
    if (copy->block == nullptr) return false;
    copy->data = static_cast<uint8_t*>(GlobalLock(copy->block));
    // A block that cannot be locked is freed and the copy reset, so the caller sees the same empty
    // copy as for any other failure.
    if (copy->data == nullptr) {
        GlobalFree(copy->block);
        *copy = DialogTemplateCopy{};
        return false;
    }
    memcpy(copy->data, bytes, size);
    copy->size = size;
    return true;
}

// An empty copy is only reset. Afterwards the copy is empty, so a second call frees nothing.
void DestroyDialogTemplateCopy(DialogTemplateCopy* copy) {
    if (copy->block) {
        GlobalUnlock(copy->block);
        GlobalFree(copy->block);
    }
    *copy = DialogTemplateCopy{};
}

size_t FindTemplateFontField(const uint8_t* dialogTemplate) {
    // Fixed header sizes: the classic form is 18 bytes (style, extended style, item count, x, y,
    // cx, cy). The extended form adds version, signature and help id, which gives 26.
    size_t at = IsExtendedTemplate(dialogTemplate) ? 26 : 18;
    at = SkipOrdinalOrString(dialogTemplate, at);   // menu
    at = SkipOrdinalOrString(dialogTemplate, at);   // class
    return SkipString(dialogTemplate, at);          // title
}

bool SetTemplateFont(DialogTemplateCopy* copy, const char* face, BYTE charSet, uint16_t pointSize) {
    if (copy->block == nullptr || copy->size == 0) return false;
    uint8_t* t = copy->data;
    bool extended = IsExtendedTemplate(t);
    uint8_t* styleField = t + (extended ? 12 : 0);
    DWORD style = LoadLe32(styleField);
    bool hadFont = (style & DS_SETFONT) != 0;
    // The font block is the point size, then in the extended form weight (2 bytes), italic (1) and
    // character set (1), then the face.
    size_t attributeBytes = extended ? 6 : 2;

    // Faces longer than a LOGFONT holds are cut, never refused.
    WCHAR wide[64];
    // The count includes the terminator. A failed conversion leaves units at 1, an empty face, and
    // LF_FACESIZE caps the face at 31 characters plus the zero.
    int units = MultiByteToWideChar(CP_ACP, 0, face, -1, wide, 64);
    if (units <= 0) units = 1;
    if (units > LF_FACESIZE) units = LF_FACESIZE;
    wide[units - 1] = 0;
    // For example, "Tahoma" in the extended form gives 7 units, so 6 + 14 = 20 bytes.
    size_t newLength = attributeBytes + 2 * size_t(units);

    size_t pos = FindTemplateFontField(t);
    size_t oldLength = 0;
    if (hadFont) oldLength = SkipString(t, pos + attributeBytes) - pos;
    // Items start on a 4-byte boundary after the font block. With pos 40, an old block of 20 bytes
    // puts the items at 60, and a new block of 26 moves them to 68.
    size_t oldItems = AlignUp4(pos + oldLength);
    size_t newItems = AlignUp4(pos + newLength);
    // Every check comes before any write, so a refused rewrite leaves the template untouched.
    if (oldItems > copy->size || newItems + (copy->size - oldItems) > copy->size + TemplateFontSlack) return false;

    // Without DS_SETFONT the dialog manager would not read the font block at all.
    StoreLe32(styleField, style | DS_SETFONT);
    uint16_t itemCount = LoadLe16(t + (extended ? 16 : 8));
    // The whole tail from the old item start is moved. With no items nothing follows the font
    // block, so nothing needs to move.
    if (oldLength != newLength && itemCount > 0) memmove(t + newItems, t + oldItems, copy->size - oldItems);
    if (!hadFont) memset(t + pos, 0, newItems - pos);   // no old weight or italic to keep
    memcpy(t + pos + attributeBytes, wide, 2 * size_t(units));
    memset(t + pos + newLength, 0, newItems - pos - newLength);   // no leftovers of a longer face
    StoreLe16(t + pos, pointSize);
    // Only the extended form has a character-set field, at byte 5 of the block.
    if (extended) t[pos + 5] = charSet;
    return true;
}

// The setting is walked by characters with CharNextA, so a DBCS trail byte equal to ',' is not
// taken for the comma. "9,Tahoma" gives size 9 and face "Tahoma". "Tahoma" gives size 8 and the
// whole text as the face. "10," gives the default face.
bool ReadFontSetting(int number, char* face, uint16_t* pointSize) {
    char text[FontFaceSize];
    if (LookupPackageText("Fonts", number, text, sizeof text) == 0 &&
        LoadBuiltinText(number, text, sizeof text) == 0)
        return false;
    const char* comma = nullptr;
    for (const char* p = text; *p; p = CharNextA(p)) {
        if (*p == ',') {
            comma = p;
            break;
        }
    }
    int size = 8;
    const char* faceStart = text;
    if (comma) {
        const char* p = text;
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
        bool negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        size = 0;
        while (*p >= '0' && *p <= '9' && p < comma) size = size * 10 + (*p++ - '0');
        if (negative) size = -size;
        faceStart = comma + 1;
    }
    lstrcpynA(face, *faceStart ? faceStart : "MS SHELL DLG", FontFaceSize);
    *pointSize = uint16_t(size);
    return true;
}

BYTE PackageCharSet() { return GetSystemDefaultLCID() == 1041 ? SHIFTJIS_CHARSET : DEFAULT_CHARSET; }

// The face is copied into requested before outFace is written, which lets outFace be the same
// buffer as face.
bool ResolveFontFace(const char* face, BYTE charSet, char* outFace) {
    FaceSearch search = {};
    char requested[LF_FACESIZE];
    lstrcpynA(requested, face, LF_FACESIZE);
    search.requested = requested;
    LOGFONTA wanted = {};
    wanted.lfCharSet = charSet;
    lstrcpynA(wanted.lfFaceName, requested, LF_FACESIZE);
    HDC screen = GetDC(nullptr);
    // Without a screen DC nothing is enumerated, and the stock fonts decide the face.
    if (screen) EnumFontFamiliesExA(screen, &wanted, CollectFace, LPARAM(&search), 0);
    char result[LF_FACESIZE];
    if (search.found[0]) lstrcpynA(result, search.found, LF_FACESIZE);
    else if (!StockFontFace(DEFAULT_GUI_FONT, result) && !StockFontFace(SYSTEM_FONT, result))
        lstrcpyA(result, "System");
    lstrcpynA(outFace, result, LF_FACESIZE);
    if (screen) ReleaseDC(nullptr, screen);
    // The comparison ignores case, so a found face named "system" also gives false.
    return lstrcmpiA(result, "System") != 0;
}

// Without a font setting, the template's own font is used. If SetTemplateFont refuses, the copy is
// unchanged and the dialog still opens.
HWND CreateDialogWithPackageFont(HINSTANCE instance, const char* name, HWND parent, DLGPROC procedure,
                                 LPARAM parameter) {
    DialogTemplateCopy copy;
    if (!MakeDialogTemplateCopy(name, &copy)) return nullptr;
    char face[FontFaceSize];
    uint16_t size;
    if (ReadFontSetting(MessageDialogFont, face, &size)) {
        BYTE charSet = PackageCharSet();
        ResolveFontFace(face, charSet, face);
        SetTemplateFont(&copy, face, charSet, size);
    }
    HWND dialog = CreateDialogIndirectParamA(instance, reinterpret_cast<LPCDLGTEMPLATEA>(copy.data), parent,
                                             procedure, parameter);
    // The dialog is fully built when CreateDialogIndirectParamA returns, so the template copy can
    // be freed right away.
    DestroyDialogTemplateCopy(&copy);
    return dialog;
}

HPALETTE CreatePaletteFromBitmap(int number) {
    DWORD size = 0;
    const BITMAPINFOHEADER* header = LockBitmapResource(number, &size);
    // biSize below size keeps the table's start inside the resource.
    if (header == nullptr || header->biBitCount > 8 || header->biSize >= size) return nullptr;
    // A table declared shorter than the bit count allows ends where declared,
    // and never runs past the resource.
    DWORD entries = DWORD(1) << header->biBitCount;
    // For example, 4 bits per pixel gives 16 entries and biClrUsed 10 cuts that to 10. If only 24
    // bytes follow a 40-byte header, available is 6, and 6 entries are read.
    if (header->biClrUsed > 0 && header->biClrUsed < entries) entries = header->biClrUsed;
    DWORD available = (size - header->biSize) / sizeof(RGBQUAD);
    if (entries > available) entries = available;
    if (entries == 0) return nullptr;
    auto* palette =
        static_cast<LOGPALETTE*>(malloc(sizeof(LOGPALETTE) + entries * sizeof(PALETTEENTRY)));
    if (palette == nullptr) return nullptr;
    palette->palVersion = 0x300;
    palette->palNumEntries = WORD(entries);
    const auto* table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(header) + header->biSize);
    // RGBQUAD stores blue, green, red; PALETTEENTRY takes red, green, blue with flags 0.
    for (DWORD i = 0; i < entries; ++i)
        palette->palPalEntry[i] = PALETTEENTRY{table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, 0};
    HPALETTE result = CreatePalette(palette);
    // CreatePalette only reads the LOGPALETTE, so it is freed straight after.
    free(palette);
    return result;
}

void RealizeSidePalette(HWND window) {
    if (sidePicturePalette == nullptr) return;
    HDC dc = GetDC(window);
    if (dc == nullptr) return;
    // The palette is realised as a foreground palette. The earlier palette is then selected back
    // and realised, so the DC is left as it was found.
    HPALETTE previous = SelectPalette(dc, sidePicturePalette, FALSE);
    UINT changed = RealizePalette(dc);
    if (changed != 0 && changed != GDI_ERROR) {
        InvalidateRect(window, nullptr, TRUE);
        UpdateWindow(window);
    }
    SelectPalette(dc, previous, TRUE);
    RealizePalette(dc);
    ReleaseDC(window, dc);
}

SIZE ScaledPictureSize(HWND dialog, int width, int height) {
    RECT unit = {0, 0, 0, 8};
    MapDialogRect(dialog, &unit);
    // MulDiv rounds: if 8 units map to 16 pixels, a width of 100 becomes 123.
    return SIZE{MulDiv(width, unit.bottom, PictureUnitHeight), MulDiv(height, unit.bottom, PictureUnitHeight)};
}

void FreeSidePicture(HWND page) {
    auto picture =
        reinterpret_cast<HBITMAP>(SendDlgItemMessageA(page, SidePictureControl, STM_SETIMAGE, IMAGE_BITMAP, 0));
    if (picture) DeleteObject(picture);
}

void SetSidePicture(HWND page) {
    DWORD size = 0;
    const BITMAPINFOHEADER* header = LockBitmapResource(SidePicture, &size);
    if (header == nullptr) return;
    // The pixel bits are taken to follow a full table of 2^bitcount entries. Above 8 bits there is
    // no table.
    DWORD colours = header->biBitCount <= 8 ? DWORD(1) << header->biBitCount : 0;
    if (header->biSize + colours * sizeof(RGBQUAD) >= size) return;
    const uint8_t* bits = reinterpret_cast<const uint8_t*>(header) + header->biSize + colours * sizeof(RGBQUAD);
    HDC dc = GetDC(page);
    if (dc == nullptr) return;
    HPALETTE previous = nullptr;
    if (sidePicturePalette) {
        // Realising the palette in the page's DC first lets the compatible bitmap's colours map
        // onto it.
        previous = SelectPalette(dc, sidePicturePalette, FALSE);
        RealizePalette(dc);
    }
    // Drawn at the page's scale into a bitmap of the display's format: the
    // control takes the bitmap's size.
    SIZE scaled = ScaledPictureSize(page, header->biWidth, header->biHeight);
    HBITMAP picture = CreateCompatibleBitmap(dc, scaled.cx, scaled.cy);
    HDC memory = CreateCompatibleDC(dc);
    if (picture && memory) {
        HGDIOBJ oldPicture = SelectObject(memory, picture);
        if (sidePicturePalette) SelectPalette(memory, sidePicturePalette, FALSE);
        // HALFTONE stretching needs the brush origin set afterwards.
        SetStretchBltMode(memory, HALFTONE);
        SetBrushOrgEx(memory, 0, 0, nullptr);
        StretchDIBits(memory, 0, 0, scaled.cx, scaled.cy, 0, 0, header->biWidth, header->biHeight, bits,
                      reinterpret_cast<const BITMAPINFO*>(header), DIB_RGB_COLORS, SRCCOPY);
        // The bitmap is selected out before the control gets it.
        SelectObject(memory, oldPicture);
    } else if (picture) {
        DeleteObject(picture);   // never drawn into
        picture = nullptr;
    }
    if (memory) DeleteDC(memory);
    if (picture) {
        auto old = reinterpret_cast<HBITMAP>(
            SendDlgItemMessageA(page, SidePictureControl, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture)));
        // STM_SETIMAGE returns the bitmap it replaced; that one is deleted unless it is the new
        // one, so calling this again does not leave the earlier picture behind.
        if (old && old != picture) DeleteObject(old);
    }
    if (previous) SelectPalette(dc, previous, TRUE);
    ReleaseDC(page, dc);
}
