// The volume-set reader: the input holds up to four volume files separated
// by "\n--vol--\n"; its first byte picks how they are named and opened. The
// set is opened (password "fuzz", a key item of its own) and extracted; what
// comes out is never more than the entries say.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzMachine.h"
#include "MrvArchive.h"
#include "XorKeyItem.h"

namespace {

IMrvArchive* g_archive = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MakeMachine();
  if (MrvArchiveInit() != 1) abort();
  g_archive = create_MrvArchive();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 512 * 1024) return 0;
  int mode = data[0] % 3;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> parts;
  constexpr std::string_view kMark = "\n--vol--\n";
  while (parts.size() < 3) {
    size_t at = rest.find(kMark);
    if (at == rest.npos) break;
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + kMark.size());
  }
  parts.push_back(rest);
  fuzz::RemoveTree(u"C:\\v");
  CreateDirectoryA("C:\\v", nullptr);
  CreateDirectoryA("C:\\v\\out", nullptr);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name = i == 0 && mode == 0 ? "C:\\v\\s.vkb" : "C:\\v\\s_morvane" + std::to_string(i + 1) + ".vkb";
    fuzz::PutFile(name.c_str(), reinterpret_cast<const uint8_t*>(parts[i].data()), parts[i].size());
  }
  const char16_t* open = mode == 2 ? u"C:\\v\\s_morvane1.vkb" : u"C:\\v\\s.vkb";
  fuzz::XorKeyItem key;
  DWORD error = 0;
  if (!g_archive->Open(open, "fuzz", &key, &error)) return 0;
  uint64_t total = 0;
  IEntryList* list = g_archive->GetEntryList();
  for (DWORD i = 0; list && i < list->GetCount(); ++i) {
    ArchiveEntry e;
    list->GetAt(&e, i);
    total += e.originalSize;
  }
  if (list) g_archive->ReleaseList(list);
  if (total <= (16u << 20)) {
    g_archive->Extract(u"..", u"C:\\v\\out", nullptr, nullptr, FALSE, &error, FALSE);
    if (fuzz::TreeBytes(u"C:\\v\\out") > total) __builtin_trap();
    IResultList* failures = g_archive->GetFailureList();
    if (failures) g_archive->ReleaseList(failures);
  }
  g_archive->Close();
  return 0;
}
