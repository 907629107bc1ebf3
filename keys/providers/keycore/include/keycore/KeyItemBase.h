// The operations a key item without a sub-key store, set-up or restore
// answers alike: each fails (0). Key items derive from it and override what
// they do.
#pragma once
#include "UsbKey.h"

namespace keycore {

class KeyItemBase : public USB_KEY {
 public:
  BOOL Clear_Key() override { return 0; }
  BOOL Setup_Key(const char*) override { return 0; }
  BOOL Restore_Root_Key(const KEY_DATA_RECORD*, const char*) override { return 0; }
  BOOL Restore_Key(const KEY_DATA_RECORD*, const char*) override { return 0; }
  BOOL Query_Domain_Key_Index(unsigned*) override { return 0; }
  BOOL Set_Domain_Key_Index(unsigned) override { return 0; }
  BOOL Subkey_Move_Next(unsigned*) override { return 0; }
  BOOL Subkey_Move_First(unsigned*) override { return 0; }
  BOOL Add_Sub_Key(const KEY_DATA_RECORD*, const void*, const char*, unsigned*) override { return 0; }
  BOOL Subkey_Query_Key_Identity(char*, const char*) override { return 0; }
  BOOL Subkey_Query_Key_Desc(char*, const char*) override { return 0; }
  BOOL Subkey_Change_Key_Desc(unsigned, const void*, int) override { return 0; }
  BOOL Subkey_Query_Total_Subkey_Space(unsigned*) override { return 0; }
  BOOL Subkey_Set_Total_Subkey_Space(unsigned) override { return 0; }
  BOOL Subkey_Delete_Key(unsigned) override { return 0; }
};

}  // namespace keycore
