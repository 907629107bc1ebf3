// Rebuilding the box registry from the list files and reading it page by
// page as clients do, per box, at growing box counts; the ratio is each
// count's cost a box against the smallest count's in the same run.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BoxList.h"
#include "BoxRegistry.h"
#include "ServiceProtocol.h"
#include "StorageFolders.h"
#include "win32/hostcall.h"

namespace {

// Passed both when the list is written and when the registry loads it, so the two sides agree on
// the identity.
constexpr char kIdentity[] = "BENCH-KEY";

// Runs the job `rounds` times and keeps the fastest time, which drops rounds slowed by other work.
// The job must therefore be repeatable.
double Seconds(auto&& job, int rounds) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    job();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// A list of n boxes in C:\Vandu, each with its image file.
bool MakeBoxes(size_t n) {
  DISK_LIST list;
  LoadDiskListFile(list, 2, "Vandu", kIdentity);
  CreateDirectoryA("C:\\Vandu", nullptr);
  // Starts from the boxes already listed: with 100 loaded and n at 1000, i runs from 100 to 999
  // and adds boxes 101 to 1000.
  for (size_t i = list.GetCount(); i < n; ++i) {
    std::string name = "box" + std::to_string(i + 1);
    list.AddDisk(static_cast<int32_t>(i + 1), name, 0);
    const std::string image = "C:\\Vandu\\IMAGE" + std::to_string(i + 1);
    HANDLE h = CreateFileA(image.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
  }
  return list.Save() != FALSE;
}

}  // namespace

int Run();

int main() {
  char tmpl[] = "/tmp/vandu-boxlist-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  // Must come before Run(), which starts the host.
  setenv("VANDU_MACHINE", root.c_str(), 1);
  const int rc = Run();
  // Run() returns on failure rather than exiting, so the host is stopped and its folder removed on
  // those paths too.
  vandu::hostcall::StopHost();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}

int Run() {
  if (!vandu::hostcall::EnsureHost()) {
    std::fprintf(stderr, "the machine does not start\n");
    return 1;
  }
  uint8_t drives[26] = {};
  // Index 2 is C, counting from A as 0, the same drive number MakeBoxes() gives to
  // LoadDiskListFile().
  drives[2] = 1;
  const size_t per = MAX_PAYLOAD_SIZE / sizeof(DISK_ENTRY);
  std::printf("%-8s %14s %14s %10s %10s\n", "boxes", "rebuild us/box", "pages us/box", "rebuild x", "pages x");
  double base_rebuild = 0, base_pages = 0;
  // Counts must ascend, since MakeBoxes() only adds boxes, and 100 must come first to set the base
  // costs.
  for (size_t n : {100, 1000, 10000}) {
    if (!MakeBoxes(n)) {
      std::fprintf(stderr, "cannot make %zu boxes\n", n);
      return 1;
    }
    BOX_REGISTRY registry;
    // All three rounds reload one registry, so the count check below also catches reloads that
    // pile up entries.
    const double rebuild = Seconds([&] { registry.LoadDiskInfo(kIdentity, drives); }, 3) / double(n);
    if (registry.Count() != n) {
      std::fprintf(stderr, "%zu boxes listed of %zu\n", registry.Count(), n);
      return 1;
    }
    size_t got = 0;
    const double pages = Seconds(
                             [&] {
                               // Reset each round, so the check afterwards sees one full read in
                               // bytes, including a shorter last page.
                               got = 0;
                               for (size_t first = 0; first < n; first += per)
                                 got += registry.GetDisksPage(first, per).size();
                             },
                             3) /
                         double(n);
    if (got != n * sizeof(DISK_ENTRY)) return 1;
    if (n == 100) base_rebuild = rebuild, base_pages = pages;
    std::printf("%-8zu %14.2f %14.3f %10.2f %10.2f\n", n, rebuild * 1e6, pages * 1e6, rebuild / base_rebuild,
                pages / base_pages);
  }
  // Printed for the reader only; the ratios do not change the exit code.
  std::printf("goal: a box's rebuild cost at 10000 boxes within 1.5x of its cost at 100 (linear)\n");
  return 0;
}
