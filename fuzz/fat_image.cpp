// The FAT core on a mutated image: the input is the start of the image (the
// rest reads as zeros). The tree is walked and read, changed and
// flushed, then mounted and walked again.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "fat/volume.h"

using namespace vandu::fat;

namespace {

constexpr uint64_t kMaxSectors = 96 * 1024 * 2;  // 96 MiB

// The input as the start of the image; sectors written are kept apart, the
// rest reads as zeros. The size comes from the boot sector's sector count.
class SparseDevice : public SectorDevice {
 public:
  SparseDevice(const uint8_t* data, size_t size) : base_(data, data + size) {
    uint64_t count = 0;
    if (size >= 36) {
      count = uint64_t(data[19]) | uint64_t(data[20]) << 8;
      if (count == 0)
        count = uint64_t(data[32]) | uint64_t(data[33]) << 8 | uint64_t(data[34]) << 16 | uint64_t(data[35]) << 24;
    }
    sectors_ = std::max<uint64_t>(std::min(count, kMaxSectors), (size + 511) / 512);
  }
  uint64_t SectorCount() const override { return sectors_; }
  bool ReadSectors(uint64_t first, uint32_t count, void* out) override {
    if (first > sectors_ || count > sectors_ - first) return false;
    auto* p = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < count; ++i, p += 512) {
      uint64_t s = first + i;
      auto it = written_.find(s);
      if (it != written_.end()) {
        std::memcpy(p, it->second.data(), 512);
        continue;
      }
      std::memset(p, 0, 512);
      if (s * 512 < base_.size()) std::memcpy(p, base_.data() + s * 512, std::min<size_t>(512, base_.size() - s * 512));
    }
    return true;
  }
  bool WriteSectors(uint64_t first, uint32_t count, const void* in) override {
    if (first > sectors_ || count > sectors_ - first) return false;
    const auto* p = static_cast<const uint8_t*>(in);
    for (uint32_t i = 0; i < count; ++i, p += 512) std::memcpy(written_[first + i].data(), p, 512);
    return true;
  }

 private:
  std::vector<uint8_t> base_;
  std::unordered_map<uint64_t, std::array<uint8_t, 512>> written_;
  uint64_t sectors_ = 0;
};

void Walk(Volume& v, const std::string& path, int depth, int* budget) {
  std::vector<FileInfo> entries;
  if (v.List(path, &entries) != 0) return;
  for (const FileInfo& e : entries) {
    if (--*budget < 0) return;
    if (e.name == "." || e.name == "..") continue;
    std::string child = (path == "/" ? "" : path) + "/" + e.name;
    FileInfo info;
    v.Stat(child, &info);
    if (e.directory()) {
      if (depth < 4) Walk(v, child, depth + 1, budget);
      continue;
    }
    Node* node = nullptr;
    if (v.Open(child, false, false, &node) != 0) continue;
    uint8_t buf[4096];
    for (uint64_t at = 0; at < 65536; at += sizeof buf)
      if (v.Read(node, at, buf, sizeof buf) <= 0) break;
    v.Close(node);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024 * 1024) return 0;
  auto device = std::make_shared<SparseDevice>(data, size);
  int error = 0;
  auto v = Volume::Mount(device, &error);
  if (!v) return 0;
  (void)v->Label();
  (void)v->Space();
  int budget = 256;
  Walk(*v, "/", 0, &budget);
  // Changes: a new file written, a folder, a rename, a removal, a resize.
  Node* node = nullptr;
  if (v->Open("/fuzz new.txt", true, false, &node) == 0) {
    std::vector<uint8_t> bytes(9000, 0x5A);
    v->Write(node, 0, bytes.data(), bytes.size());
    v->Resize(node, 3000);
    v->Close(node);
  }
  v->MakeDirectory("/made");
  v->Rename("/fuzz new.txt", "/made/moved.txt");
  std::vector<FileInfo> root;
  if (v->List("/", &root) == 0)
    for (const FileInfo& e : root)
      if (!e.directory() && e.name != "." && e.name != "..") {
        v->Remove("/" + e.name);
        break;
      }
  v->SetLabel("FUZZ");
  v->Flush();
  v.reset();
  auto again = Volume::Mount(device, &error);
  if (!again) return 0;
  budget = 256;
  Walk(*again, "/", 0, &budget);
  return 0;
}
