// Subcommands of the machine tool `vmachine`. A library linked into the tool
// with vandu_host_module() adds its own:
//
//   static int Drives(const std::vector<std::string>& args) { ...; return 0; }
//   VANDU_TOOL_COMMAND(drives, "drives            list the drive letters", Drives);
//
// `args` are the words after the subcommand's name; the result is the exit
// status. `vmachine demo` runs every demo step registered with
// VANDU_TOOL_DEMO in link order after the built-in ones (host up, named
// objects across processes), each printing a few lines.
#pragma once
#include <string>
#include <vector>

namespace vandu::tool {

using Command = int (*)(const std::vector<std::string>& args);

struct CommandRegistrar {
  CommandRegistrar(const char* name, const char* help, Command fn);
};
struct DemoRegistrar {
  DemoRegistrar(const char* name, Command fn);
};

struct CommandEntry {
  std::string name, help;
  Command fn;
};
const std::vector<CommandEntry>& Commands();
const std::vector<CommandEntry>& Demos();

}  // namespace vandu::tool

#define VANDU_TOOL_COMMAND(name, help, fn) \
  static ::vandu::tool::CommandRegistrar vandu_tool_command_##name(#name, help, fn)
#define VANDU_TOOL_DEMO(name, fn) static ::vandu::tool::DemoRegistrar vandu_tool_demo_##name(#name, fn)
