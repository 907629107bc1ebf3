// Pieces of the viewer program shared by its command-line jobs and its window.
#pragma once
#include <win32/types.h>

#include <string>

#include "ViewerArchive.h"
#include "afxwin.h"

// The archive class's questions as message boxes owned by `owner` (or the
// main window, or none).
CViewerArchive::Prompt ArchivePrompt(CWnd* owner);
// The string for an error of opening or creating an archive.
UINT OpenErrorText(DWORD error);
UINT CreateErrorText(DWORD error);
// The viewer's single-document template: its document, main frame and list
// view.
class CDocTemplate* MakeViewerDocTemplate();
// The viewer's main window, made through the template's new-document
// command, for the archive at `path` (none: a new archive); false when there
// is no window to run.
bool RunViewerWindow(const std::string& path);
