// Painting of the wizard frame: the white header band with its title,
// subtitle and picture on interior pages, the white exterior pages, the
// etched branding label on the lower divider, and the header palette.
#include "wizard/wizard_internal.h"

#include "base/texts.h"
#include "package/language_keys.h"

namespace {

// Paints the wizard frame from the frame procedure's erase, paint and owner-draw messages.
// EraseWizardFrame fills the client area in the button-face colour, then fills it white from the
// top down to a divider. PaintWizardHeader then draws the picture, the bold title and the wrapped
// subtitle into that white band. DeleteHeaderTitleFont resets the shared title font and its
// advance, so the next header paint builds them again. The branding label is sized once against
// the bottom divider, then drawn twice with a one-pixel offset, first in the highlight colour and
// then in the shadow colour.
constexpr COLORREF White = RGB(255, 255, 255);
constexpr COLORREF Black = RGB(0, 0, 0);

// Shared by every live sheet; made on the first header paint.
HFONT gTitleFont;
int gTitleAdvance;
HBRUSH gWhiteBrush;

// The top of a frame control in the frame's client coordinates.
int ControlTop(HWND frame, int id) {
    // GetWindowRect gives screen coordinates, so the corner is mapped into the frame's client area
    // to match GetClientRect values.
    RECT rect;
    GetWindowRect(GetDlgItem(frame, id), &rect);
    POINT corner = {rect.left, rect.top};
    ScreenToClient(frame, &corner);
    return corner.y;
}

// A Swiss-family copy of the frame's dialog font, for the branding label.
HFONT CreateBrandingFont(HWND frame) {
    LOGFONTA description = {};
    auto font = reinterpret_cast<HFONT>(SendMessageA(frame, WM_GETFONT, 0, 0));
    GetObjectA(font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT), sizeof description,
               &description);
    description.lfPitchAndFamily = FF_SWISS | DEFAULT_PITCH;
    // The caller owns the returned font; both callers here delete it right after use.
    return CreateFontIndirectA(&description);
}

}  // namespace

// Copies the frame's font, or the stock GUI font, at the given weight. The face and point size
// come from font setting settingNumber when it reads back with a non-empty face; otherwise the
// frame's face is kept at 8 points. The caller owns the font. *lineAdvance is derived from the
// created font, and is 0 when creation fails because made stays zeroed.
HFONT CreateHeaderTitleFont(HWND frame, int settingNumber, LONG weight, int* lineAdvance) {
    HDC dc = GetDC(frame);
    LOGFONTA description = {};
    auto frameFont = reinterpret_cast<HFONT>(SendMessageA(frame, WM_GETFONT, 0, 0));
    GetObjectA(frameFont ? static_cast<HGDIOBJ>(frameFont) : GetStockObject(DEFAULT_GUI_FONT), sizeof description,
               &description);
    description.lfWeight = weight;
    char face[FontFaceSize];
    uint16_t size = 8;
    // When the system default locale ID is 1041, the face is resolved for SHIFTJIS_CHARSET and the
    // font is made with that charset; otherwise the frame font's charset stays.
    bool japanese = GetSystemDefaultLCID() == 1041;
    if (ReadFontSetting(settingNumber, face, &size) && face[0]) {
        ResolveFontFace(face, japanese ? SHIFTJIS_CHARSET : DEFAULT_CHARSET, face);
        lstrcpynA(description.lfFaceName, face, LF_FACESIZE);
    } else {
        size = 8;
    }
    int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    // Converts points to a negative pixel height: 8 points at 96 dpi gives -MulDiv(8, 96, 72) =
    // -11, because MulDiv rounds 10.67 up.
    description.lfHeight = -MulDiv(int(int16_t(size)), dpi, 72);
    if (japanese) description.lfCharSet = SHIFTJIS_CHARSET;
    HFONT font = CreateFontIndirectA(&description);
    LOGFONTA made = {};
    if (font) GetObjectA(font, sizeof made, &made);
    *lineAdvance = -MulDiv(made.lfHeight, dpi, 72);
    ReleaseDC(frame, dc);
    return font;
}

