// The machine tool's device commands: plug, unplug, devices, fault.
#include <cstdio>
#include <cstdlib>

#include "devices/simdevice.h"
#include "devmgr_wire.h"
#include "machine/tool.h"

namespace {

using vandu::hostcall::Reply;

int Run(uint32_t op, const std::string& body, bool printId) {
  Reply reply;
  if (!vandu::hostcall::Call(op, body, &reply)) {
    std::fprintf(stderr, "vmachine: the machine host cannot be reached\n");
    return 2;
  }
  if (reply.status != ERROR_SUCCESS) {
    std::fprintf(stderr, "vmachine: %s (error %u)\n", reply.body.c_str(), static_cast<unsigned>(reply.status));
    return 1;
  }
  vandu::wire::Reader r(reply.body);
  if (printId) std::printf("%s\n", r.Str().c_str());
  return 0;
}

int Plug(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: vmachine plug KIND [--option value ...] | vmachine plug ID\nkinds:\n");
    for (auto& [name, help] : vandu::devices::KindHelp()) std::fprintf(stderr, "  %s\n", help.c_str());
    return 2;
  }
  vandu::wire::Writer w;
  w.Str(args[0]).U32(static_cast<uint32_t>(args.size() - 1));
  for (size_t i = 1; i < args.size(); ++i) w.Str(args[i]);
  return Run(vandu::devmgr::kPlug, w.take(), true);
}

int Unplug(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: vmachine unplug ID\n");
    return 2;
  }
  return Run(vandu::devmgr::kUnplug, vandu::wire::Writer().Str(args[0]).take(), false);
}

int Devices(const std::vector<std::string>&) {
  Reply reply;
  if (!vandu::hostcall::Call(vandu::devmgr::kDevices, {}, &reply) || reply.status != ERROR_SUCCESS) {
    std::fprintf(stderr, "vmachine: the machine host cannot be reached\n");
    return 2;
  }
  vandu::wire::Reader r(reply.body);
  std::fputs(r.Str().c_str(), stdout);
  return 0;
}

int Fault(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) {
    std::fprintf(stderr,
                 "usage: vmachine fault ID FAULT [N]\n"
                 "  write-fail, check-condition, short-inquiry, garbled-inquiry, bad-report,\n"
                 "  short-read: the next N\n"
                 "  stale-report, report-timeout, bad-length: the next N\n"
                 "  remove: pulled out on its Nth request from now\n");
    return 2;
  }
  uint32_t n = args.size() == 3 ? static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10)) : 1;
  return Run(vandu::devmgr::kFault, vandu::wire::Writer().Str(args[0]).Str(args[1]).U32(n).take(), false);
}

}  // namespace

VANDU_TOOL_COMMAND(plug, "plug KIND [opts] | ID  plug in a new simulated device, or a known one again", Plug);
VANDU_TOOL_COMMAND(unplug, "unplug ID          pull a simulated device out", Unplug);
VANDU_TOOL_COMMAND(devices, "devices           list the simulated devices", Devices);
VANDU_TOOL_COMMAND(fault, "fault ID FAULT [N]  inject a fault into a simulated device", Fault);
