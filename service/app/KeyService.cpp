#include "KeyService.h"

#include "DebugTrace.h"
#include "win32/process.h"

CKeyService::CKeyService() {
  if (s_KeyEvent.IsExist()) ExitProcess(1);
  SetOccupied(FALSE);
}

CKeyService::~CKeyService() = default;

BOOL CKeyService::SetOccupied(BOOL flag) {
  m_occupied = flag ? TRUE : FALSE;
  if (!s_KeyEvent.IsValid()) DebugTrace("(****)s_KeyEvent open failed.\n");
  if (flag) {
    DebugTrace("(****)CKeyService::SetOccupied TRUE.\n");
    s_KeyEvent.Set();
  } else {
    DebugTrace("(****)CKeyService::SetOccupied FALSE.\n");
    s_KeyEvent.Reset();
  }
  return TRUE;
}
