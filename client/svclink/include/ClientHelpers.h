// What the library's callers here (the road demo and the tests) need beside
// the library: the record lists it fills, message-only windows, ANSI texts,
// and whole files written and read with the platform's file calls.
#pragma once
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "RemoteService.h"

template <typename Record>
class List final : public RecordList<Record> {
 public:
  int GetCount() override { return static_cast<int>(items.size()); }
  int Add(Record r) override {
    items.push_back(r);
    return GetCount() - 1;
  }
  void RemoveAll() override { items.clear(); }
  // The records' bytes, one after the other.
  std::vector<uint8_t> Content() const {
    std::vector<uint8_t> b(items.size() * sizeof(Record));
    if (!items.empty()) std::memcpy(b.data(), items.data(), b.size());
    return b;
  }
  std::vector<Record> items;
};

inline HWND MessageWindow() {
  return CreateWindowExA(0, "Static", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

// Text in the ANSI code page (GBK), as the library's callers send it.
inline std::string Ansi(const std::u16string& text) {
  char buffer[512];
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer, sizeof buffer, nullptr, nullptr);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n - 1)) : std::string();
}

inline bool WriteFileAt(const std::string& path, const std::string& content) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok =
      WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &done, nullptr) && done == content.size();
  return CloseHandle(h) && ok;
}

// The file's bytes, or "<error>" with the error of a file that does not open.
inline std::string ReadFileAt(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<" + std::to_string(GetLastError()) + ">";
  std::string out;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) out.append(buffer, got);
  CloseHandle(h);
  return out;
}
