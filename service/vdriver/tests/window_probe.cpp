// Another program of the machine with one top-level window: writes a line
// "wParam devicetype unitmask" (hex) to the file in argv[1] for every
// WM_DEVICECHANGE it receives, and ends once the file argv[1].stop exists
// (or after a minute).
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#include "win32/setupapi.h"

namespace {

std::string g_log;
int g_ticks = 0;

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DEVICECHANGE) {
    DWORD type = 0, mask = 0;
    if (lParam) {
      const auto* v = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lParam);
      type = v->dbcv_devicetype;
      if (type == DBT_DEVTYP_VOLUME && v->dbcv_size >= sizeof *v) mask = v->dbcv_unitmask;
    }
    if (FILE* f = std::fopen(g_log.c_str(), "a")) {
      std::fprintf(f, "%lx %lx %lx\n", static_cast<unsigned long>(wParam), static_cast<unsigned long>(type),
                   static_cast<unsigned long>(mask));
      std::fclose(f);
    }
    return TRUE;
  }
  if (msg == WM_TIMER) {
    if (GetFileAttributesA((g_log + ".stop").c_str()) != INVALID_FILE_ATTRIBUTES || ++g_ticks > 600) PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_log = argv[1];
  WNDCLASSA wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "WindowProbe";
  RegisterClassA(&wc);
  HWND w = CreateWindowExA(0, "WindowProbe", "probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (!w) return 3;
  SetTimer(w, 1, 100, nullptr);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  DestroyWindow(w);
  return 0;
}
