// The service's key manager. It drives the event "MV_KEY_EXIST": signalled
// while a key item is present. The provider host and key manager it is made
// on come with the key manager itself; what exists now is the second-instance
// check and the presence signal.
#pragma once
#include "NamedEvent.h"

// Created at static initialisation, before the service core (ServiceProcess.cpp).
extern CNamedEvent s_KeyEvent;

class CKeyService {
 public:
  // Ends the process with exit code 1 when "MV_KEY_EXIST" already existed
  // (another service process owns the key items); else clears the signal.
  CKeyService();
  virtual ~CKeyService();

  // Stores the key-present flag and mirrors it in "MV_KEY_EXIST".
  virtual BOOL SetOccupied(BOOL flag);
  BOOL IsOccupied() const { return m_occupied; }

 private:
  BOOL m_occupied = FALSE;
};
