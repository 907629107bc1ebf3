// The machine tool's registries of commands and demos that VANDU_TOOL_COMMAND and VANDU_TOOL_DEMO fill.
#include "machine/tool.h"

namespace vandu::tool {

namespace {
std::vector<CommandEntry>& CommandList() {
  static auto* v = new std::vector<CommandEntry>;
  return *v;
}
std::vector<CommandEntry>& DemoList() {
  static auto* v = new std::vector<CommandEntry>;
  return *v;
}
}  // namespace

CommandRegistrar::CommandRegistrar(const char* name, const char* help, Command fn) {
  CommandList().push_back({name, help, fn});
}
DemoRegistrar::DemoRegistrar(const char* name, Command fn) { DemoList().push_back({name, "", fn}); }
const std::vector<CommandEntry>& Commands() { return CommandList(); }
const std::vector<CommandEntry>& Demos() { return DemoList(); }

}  // namespace vandu::tool
