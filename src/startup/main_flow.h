// The main flow's choice of wizard pages (exposed for the tests).
#pragma once

#include "wizard/wizard.h"

// Start-up and main flow.
MessageId InitProgram(HINSTANCE instance, char* commandLine, int showCommand);
void FindSystemFolders();
MessageId RunMainFlow();

constexpr int WizardPageCapacity = 10;

// Fills `pages` (room for WizardPageCapacity) from gSettings, sets
// gRun.pagesIncluded and applies the /c or /d choice to extractToTemp; returns
// the page count. A silent run gets no pages, only the /c or /d choice.
int BuildWizardPages(WizardPage* pages);
