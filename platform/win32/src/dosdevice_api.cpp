// DefineDosDevice: the Win32 side (names checked, Win32 targets made NT
// paths); the machine host changes its namespace.
#include "win32/dosdevice.h"

#include <string>

#include "dosdevice_wire.h"
#include "path_internal.h"
#include "win32/base.h"
#include "win32/hostcall.h"

namespace {

// Checks a request to define or remove a device name, packs it and passes it to the machine host
// in one call, then turns the reply's status into the caller's last error. The ANSI entry only
// widens its strings and hands them to the wide one, which does the checking and packing. Nothing
// is sent until the flags, name and target have passed.
constexpr DWORD kKnownFlags =
    DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_NO_BROADCAST_SYSTEM;

bool IsDriveName(const std::u16string& n) {
  return n.size() == 2 && n[1] == u':' && ((n[0] >= u'A' && n[0] <= u'Z') || (n[0] >= u'a' && n[0] <= u'z'));
}

// A final colon is allowed only in a drive name: "C:" passes, "COM1:" and an empty name do not.
bool ValidName(const std::u16string& n) {
  if (n.empty() || n.find(u'\\') != std::u16string::npos) return false;
  return n.back() != u':' || IsDriveName(n);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL DefineDosDeviceW(DWORD flags, LPCWSTR deviceName, LPCWSTR targetPath) {
  using namespace vandu;
  if (flags & ~kKnownFlags) return Fail(ERROR_INVALID_PARAMETER);
  const bool remove = flags & DDD_REMOVE_DEFINITION;
  if ((flags & DDD_EXACT_MATCH_ON_REMOVE) && !remove) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string name = deviceName ? deviceName : u"";
  if (!ValidName(name)) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string target = targetPath ? targetPath : u"";
  if (target.empty() && !remove) return Fail(ERROR_INVALID_PARAMETER);
  if (!target.empty() && !(flags & DDD_RAW_TARGET_PATH)) target = u"\\??\\" + target;

  wire::Writer w;
  uint32_t op = dosdevwire::kDefine;
  w.Str(dosdevwire::Bytes(name));
  if (remove) {
    op = dosdevwire::kRemove;
    // 0 when there is no target to compare, even with the exact flag; 2 for an exact match; 1
    // otherwise. The byte is sent for removals only, between name and target.
    uint8_t match = target.empty() ? 0 : (flags & DDD_EXACT_MATCH_ON_REMOVE) ? 2 : 1;
    w.U8(match);
  }
  w.Str(dosdevwire::Bytes(target));
  hostcall::Reply r;
  if (!hostcall::Call(op, w.str(), &r)) return FALSE;
  wire::CloseFds(r.fds);
  if (r.status != ERROR_SUCCESS) return Fail(r.status);
  return TRUE;
}

BOOL DefineDosDeviceA(DWORD flags, LPCSTR deviceName, LPCSTR targetPath) {
  vandu::detail::WideArg name(deviceName), target(targetPath);
  return DefineDosDeviceW(flags, name.isNull ? nullptr : name.value.c_str(),
                          target.isNull ? nullptr : target.value.c_str());
}