namespace {

// Stretches the header picture over `place`, which is at the frame's scale.
void DrawHeaderPicture(const WizardSheet* sheet, HDC dc, const RECT& place, const BITMAP& size) {
    HDC memory = CreateCompatibleDC(dc);
    if (memory == nullptr) return;
    HGDIOBJ oldBitmap = SelectObject(memory, sheet->header.headerPicture);
    HPALETTE oldPalette = nullptr, oldMemoryPalette = nullptr;
    // The same palette is selected and realized in both the screen DC and the memory DC, so the
    // bitmap's colours map to the same entries on both sides of the blit.
    if (sheet->header.headerPalette) {
        oldPalette = SelectPalette(dc, sheet->header.headerPalette, FALSE);
        RealizePalette(dc);
        oldMemoryPalette = SelectPalette(memory, sheet->header.headerPalette, FALSE);
        RealizePalette(memory);
    }
    int oldMode = SetStretchBltMode(dc, HALFTONE);
    // HALFTONE stretching needs the brush origin reset after the mode is set, or the halftone
    // pattern can be misaligned.
    SetBrushOrgEx(dc, 0, 0, nullptr);
    StretchBlt(dc, place.left, place.top, place.right - place.left, place.bottom - place.top, memory, 0, 0,
               size.bmWidth, size.bmHeight, SRCCOPY);
    SetStretchBltMode(dc, oldMode);
    if (sheet->header.headerPalette) {
        SelectPalette(memory, oldMemoryPalette, FALSE);
        SelectPalette(dc, oldPalette, FALSE);
    }
    SelectObject(memory, oldBitmap);
    DeleteDC(memory);
}

}  // namespace

void PlaceBrandingLabel(HWND frame) {
    HWND label = GetDlgItem(frame, WizardBrandingLabel);
    // The publisher's text from the language file; the template has none, and
    // an empty label stays hidden.
    char text[languageBrandingMax + 1] = "";
    if (LookupPackageText(languageBrandingSection, languageBrandingKey, text, sizeof text) > 0)
        SetWindowTextA(label, text);
    else
        GetWindowTextA(label, text, sizeof text);
    HDC dc = GetDC(frame);
    HFONT font = CreateBrandingFont(frame);
    HGDIOBJ previous = SelectObject(dc, font);
    SIZE extent = {};
    GetTextExtentPointA(dc, text, lstrlenA(text), &extent);
    SelectObject(dc, previous);
    DeleteObject(font);
    ReleaseDC(frame, dc);
    // Centres the label two pixels above the divider's top. With the divider at y 300 and text 14
    // high, the label spans 291 to 307. The extra width and height leave room for
    // DrawBrandingLabel's one-pixel offset.
    int top = ControlTop(frame, WizardBottomDivider);
    SetWindowPos(label, nullptr, 0, top - 2 - extent.cy / 2, extent.cx + 5, extent.cy + 2,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
}

void EraseWizardFrame(const WizardSheet* sheet, HDC dc) {
    RECT client;
    GetClientRect(sheet->frame, &client);
    FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
    // Exterior pages are white down to the bottom divider. Interior pages are white only down to
    // the top divider, which leaves a white header band above a button-face page area.
    int divider = IsExteriorPage(sheet->current) ? WizardBottomDivider : WizardTopDivider;
    RECT white = client;
    white.bottom = ControlTop(sheet->frame, divider);
    FillRect(dc, &white, ExteriorPageBrush());
}

void PaintWizardHeader(WizardSheet* sheet, const WizardPageEntry* entry) {
    HWND frame = sheet->frame;
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(frame, &paint);
    COLORREF oldText = SetTextColor(dc, Black);
    COLORREF oldBack = SetBkColor(dc, White);
    int oldMode = SetBkMode(dc, TRANSPARENT);

    RECT units = {14, 28, 7, 0};
    MapDialogRect(frame, &units);
    int m14x = units.left, m28y = units.top, m7x = units.right;
    RECT client;
    GetClientRect(frame, &client);
    int band = ControlTop(frame, WizardTopDivider) - 1;

    // At the frame's scale, against the right edge, centred in the band.
    RECT picture = {client.right, 0, client.right, band};
    BITMAP size;
    if (sheet->header.headerPicture && GetObjectA(sheet->header.headerPicture, sizeof size, &size)) {
        SIZE scaled = ScaledPictureSize(frame, size.bmWidth, size.bmHeight);
        picture.left = client.right - scaled.cx;
        // Centred only when it fits: a band of 58 and a height of 40 give top 29 - 20 = 9 and
        // bottom 49. A taller picture keeps top 0 and runs below the band.
        if (scaled.cy < band) picture.top = band / 2 - scaled.cy / 2;
        picture.bottom = picture.top + scaled.cy;
        DrawHeaderPicture(sheet, dc, picture, size);
    }

    if (gTitleFont == nullptr) gTitleFont = CreateHeaderTitleFont(frame, MessageHeaderTitleFont, FW_BOLD, &gTitleAdvance);
    char text[1024];
    if (entry->page.headerTitle) {
        lstrcpynA(text, entry->page.headerTitle, sizeof text);
        HGDIOBJ previous = SelectObject(dc, gTitleFont);
        TextOutA(dc, m14x, m7x, text, lstrlenA(text));
        SelectObject(dc, previous);
    }
    if (entry->page.headerSubtitle) {
        lstrcpynA(text, entry->page.headerSubtitle, sizeof text);
        SetTextColor(dc, Black);
        auto font = reinterpret_cast<HFONT>(SendMessageA(frame, WM_GETFONT, 0, 0));
        HGDIOBJ previous = SelectObject(dc, font);
        // The subtitle starts gTitleAdvance below the title's top and wraps inside a box whose
        // right edge follows the picture's left edge.
        RECT place = {m28y, m7x + gTitleAdvance, picture.left - m7x + 20, band};
        DrawTextA(dc, text, -1, &place, DT_WORDBREAK | DT_NOCLIP);
        SelectObject(dc, previous);
    }
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBack);
    SetBkMode(dc, oldMode);
    EndPaint(frame, &paint);
}

