// The viewer's archive prompt and the message texts of its open and create errors.
#include "ViewerApp.h"

#include "MrvArchiveWin.h"
#include "ViewerDialogs.h"

CViewerArchive::Prompt ArchivePrompt(CWnd* owner) {
  return [owner](ArchiveAsk what, const std::string& path) {
    CWnd* o = owner ? owner : AfxGetMainWnd();
    HWND h = o ? o->m_hWnd : nullptr;
    if (what == ArchiveAsk::kNameTooLong) {
      MessageBoxA(h, CString(path.c_str()) + Text(IDS_MISSING_OR_LONG), Text(IDS_NOTE), MB_ICONINFORMATION);
      return false;
    }
    return MessageBoxA(h, CString(path.c_str()) + Text(IDS_EXISTS_REPLACE), Text(IDS_NOTE),
                       MB_YESNO | MB_ICONINFORMATION) == IDYES;
  };
}

UINT OpenErrorText(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED: return IDS_ACCESS_DENIED;
    case ERROR_FILE_EXISTS: return IDS_ARCHIVE_EXISTS;
    case 86: return IDS_WRONG_PASSWORD;
    case 1629:
    case ERROR_FILE_CORRUPT: return IDS_NOT_ARCHIVE;  // damaged, or names that leave the folder
    default: return IDS_OPEN_ERROR;
  }
}

UINT CreateErrorText(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED: return IDS_ACCESS_DENIED;
    case ERROR_FILE_EXISTS: return IDS_ARCHIVE_EXISTS;
    case 1629: return IDS_NOT_ARCHIVE;
    default: return IDS_CREATE_ERROR;
  }
}
