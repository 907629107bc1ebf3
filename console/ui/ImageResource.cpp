// PNG and other non-bitmap pictures loaded from a module's resources, GDI+ started once.
#include "ImageResource.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<bool> g_started{false};
}

void StartGdiplusOnce() {
  if (g_started.load()) return;
  vandu::EnsureGuiApplication();  // Qt's image plug-ins live in the application
  g_started = true;
}

bool GdiplusStarted() { return g_started.load(); }

std::unique_ptr<LoadedImage> LoadImageResource(HMODULE module, UINT id, LPCSTR type) {
  if (IS_INTRESOURCE(type) && reinterpret_cast<uintptr_t>(type) == 2) return nullptr;
  HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(id), type);
  if (!res) return nullptr;
  DWORD size = SizeofResource(module, res);
  const void* data = LockResource(LoadResource(module, res));
  if (size == 0 || !data) return nullptr;
  auto img = std::make_unique<LoadedImage>();
  img->block.resize(size);
  std::memcpy(img->block.data(), data, size);
  if (!img->image.loadFromData(img->block.data(), static_cast<int>(size)) || img->image.width() == 0) return nullptr;
  return img;
}
