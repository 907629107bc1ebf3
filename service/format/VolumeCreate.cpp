// Safe-box image creation: header, key block, the formatted volume; reading and writing the key block.
#include "VolumeCreate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "RemovableDrive.h"
#include "VolumeHeader.h"
#include "crypto/rand_pool.h"
#include "crypto/secure.h"
#include <win32/byteorder.h>
#include "ServiceUtil.h"
#include "win32/crtstring.h"

namespace {

int64_t WriteImage(HANDLE file, const void* buffer, DWORD length) {
  DWORD written = 0;
  if (!WriteFile(file, buffer, length, &written, nullptr)) return -1;
  return written;
}

void Post(FORMAT_PROGRESS_SINK* sink, uint32_t window, uint32_t message, uint32_t wParam) {
  if (sink) sink->PostMessage(window, message, wParam, 0);
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

using le::Get32;

bool ReadAt(HANDLE h, uint64_t offset, uint8_t* buffer, DWORD length) {
  LARGE_INTEGER pos;
  pos.QuadPart = static_cast<LONGLONG>(offset);
  DWORD got = 0;
  return SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) && ReadFile(h, buffer, length, &got, nullptr) && got == length;
}

}  // namespace

uint64_t VolumeTotalSectors(uint64_t size_bytes, uint32_t reserved_size) {
  return (size_bytes + 512 + reserved_size / 512 * 512) / 512;
}

BOOL IsNtfsDrive(char letter) {
  char root[4];
  std::snprintf(root, sizeof root, "%c:\\", letter);
  char fs[10] = {};
  if (!GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs)) return FALSE;
  return _stricmp(fs, "NTFS") == 0;
}

uint32_t GetReservedAreaSize(uint32_t version, uint32_t) { return version >= 2 ? VOLUME_RESERVED_AREA : 0; }

int CreateVolume(const char* image_path, uint64_t size_bytes, const char* key_text, int32_t cipher_set, int32_t prf,
                 uint32_t, BOOL quick, uint32_t reserved_size, FORMAT_PROGRESS_SINK* connection, uint32_t window) {
  const uint64_t start = 1 + reserved_size / 512;
  const uint64_t total = VolumeTotalSectors(size_bytes, reserved_size);
  // Sizes FAT cannot hold are refused before anything is made.
  if (size_bytes < VOLUME_MIN_BYTES || total >= (1ull << 32)) return CREATE_VOLUME_BAD_SIZE;
  if (rand_pool_init() != 0) return CREATE_VOLUME_FILE_FAILED;

  alignas(16) uint8_t header[VOLUME_HEADER_SIZE];
  VirtualLock(header, sizeof header);
  static const uint8_t kLeading[64] = {};
  CRYPTO_CONTEXT* ctx = nullptr;
  int status = create_volume_header(header, cipher_set, key_text, kLeading, prf, nullptr, 0, &ctx, 0);
  if (status != VOLUME_HEADER_OK) {
    secure_wipe(header, sizeof header);
    VirtualUnlock(header, sizeof header);
    return status;
  }

  HANDLE file = CreateFileA(image_path, GENERIC_ALL, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_NO_BUFFERING, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    status = CREATE_VOLUME_FILE_FAILED;
  } else {
    ClearHandleCompression(file, nullptr);
    if (quick) {
      // The whole length at once: space is reserved, a full disk fails here.
      LARGE_INTEGER end, zero;
      end.QuadPart = static_cast<LONGLONG>((start + total) * 512);
      zero.QuadPart = 0;
      if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file) ||
          !SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) || !FlushFileBuffers(file))
        status = CREATE_VOLUME_FILE_FAILED;
    }
    if (status == 0) {
      Post(connection, window, WM_FORMAT_TOTAL, static_cast<uint32_t>(total));
      if (WriteImage(file, header, sizeof header) != static_cast<int64_t>(sizeof header))
        status = CREATE_VOLUME_FILE_FAILED;
    }
    if (status == 0) {
      FAT_PARAMS fat{};
      // The published "no label" value: eleven blanks are no valid label.
      std::memcpy(fat.label, "NO NAME    ", sizeof fat.label);
      fat.sector_count = static_cast<uint32_t>(total);
      ComputeFatGeometry(&fat);
      status = FormatVolumeFat(connection, window, start, &fat, file, ctx, 1000, WriteImage, quick);
    }
  }

  secure_wipe(header, sizeof header);
  VirtualUnlock(header, sizeof header);
  crypto_context_free(ctx);
  if (file != INVALID_HANDLE_VALUE) {
    if (quick) FlushFileBuffers(file);
    CloseHandle(file);
    if (status != 0) DeleteFileA(image_path);
  }
  return status;
}