// Gives an etched look. The text is drawn first in the highlight colour, one pixel right and down,
// with an opaque background that also fills behind it. It is then drawn in the shadow colour,
// transparently on top, so the highlight shows only as an edge.
void DrawBrandingLabel(HWND frame, const DRAWITEMSTRUCT* item) {
    char text[50] = "";
    GetWindowTextA(item->hwndItem, text, sizeof text);
    HFONT font = CreateBrandingFont(frame);
    HGDIOBJ previous = SelectObject(item->hDC, font);
    int oldMode = SetBkMode(item->hDC, OPAQUE);
    COLORREF oldColour = SetTextColor(item->hDC, GetSysColor(COLOR_BTNHIGHLIGHT));
    TextOutA(item->hDC, 3, 1, text, lstrlenA(text));
    SetBkMode(item->hDC, TRANSPARENT);
    SetTextColor(item->hDC, GetSysColor(COLOR_BTNSHADOW));
    TextOutA(item->hDC, 2, 0, text, lstrlenA(text));
    SetBkMode(item->hDC, oldMode);
    SetTextColor(item->hDC, oldColour);
    SelectObject(item->hDC, previous);
    DeleteObject(font);
}

// Acts only while an interior page is shown and a header palette exists. If realizing changed any
// palette entries, the whole frame is repainted at once. The previous palette is then put back as
// a background palette.
void RealizeHeaderPalette(const WizardSheet* sheet) {
    if (sheet->current == nullptr || IsExteriorPage(sheet->current) || sheet->header.headerPalette == nullptr) return;
    HDC dc = GetDC(sheet->frame);
    HPALETTE previous = SelectPalette(dc, sheet->header.headerPalette, FALSE);
    UINT changed = RealizePalette(dc);
    if (changed != 0 && changed != GDI_ERROR) {
        InvalidateRect(sheet->frame, nullptr, TRUE);
        UpdateWindow(sheet->frame);
    }
    SelectPalette(dc, previous, TRUE);
    RealizePalette(dc);
    ReleaseDC(sheet->frame, dc);
}

// Made on first use and shared by the frame eraser and the exterior pages' control-colour replies,
// so callers must not delete it.
HBRUSH ExteriorPageBrush() {
    if (gWhiteBrush == nullptr) gWhiteBrush = CreateSolidBrush(White);
    return gWhiteBrush;
}

void DeleteHeaderTitleFont() {
    if (gTitleFont) DeleteObject(gTitleFont);
    gTitleFont = nullptr;
    gTitleAdvance = 0;
}
