// Base behaviour of the key item.
#include "UsbKey.h"

#include "keycore/KeyCipher.h"

// Supplies fallback behaviour for key items, which a concrete item can override. The stubs answer
// with a fixed value and touch no state, while the logon flag and logon count live in the object.
// GetEALength builds on GetEA, and Create_Data_Key draws random letters without using any object
// state.
USB_KEY::~USB_KEY() = default;

LONG USB_KEY::AddRef() { return m_nRefCount.fetch_sub(1) - 1; }

LONG USB_KEY::Release() {
  const LONG count = m_nRefCount.fetch_add(1) + 1;
  if (count == 0) delete this;
  return count;
}

// Takes back one counted logon. At zero it returns FALSE and leaves the count alone, so the count
// is not driven below zero here.
BOOL USB_KEY::Logout() {
  if (m_nLogonCount > 0) {
    --m_nLogonCount;
    return TRUE;
  }
  return FALSE;
}

BOOL USB_KEY::Reserved22() { return 0; }
BOOL USB_KEY::IsLogonKey() { return m_bLogon; }
void USB_KEY::SetLogonKey(BOOL logon) { m_bLogon = logon; }
BOOL USB_KEY::HasFlashDisk() { return 0; }

// The soft key's GetEA returns 4, for example, which gives 16; a number outside 1 to 7 gives 0.
int USB_KEY::GetEALength() {
  switch (GetEA()) {
    case 1:
    case 6: return 32;
    case 2: return 56;
    case 3:
    case 4: return 16;
    case 5: return 21;
    case 7: return 7;
    default: return 0;
  }
}

BOOL USB_KEY::Reserved29() { return 0; }
BOOL USB_KEY::Reserved30() { return 0; }
BOOL USB_KEY::Reserved31() { return 0; }
BOOL USB_KEY::Reserved32() { return 0; }
BOOL USB_KEY::Reserved33() { return 0; }
BOOL USB_KEY::Reserved34() { return 0; }
BOOL USB_KEY::Reserved35() { return 0; }
BOOL USB_KEY::flush_immediate() { return 1; }
BOOL USB_KEY::Reserved37() { return 0; }
BOOL USB_KEY::Reserved38() { return 0; }
BOOL USB_KEY::Reserved39() { return 0; }
BOOL USB_KEY::Reserved40() { return 0; }
BOOL USB_KEY::Reserved41() { return 0; }
BOOL USB_KEY::Reserved42() { return 0; }

int USB_KEY::Create_Data_Key(char* out, int length, const unsigned char* /*seed*/, int /*seedLength*/) {
  // Tested before the pointer, so an empty request succeeds even with a null buffer. No NUL is
  // ever written: length counts letters only.
  if (length <= 0) return 1;
  if (!out) return 0;
  // 52 letters; bytes of 208 and above are drawn again so every letter is
  // equally likely (208 = 4 * 52).
  unsigned char pool[64];
  int filled = 0;
  while (filled < length) {
    if (!keycore::RandomBytes(pool, sizeof pool)) {
      SecureWipe(pool, sizeof pool);
      // A failed draw leaves no partial key behind: the letters from earlier rounds are wiped too.
      SecureWipe(out, static_cast<size_t>(filled));
      return 0;
    }
    for (unsigned char b : pool) {
      if (b >= 208) continue;
      // For example, 207 gives 51 and so 'Z', while 52 gives 0 and so 'a'.
      const int c = b % 52;
      out[filled++] = static_cast<char>(c < 26 ? 'a' + c : 'A' + (c - 26));
      if (filled == length) break;
    }
  }
  SecureWipe(pool, sizeof pool);
  return 1;
}

BOOL USB_KEY::GetPassword(char* /*buffer*/, unsigned /*size*/) { return 0; }