BOOL WriteVolumeKeyBlock(const char* image_path, uint32_t version, uint32_t flag, const void* wrapped, uint32_t n) {
  if (n > VOLUME_KEY_MAX) return FALSE;
  HANDLE h = CreateFileA(image_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  VOLUME_KEY_BLOCK block{};
  block.magic[0] = VOLUME_KEY_BLOCK_MAGIC0;
  block.magic[1] = VOLUME_KEY_BLOCK_MAGIC1;
  block.version = version;
  block.flag = flag;
  block.length = n;
  if (n) std::memcpy(block.key, wrapped, n);
  LARGE_INTEGER pos;
  pos.QuadPart = 512;
  DWORD written = 0;
  BOOL ok = SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) && WriteFile(h, &block, sizeof block, &written, nullptr) &&
            written == sizeof block;
  CloseHandle(h);
  return ok;
}

BOOL ReadVolumeKeyBlock(const char* image_path, uint32_t* version, uint32_t* flag, void* key, uint32_t capacity,
                        uint32_t* n) {
  HANDLE h =
      CreateFileA(image_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  uint8_t s0[512], s1[512];
  BOOL ok = FALSE;
  if (ReadAt(h, 0, s0, sizeof s0)) {
    if (AllZero(s0, 16)) {
      if (ReadAt(h, 512, s1, sizeof s1) && Get32(s1 + 32) == VOLUME_KEY_BLOCK_MAGIC0 &&
          Get32(s1 + 36) == VOLUME_KEY_BLOCK_MAGIC1) {
        uint32_t length = Get32(s1 + 48);
        if (length <= VOLUME_KEY_MAX && length <= capacity) {
          *version = Get32(s1 + 40);
          *flag = Get32(s1 + 44);
          *n = length;
          std::memcpy(key, s1 + 52, length);
          ok = TRUE;
        }
      }
    } else {
      // An image from before the key block: the key lies in sector 0.
      *version = 1;
      if (AllZero(s0 + 16, 16) && capacity >= 16) {
        *flag = 1;
        *n = 16;
        std::memcpy(key, s0, 16);
      } else {
        *flag = 0;
        *n = 0;
      }
      ok = TRUE;
    }
  }
  CloseHandle(h);
  secure_wipe(s1, sizeof s1);
  return ok;
}

BOOL CreateVolumeOnDrive(FORMAT_PARAMS* p) {
  const char host = p->image_path.empty() ? 0 : p->image_path[0];
  BOOL quick = TRUE;
  char root[4];
  std::snprintf(root, sizeof root, "%c:\\", host);
  if (!IsNtfsDrive(host))
    quick = FALSE;
  else if (GetDriveTypeA(root) == DRIVE_REMOVABLE && IsRemovableDrive(host))
    quick = FALSE;

  const char* path = p->image_path.c_str();
  BOOL made = FALSE;
  bool writable = true;
  if (_access(path, 0) == 0 && _access(path, 6) != 0 && errno == EACCES) {
    DWORD attributes = GetFileAttributesA(path);
    writable = attributes != INVALID_FILE_ATTRIBUTES &&
               SetFileAttributesA(path, attributes & ~FILE_ATTRIBUTE_READONLY) && _access(path, 6) == 0;
  }
  if (writable) {
    int status =
        CreateVolume(path, p->size_bytes, p->key_text, static_cast<int32_t>(p->cipher_set),
                     static_cast<int32_t>(p->prf), p->file_system, quick, p->reserved_size, p->connection, p->window);
    if (status == 0) {
      uint32_t n = WrappedKeyLength(static_cast<uint32_t>(strnlen(p->key_text, sizeof p->key_text - 1)));
      made = WriteVolumeKeyBlock(path, p->key_block_version, p->key_block_flag, p->wrapped_key, n);
      if (!made) DeleteFileA(path);
    }
  }
  if (!p->end_posted_by_caller)
    Post(p->connection, p->window, WM_FORMAT_THREAD_END, made ? 0 : static_cast<uint32_t>(-1));
  return made;
}
