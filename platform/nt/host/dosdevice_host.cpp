// Host module: the DosDevices links that DefineDosDevice makes and
// removes, kept in the host's I/O manager beside the drivers' own links.
#include "dosdevice_wire.h"
#include "machine/host.h"
#include "nt/iomgr.h"
#include "win32/hostcall.h"

namespace {

using namespace vandu;

DWORD ToWin32(NTSTATUS status) {
  switch (static_cast<uint32_t>(status)) {
    case 0: return ERROR_SUCCESS;
    case 0xC0000034u: return ERROR_FILE_NOT_FOUND;  // no such link, or its target differs
    case 0xC0000035u: return ERROR_ALREADY_EXISTS;  // a device has the name
    case 0xC0000022u: return ERROR_ACCESS_DENIED;   // another's link, and not an administrator
    default: return ERROR_INVALID_PARAMETER;
  }
}

void Handle(const host::CallPtr& call) {
  wire::Reader r(call->body());
  std::u16string name, target;
  bool ok = dosdevwire::Text(r.Str(), &name);
  uint8_t match = call->op() == dosdevwire::kRemove ? r.U8() : 0;
  ok = ok && dosdevwire::Text(r.Str(), &target) && r.ok() && r.done() && !name.empty() &&
       name.find(u'\\') == std::u16string::npos && match <= 2;
  if (!ok) return call->Reply(ERROR_INVALID_PARAMETER);
  const std::u16string link = u"\\??\\" + name;
  const host::Client& c = call->client();
  const nt::LinkCaller caller{c.user, c.admin || c.system,
                              nt::LocalLinkMap({c.user, c.session, c.admin, c.system, c.uid})};
  switch (call->op()) {
    case dosdevwire::kDefine: return call->Reply(ToWin32(nt::SetSymbolicLink(link, target, caller)));
    case dosdevwire::kRemove: {
      constexpr nt::LinkMatch kMatch[] = {nt::LinkMatch::kAny, nt::LinkMatch::kPrefix, nt::LinkMatch::kExact};
      return call->Reply(ToWin32(nt::DeleteSymbolicLinkIf(link, kMatch[match], target, caller)));
    }
    default: return call->Reply(ERROR_INVALID_FUNCTION);
  }
}

void Start() { host::RegisterHandler(dosdevwire::kFirst, dosdevwire::kLast, Handle); }
void Stop() {}

}  // namespace

VANDU_HOST_MODULE(nt_dosdevices, Start, Stop);
