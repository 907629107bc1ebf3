// A box on a machine of this process: mountmgr and VexDisk loaded, a FAT16
// image made by mkfs.fat encrypted into C:\Vandu\BOX1, mounted as E:.
#pragma once
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <windows.h>
// after the user-mode headers, whose definitions it shares
#include "VDiskControl.h"
#include "VolumeHeader.h"
#include "crypto/rand_pool.h"
#include "crypto/sector.h"
#include "fat_test_support.h"
#include "nt/iomgr.h"

namespace fattest {

// This process's descriptor of the file at `image`, or -1.
inline int ImageFd(const std::string& image) {
  const std::string want = std::filesystem::canonical(image).string();
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == want) return std::stoi(e.path().filename().string());
  }
  return -1;
}

constexpr uint64_t kBoxHeaderBytes = 1536;  // header, key block, a zero sector
constexpr uint64_t kBoxFirstSector = 3;
constexpr const char* kBoxPassword = "Kq7mZr2x";

inline NTSTATUS Ioctl(PFILE_OBJECT f, ULONG code, void* inOut, ULONG length) {
  vandu::nt::IoRequest q;
  q.code = code;
  q.input = inOut;
  q.inputLength = length;
  q.outputLength = length;
  ULONG_PTR got = 0;
  return vandu::nt::SubmitAndWait(f, q, inOut, &got);
}

// A fresh machine at `root` with the drivers loaded.
inline void BootMachine(const std::string& root) {
  setenv("VANDU_MACHINE", root.c_str(), 1);
  ASSERT_TRUE(vandu::EnsureMachineLayout());
  ASSERT_EQ(rand_pool_init(), 0);
  ASSERT_EQ(vandu::nt::LoadDriver("mountmgr"), STATUS_SUCCESS);
  ASSERT_EQ(vandu::nt::LoadDriver("VexDisk"), STATUS_SUCCESS);
}

// Writes the box image of the file system's bytes `plain`; *ctx gets the
// data context (the caller frees it).
inline void WriteBox(const std::string& root, const std::string& plain, CRYPTO_CONTEXT** ctx) {
  std::string data = plain;
  std::string file(kBoxHeaderBytes, '\0');
  ASSERT_EQ(create_volume_header(reinterpret_cast<uint8_t*>(file.data()), 1, kBoxPassword, nullptr, PRF_HMAC_SHA1,
                                 nullptr, 0, ctx, 0),
            0);
  encrypt_sectors(reinterpret_cast<uint8_t*>(data.data()), kBoxFirstSector, data.size() / 512, (*ctx)->key_schedules,
                  (*ctx)->iv_seed, (*ctx)->cipher_set);
  std::filesystem::create_directories(root + "/drives/C/Vandu");
  WriteHostFile(root + "/drives/C/Vandu/BOX1", file + data);
}

// The same for a file system made by mkfs.fat; *plain gets its bytes.
inline void MakeBox(const std::string& root, const std::string& mkfs, std::string* plain, CRYPTO_CONTEXT** ctx) {
  *plain = ReadHostFile(MakeImage("box-plain.img", 32 << 20, mkfs));
  WriteBox(root, *plain, ctx);
}

// Mounts C:\Vandu\BOX1 as E: through the control device.
inline void MountBox(PFILE_OBJECT control) {
  VDISK_MOUNT_RECORD r{};
  const std::u16string path = u"C:\\Vandu\\BOX1";
  std::memcpy(r.wszVolume, path.data(), path.size() * 2);
  std::strcpy(r.szPassword, kBoxPassword);
  r.nPasswordLen = 8;
  r.nDosDriveNo = 4;  // E:
  r.bMountManager = 1;
  r.nReservedSize = 1024;
  ASSERT_EQ(Ioctl(control, VDISK_MOUNT, &r, sizeof r), STATUS_SUCCESS);
  ASSERT_EQ(r.nResult, 0);
}

// Closes the box on E: (the driver flushes and dismounts its file system
// first), waiting while the kernel still holds a file just closed; the
// unmount's return code.
inline int32_t UnmountBox(PFILE_OBJECT control) {
  VDISK_UNMOUNT_RECORD u{4, 0, -1};
  for (int i = 0; i < 100; ++i) {
    if (Ioctl(control, VDISK_UNMOUNT, &u, sizeof u) != STATUS_SUCCESS) return -1;
    if (u.nReturnCode != VDISK_ERR_FILES_OPEN) break;
    usleep(10000);
  }
  return u.nReturnCode;
}

// The file system inside a box image's bytes, decrypted into a host file
// named `name` under the temporary root; returns its path.
inline std::string DecryptedImage(std::string image, CRYPTO_CONTEXT* ctx, const std::string& name) {
  image = image.substr(kBoxHeaderBytes);
  decrypt_sectors(reinterpret_cast<uint8_t*>(image.data()), kBoxFirstSector, uint32_t(image.size() / 512),
                  ctx->key_schedules, ctx->iv_seed, ctx->cipher_set);
  const std::string path = TempRoot() + "/" + name;
  WriteHostFile(path, image);
  return path;
}

// All of it: a fresh machine at `root`, the box made with `mkfs` and
// mounted as E:; *control is the open control device.
inline void OpenBoxOnE(const std::string& root, const std::string& mkfs, std::string* plain, CRYPTO_CONTEXT** ctx,
                       PFILE_OBJECT* control) {
  BootMachine(root);
  if (::testing::Test::HasFatalFailure()) return;
  MakeBox(root, mkfs, plain, ctx);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(vandu::nt::OpenFile(u"\\??\\VexDisk", 0, 0, control), STATUS_SUCCESS);
  MountBox(*control);
}

}  // namespace fattest
