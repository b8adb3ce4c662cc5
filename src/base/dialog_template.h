// Dialog templates with the package's font, font settings, and the palette
// pictures of the wizard. Every dialog the user sees is made through
// CreateDialogWithPackageFont, so a language file can give all of them
// another face and size; dialog units, and so every layout, follow the font.
#pragma once

#include <windows.h>

#include <cstdint>

// An owned, writable copy of a dialog template resource, with room for the
// font block to grow: a face of at most 31 characters plus alignment never
// needs more than TemplateFontSlack extra bytes.
constexpr DWORD TemplateFontSlack = 64;

struct DialogTemplateCopy {
    HGLOBAL block;   // null when the copy could not be made
    uint8_t* data;   // the locked block
    DWORD size;      // the resource's size; a font rewrite does not change it
};

// Copies template `name` (a name or MAKEINTRESOURCE number) out of the
// program's own module. False when it is missing or memory ran out (the copy
// is then empty).
bool MakeDialogTemplateCopy(const char* name, DialogTemplateCopy* copy);
void DestroyDialogTemplateCopy(DialogTemplateCopy* copy);

// The offset of the font block (its point-size field) in a template of
// either form: after the fixed header, the menu, the class and the title.
size_t FindTemplateFontField(const uint8_t* dialogTemplate);

// Writes face (ANSI, cut to 31 characters), point size and, in the extended
// form, the character set into the copy, moving the items to the new 4-byte
// boundary after the font block. False for an empty copy.
bool SetTemplateFont(DialogTemplateCopy* copy, const char* face, BYTE charSet, uint16_t pointSize);

// Longest face a font setting keeps (49 characters and the zero).
constexpr int FontFaceSize = 50;

// Font setting `number` ("size,face"): section "Fonts" of the language file,
// else the built-in text. Size 8 when the text has no comma; an empty face
// becomes "MS SHELL DLG". False when neither source has the setting.
bool ReadFontSetting(int number, char* face, uint16_t* pointSize);

// 128 (Shift-JIS) on a Japanese system, else 1 (the default set).
BYTE PackageCharSet();

// Writes a face that exists for charSet into outFace (may be `face`): an
// exact match of face's first 31 characters, else the first face offered
// for the set, else the stock dialog font's face, else "System". False only
// when the result is "System". outFace holds LF_FACESIZE bytes.
bool ResolveFontFace(const char* face, BYTE charSet, char* outFace);

// A modeless dialog from template `name` of the program's module, with the
// package's dialog font (setting 6002) written into a copy of the template.
HWND CreateDialogWithPackageFont(HINSTANCE instance, const char* name, HWND parent, DLGPROC procedure,
                                 LPARAM parameter);

// A palette from the colour table of bitmap resource `number`; null for a
// missing resource or more than 8 bits per pixel.
HPALETTE CreatePaletteFromBitmap(int number);
// The palette of side picture 118 (null for the 24-bit picture), built by
// the main flow before the wizard runs.
extern HPALETTE sidePicturePalette;
// Realises sidePicturePalette in `window`, repainting it when entries changed.
void RealizeSidePalette(HWND window);
// The pictures are drawn for 8-point "MS Shell Dlg" at 96 DPI, where 8
// vertical dialog units are 13 pixels: the side picture is then as tall as
// an exterior page (193 units), and the header picture fits the band.
constexpr int PictureUnitHeight = 13;
// The size in pixels that a picture drawn `width` x `height` takes in
// `dialog`, whose font and DPI may make its dialog units larger or smaller:
// both sides grow as 8 vertical dialog units do.
SIZE ScaledPictureSize(HWND dialog, int width, int height);
// Puts bitmap 118, at the page's scale, into picture control 133 of `page`.
void SetSidePicture(HWND page);
// Takes the side picture out of the page's control 133 and deletes it: the
// control does not, when the page is destroyed.
void FreeSidePicture(HWND page);
