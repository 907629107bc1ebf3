// Loading and unloading of kernel-driver modules.
#include <algorithm>
#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nt/iomgr.h"
#include "nt_internal.h"
#include "win32/identity.h"
#include "ntddk.h"

namespace {

NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

struct Loaded {
  void* module = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  std::u16string name;
  std::u16string registryPath;
};

std::mutex& g_mutex = *new std::mutex;
std::map<std::string, Loaded*>& g_loaded = *new std::map<std::string, Loaded*>;
// Unloaded drivers whose objects and code stay for the life of the host.
std::vector<Loaded*>& g_unloaded = *new std::vector<Loaded*>;

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The folder of the kernel library, where the drivers are built.
std::string ModuleDir() {
  Dl_info info{};
  std::string dir = ".";
  if (dladdr(reinterpret_cast<void*>(&vandu::nt::LoadDriver), &info) && info.dli_fname) {
    std::string self = info.dli_fname;
    size_t slash = self.rfind('/');
    if (slash != std::string::npos) dir = self.substr(0, slash);
  }
  return dir;
}

std::string ModulePath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string dir = ModuleDir();
  std::string base = name;
  // "x.sys" names the module "x".
  if (base.size() > 4 && (base.ends_with(".sys") || base.ends_with(".SYS"))) base.resize(base.size() - 4);
  return dir + "/" + base + ".so";
}

std::string Key(const std::string& name) {
  std::string k = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (k.ends_with(".so"))
    k.resize(k.size() - 3);
  else if (k.size() > 4 && (k.ends_with(".sys") || k.ends_with(".SYS")))
    k.resize(k.size() - 4);
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

}  // namespace

namespace vandu::nt {

bool LoadHostLibrary(const std::string& file) {
  return dlopen((ModuleDir() + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
}

NTSTATUS LoadDriver(const std::string& name) {
  ident::BecomeMachine();  // a process that runs drivers is the machine's kernel
  std::lock_guard lock(g_mutex);
  std::string key = Key(name);
  if (key.empty()) return STATUS_OBJECT_NAME_INVALID;
  if (g_loaded.count(key)) return static_cast<NTSTATUS>(0xC000010EL);  // STATUS_IMAGE_ALREADY_LOADED
  void* module = dlopen(ModulePath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
  if (!entry) {
    dlclose(module);
    return STATUS_INVALID_PARAMETER;
  }
  auto* l = new Loaded;
  l->module = module;
  l->name = u"\\Driver\\" + Widen(key);
  l->registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + Widen(key);
  auto* d = static_cast<PDRIVER_OBJECT>(std::calloc(1, sizeof(DRIVER_OBJECT)));
  d->Type = IO_TYPE_DRIVER;
  d->Size = sizeof(DRIVER_OBJECT);
  d->DriverStart = module;
  d->DriverName = {static_cast<USHORT>(l->name.size() * 2), static_cast<USHORT>(l->name.size() * 2), l->name.data()};
  d->DriverInit = entry;
  for (auto& f : d->MajorFunction) f = InvalidRequest;
  l->driver = d;
  UNICODE_STRING reg{static_cast<USHORT>(l->registryPath.size() * 2), static_cast<USHORT>(l->registryPath.size() * 2),
                     l->registryPath.data()};
  NTSTATUS status = entry(d, &reg);
  if (!NT_SUCCESS(status)) {
    // A driver that fails its entry has removed what it created.
    std::free(d);
    dlclose(module);
    delete l;
    return status;
  }
  // Devices made in DriverEntry are ready once it returns.
  for (PDEVICE_OBJECT dev = d->DeviceObject; dev; dev = dev->NextDevice) dev->Flags &= ~DO_DEVICE_INITIALIZING;
  g_loaded[key] = l;
  return STATUS_SUCCESS;
}

NTSTATUS UnloadDriver(const std::string& name) {
  Loaded* l;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_loaded.find(Key(name));
    if (it == g_loaded.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    l = it->second;
    if (!l->driver->DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;  // a driver without unload stays
    g_loaded.erase(it);
    g_unloaded.push_back(l);
  }
  l->driver->DriverUnload(l->driver);
  // Deleted devices still named by open files keep pointing at the driver
  // object and its code: both stay mapped for the life of the host.
  return STATUS_SUCCESS;
}

}  // namespace vandu::nt
