// Internal to the wizard: the running sheet shared by the frame's procedure
// and its painting.
#pragma once

#include "wizard/wizard.h"

// The state of one running wizard, owned by RunWizardSheet. It outlives the
// frame window: handlers still on the stack when the sheet closes (the
// progress page's extraction) find their entries with window = null.
struct WizardSheet {
    WizardSheet* next;         // the list of live sheets
    HWND frame;                // set on the frame's WM_INITDIALOG
    WizardSheetHeader header;
    WizardPageEntry* entries;  // header.pageCount entries, in list order
    WizardPageEntry* current;  // the page on show; null until the first is shown
    int result;
};

inline bool IsExteriorPage(const WizardPageEntry* entry) {
    return entry && (entry->page.flags & WizardPageExterior) != 0;
}

// Painting of the frame.
// The bold title font of the header band from font setting `settingNumber`
// (the frame's face at 8 points without it), and its line advance in pixels.
HFONT CreateHeaderTitleFont(HWND frame, int settingNumber, LONG weight, int* lineAdvance);
void PlaceBrandingLabel(HWND frame);
void EraseWizardFrame(const WizardSheet* sheet, HDC dc);
void PaintWizardHeader(WizardSheet* sheet, const WizardPageEntry* entry);
void DrawBrandingLabel(HWND frame, const DRAWITEMSTRUCT* item);
void RealizeHeaderPalette(const WizardSheet* sheet);
// The white brush of exterior pages (made once, kept for the process).
HBRUSH ExteriorPageBrush();
// Deleted when the last live sheet is freed.
void DeleteHeaderTitleFont();
