// Drive preparation on the Alcor controller: the CD-ROM image and the FAT
// file system of the public area behind it, files written into the CD-ROM
// and private areas, sectors saved to a file, an area formatted (with or
// without a partition table), the area layout and the secure-drive set-up.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "ArLib.h"
#include <win32/byteorder.h>

namespace {

// Turns image files, area sizes and volume parameters into sector writes and vendor pages, which
// reach the drive through arlib::Transfer. The public entry points first check AR_IsOpened, so the
// library must be opened beforehand. A plan function picks the FAT geometry from the area size,
// and a writer function then lays it down through a SectorWriter callback, so the same arithmetic
// works whatever command carries the sectors. Layout changes follow a fixed path: read the sizes,
// send page 0x99, then write images and file systems against the new layout. No rollback is
// attempted, so a failure midway leaves the earlier steps on the drive.
bool Page(uint8_t code, bool in, uint8_t* page) { return arlib::Transfer(arlib::PageCdb(code), in, 512, page, 150); }
// Copies the given bytes to the front of a zeroed eight-byte command, so a caller lists just the
// leading ones. The copy has no bound check: more than eight bytes would overrun the array. The
// reply is a full 512-byte page.
bool CdbIn(std::initializer_list<uint8_t> bytes, uint8_t* page) {
  uint8_t c[8] = {};
  std::copy(bytes.begin(), bytes.end(), c);
  return arlib::Transfer(arlib::CdbCommand(c), true, 512, page, 150);
}
bool TestUnitReady() { return arlib::Transfer(arlib::PageCdb(0x00), false, 0, nullptr, 2); }
// The count is in 512-byte sectors and has to fit in a byte, which is why callers cut their data
// into pieces of at most 128 sectors. The const_cast is there because Transfer takes one untyped
// pointer for both directions; here the data goes out.
bool VendorWrite(uint8_t code, uint32_t sector, uint8_t count, const void* data) {
  return arlib::Transfer(arlib::VendorWriteCdb(code, sector, count), false, count * 512u, const_cast<void*>(data), 2);
}
bool VendorRead(uint8_t code, uint32_t sector, uint8_t count, void* data) {
  return arlib::Transfer(arlib::VendorReadCdb(code, sector, count, false), true, count * 512u, data, 150);
}
bool Write10(uint32_t sector, uint8_t count, const uint8_t* data) {
  return arlib::Transfer(arlib::Write10Cdb(sector, count), false, count * 512u, const_cast<uint8_t*>(data), 10);
}

constexpr char kLoaderFile[] = "c:\\loader.tmp";

// A boot loader for a sector loaded at 0x7C00 with its code at `at`: it
// prints the no-system text, waits for a key and asks the BIOS to boot
// again.
void PutNoSystemLoader(uint8_t* sector, size_t at) {
  static const char kText[] = "Non-system disk\r\nPress any key to restart\r\n";
  // The text follows the 29 code bytes directly, so its run-time address is the load address plus
  // `at` plus 29. With the code at 62, as in a FAT16 boot sector, that gives 0x7C00 + 62 + 29 =
  // 0x7C5B. Changing the code's length means changing 29 here and the two relative jumps.
  const uint16_t text = static_cast<uint16_t>(0x7C00 + at + 29);
  const uint8_t code[29] = {0xFA,
                            0x31,
                            0xC0,
                            0x8E,
                            0xD8,
                            0xFB,  // cli; ds = 0; sti
                            0xBE,
                            static_cast<uint8_t>(text),
                            static_cast<uint8_t>(text >> 8),  // mov si, text
                            0xAC,
                            0x84,
                            0xC0,
                            0x74,
                            0x09,  // lodsb; test; jz
                            0xB4,
                            0x0E,
                            0xBB,
                            0x07,
                            0x00,
                            0xCD,
                            0x10,
                            0xEB,
                            0xF2,  // teletype, loop
                            0x30,
                            0xE4,
                            0xCD,
                            0x16,
                            0xCD,
                            0x19};  // key; reboot
  std::memcpy(sector + at, code, sizeof code);
  // sizeof includes the terminating zero, which the print loop needs to stop. Code and text take
  // 29 + 44 = 73 bytes, so they end well before the partition table at 446 and the signature at
  // 510.
  std::memcpy(sector + at + sizeof code, kText, sizeof kText);
}

// Up to `size` bytes; short only at the end of the file.
DWORD ReadFull(HANDLE f, uint8_t* p, DWORD size, bool* ok) {
  DWORD total = 0;
  while (total < size) {
    DWORD got = 0;
    if (!ReadFile(f, p + total, size - total, &got, nullptr)) {
      *ok = false;
      break;
    }
    if (got == 0) break;
    total += got;
  }
  return total;
}

// TEST UNIT READY, then the file in 64 KiB pieces (128 sectors) and the
// rest in whole sectors, the sector address advancing from `first`.
BOOL WriteFileWith(uint8_t code, uint32_t first, const char* path) {
  HANDLE f = path ? CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)
                  : INVALID_HANDLE_VALUE;
  if (f == INVALID_HANDLE_VALUE) return FALSE;
  TestUnitReady();
  std::vector<uint8_t> piece(128 * 512);
  uint32_t sector = first;
  bool ok = true;
  while (ok) {
    // Clearing the buffer before each read pads the last sector with zeros instead of bytes of the
    // previous piece. A final read of 100 bytes becomes one sector with 412 zero bytes behind
    // them.
    std::fill(piece.begin(), piece.end(), 0);
    const DWORD got = ReadFull(f, piece.data(), static_cast<DWORD>(piece.size()), &ok);
    if (!ok || got == 0) break;
    const uint8_t n = static_cast<uint8_t>((got + 511) / 512);
    ok = VendorWrite(code, sector, n, piece.data());
    sector += n;
    // A short piece means the end of the file. When the length is an exact multiple of 64 KiB the
    // last piece is full, and the next read returns 0 and ends the loop above.
    if (got < piece.size()) break;
  }
  CloseHandle(f);
  return ok;
}

// The file's size in units of `unit` bytes, rounded up.
bool FileUnits(const char* path, uint32_t unit, uint32_t* units) {
  HANDLE f = path ? CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)
                  : INVALID_HANDLE_VALUE;
  if (f == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  const bool sized = GetFileSizeEx(f, &size);
  CloseHandle(f);
  const uint64_t n = (static_cast<uint64_t>(size.QuadPart) + unit - 1) / unit;
  if (!sized || size.QuadPart < 0 || n > 0xFFFFFF) return false;  // the layout block holds 24 bits of it
  *units = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

BOOL WriteImageToCdArea(const char* path) { return AR_IsOpened() && WriteFileWith(0xF9, 0, path); }

// From the private area's sector 0: the drive's first private sectors
// (where a key keeps its sectors) are overwritten.
BOOL WriteFileToPrivateArea(const char* path) {
  uint8_t area[512];
  if (!AR_IsOpened() || !Page(0x9A, true, area)) return FALSE;
  // The start sector is read from page 0x9A at each call, so after a layout change the file goes
  // to the base then in force.
  return WriteFileWith(0xF7, le::Get32(area + 20), path);
}

// An existing file at the path is replaced, and a failed read or write leaves the part saved so
// far. A count of 0 produces an empty file and succeeds.
BOOL SaveAreaToFile(uint32_t first, uint32_t count, const char* path) {
  if (!AR_IsOpened() || !path) return FALSE;
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return FALSE;
  std::vector<uint8_t> piece(128 * 512);
  bool ok = true;
  for (uint32_t done = 0; done < count && ok;) {
    const uint8_t n = static_cast<uint8_t>(std::min<uint32_t>(128, count - done));
    DWORD put = 0;
    // WriteFile can succeed with fewer bytes than asked, so the written count is compared too. The
    // && order keeps a failed drive read from putting stale buffer contents into the file.
    ok = VendorRead(0xF6, first + done, n, piece.data()) && WriteFile(f, piece.data(), n * 512u, &put, nullptr) &&
         put == n * 512u;
    done += n;
  }
  // The flush stands first in the expression so that it runs even after an earlier failure, while
  // the result still reports that failure.
  ok = FlushFileBuffers(f) && ok;
  CloseHandle(f);
  return ok;
}

// ---- the public area behind a CD-ROM image --------------------------------------
namespace arlib {

// Picks the FAT type from n, not from the cluster count; the cluster size steps then keep FAT12
// and FAT16 within their fixed FAT lengths. For n of 33 or less the volume size becomes 0 rather
// than wrapping, and WriteCdromFat refuses such a plan.
CdromFat PlanCdromFat(uint32_t n) {
  CdromFat f{};
  f.volumeSectors = n > 33 ? n - 33 : 0;
  // Starts at `first` and doubles once for each limit that n exceeds. For n = 100,000 in the FAT16
  // range, 64,000 is exceeded and 128,000 is not, so a cluster has 2 sectors.
  auto by = [&](std::initializer_list<uint32_t> limits, uint8_t first) {
    uint8_t spc = first;
    for (uint32_t limit : limits) {
      if (n <= limit) return spc;
      spc = static_cast<uint8_t>(spc * 2);
    }
    return spc;
  };
  if (n > 4096000) {
    f.type = FatType::kFat32;
    f.sectorsPerCluster = by({16384000, 32768000, 65536000}, 8);
    f.reserved = 32;
    // 7,985 sectors a FAT, more when its clusters need more.
    f.fatSectors = 7985;
    // A longer FAT leaves fewer clusters, so the need cannot grow again and the loop ends. For n =
    // 16,384,000 with 8 sectors a cluster, the first pass finds 2,045,995 clusters needing 15,985
    // sectors; the second needs 15,969, which fits. The two added entries are the reserved ones at
    // the head of a FAT.
    for (;;) {
      const uint32_t clusters = (f.volumeSectors - f.reserved - 2 * f.fatSectors) / f.sectorsPerCluster;
      const uint32_t need = static_cast<uint32_t>((uint64_t{clusters} + 2) * 4 + 511) / 512;
      if (need <= f.fatSectors) break;
      f.fatSectors = need;
    }
    f.rootStart = f.reserved + 2 * f.fatSectors;
    f.zeroFirst = std::max<uint32_t>(16384, f.rootStart);
  } else if (n > 32000) {
    f.type = FatType::kFat16;
    f.sectorsPerCluster = by({64000, 128000, 256000, 512000, 1024000, 2048000}, 1);
    f.reserved = 1;
    f.fatSectors = 255;
    // One reserved sector plus two FATs of 255 sectors. The 512 root entries of 32 bytes fill 32
    // sectors from here, so data begins at sector 543. The FAT12 figures below follow the same
    // sum: 1 + 2 * 12 = 25.
    f.rootStart = 511;
    f.zeroFirst = 1024;
  } else {
    f.type = FatType::kFat12;
    f.sectorsPerCluster = by({2880, 8192, 14336}, 1);
    f.reserved = 1;
    f.fatSectors = 12;
    f.rootStart = 25;
    f.zeroFirst = 128;
  }
  return f;
}

// Sector numbers handed to `write` count from the volume's own boot sector at 0. The steps run in
// the order zeroing, boot sectors, FATs, root, and the first failing write ends the work with that
// step's code.
int WriteCdromFat(uint32_t n, uint32_t serial, const SectorWriter& write, int codeBase) {
  const CdromFat f = PlanCdromFat(n);
  const bool fat32 = f.type == FatType::kFat32;
  // Room for the zeroed sectors and the root directory at the least.
  if (f.volumeSectors < std::max(f.zeroFirst, f.rootStart + 512)) return codeBase;
  std::vector<uint8_t> piece(128 * 512, 0);
  auto zeroes = [&](uint32_t from, uint32_t count) {
    // The buffer is shared with the FAT loop, which leaves the FAT's opening bytes in it. Without
    // this refill the FAT12 root directory would start with 0xF8 0xFF 0xFF instead of an empty
    // entry.
    std::fill(piece.begin(), piece.end(), 0);
    for (uint32_t done = 0; done < count;) {
      const uint8_t k = static_cast<uint8_t>(std::min<uint32_t>(128, count - done));
      if (!write(from + done, k, piece.data())) return false;
      done += k;
    }
    return true;
  };
  if (!zeroes(0, f.zeroFirst)) return 0x2A;

  // The jump skips the parameter fields and must land where PutNoSystemLoader puts the code: 2 +
  // 0x3C = 62 for FAT12 and FAT16, 2 + 0x58 = 90 for FAT32. Both equal the start of `ext` plus 26.
  uint8_t boot[512] = {0xEB, static_cast<uint8_t>(fat32 ? 0x58 : 0x3C), 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0'};
  le::Put16(boot + 11, 512);
  boot[13] = f.sectorsPerCluster;
  le::Put16(boot + 14, f.reserved);
  boot[16] = 2;
  if (!fat32) le::Put16(boot + 17, 512);
  // The sector total goes into the 16-bit field when it fits and otherwise into the 32-bit one,
  // with the unused field left at zero. At n = 64,000 the volume has 63,967 sectors, still below
  // 65,536.
  if (f.type == FatType::kFat12 || (f.type == FatType::kFat16 && n <= 64000))
    le::Put16(boot + 19, f.volumeSectors);
  else
    le::Put32(boot + 32, f.volumeSectors);
  boot[21] = 0xF8;
  if (!fat32) le::Put16(boot + 22, f.fatSectors);
  le::Put16(boot + 24, 32);
  le::Put16(boot + 26, 32);
  // The drive number, serial, label and type name have the same layout in each FAT type, but FAT32
  // puts its own fields at 36 first and moves this block to 64. The pointer lets one set of writes
  // serve both.
  uint8_t* ext = boot + 36;
  if (fat32) {
    le::Put32(boot + 36, f.fatSectors);
    le::Put32(boot + 44, 2);  // the root directory's cluster
    le::Put16(boot + 48, 1);  // FSInfo
    le::Put16(boot + 50, 6);  // backup boot sector
    ext = boot + 64;
  }
  ext[0] = 0x80;
  ext[2] = 0x29;
  le::Put32(ext + 3, serial);
  std::memcpy(ext + 7, "NO NAME    ", 11);
  std::memcpy(ext + 18, fat32 ? "FAT32   " : f.type == FatType::kFat16 ? "FAT16   " : "FAT12   ", 8);
  PutNoSystemLoader(boot, static_cast<size_t>(ext + 26 - boot));
  boot[510] = 0x55;
  boot[511] = 0xAA;
  if (!write(0, 1, boot)) return codeBase;
  if (fat32) {
    const uint32_t clusters = (f.volumeSectors - f.rootStart) / f.sectorsPerCluster;
    uint8_t info[512] = {0x52, 0x52, 0x61, 0x41};
    std::memcpy(info + 484, "\x72\x72\x41\x61", 4);
    le::Put32(info + 488, clusters - 1);  // the root directory holds one
    // Hint for the next free cluster: numbering starts at 2, which the root directory occupies, so
    // 3 is the first one free.
    le::Put32(info + 492, 3);
    info[510] = 0x55;
    info[511] = 0xAA;
    uint8_t third[512] = {};
    third[510] = 0x55;
    third[511] = 0xAA;
    // Sectors 6 to 8 repeat sectors 0 to 2, matching the backup position stored at boot + 50. They
    // fit into the 32 reserved sectors of the FAT32 plan.
    if (!write(1, 1, info) || !write(2, 1, third) || !write(6, 1, boot) || !write(7, 1, info) || !write(8, 1, third))
      return codeBase;
  }

  // Entries 0 and 1 are reserved, and the first repeats the media byte 0xF8 of the boot sector.
  // FAT32 needs a third entry, an end-of-chain mark for cluster 2, because its root directory is
  // an ordinary cluster chain.
  static const uint8_t kHead32[12] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  static const uint8_t kHead16[4] = {0xF8, 0xFF, 0xFF, 0xFF}, kHead12[3] = {0xF8, 0xFF, 0xFF};
  for (uint32_t copy = 0; copy < 2; ++copy)
    for (uint32_t s = 0; s < f.fatSectors; s += 128) {
      std::fill(piece.begin(), piece.end(), 0);
      if (s == 0) {
        if (fat32)
          std::memcpy(piece.data(), kHead32, sizeof kHead32);
        else if (f.type == FatType::kFat16)
          std::memcpy(piece.data(), kHead16, sizeof kHead16);
        else
          std::memcpy(piece.data(), kHead12, sizeof kHead12);
      }
      const uint8_t k = static_cast<uint8_t>(std::min<uint32_t>(128, f.fatSectors - s));
      if (!write(f.reserved + copy * f.fatSectors + s, k, piece.data())) return codeBase + 1;
    }
  // 512 sectors cover the 32-sector root of FAT12 and FAT16 as well as the FAT32 root cluster of
  // at most 64 sectors. For a large FAT32 volume the first zeroing can end just where the root
  // starts, so this step is needed to empty it.
  if (!zeroes(f.rootStart, 512)) return codeBase + 2;
  return 0;
}

}  // namespace arlib

namespace {

// kPlain and kHalf write the image the same way and differ in the unit its size is counted in, 512
// or 1024 bytes. kKeepLoader changes the image's destination and moves the later error codes up by
// one.
enum class Load { kPlain, kHalf, kKeepLoader };

// The CD-ROM area takes the image (the KeepLoader form: the private area,
// with the controller's loader kept in front of the CD-ROM area); the
// public area behind it gets an empty FAT file system.
int LoadCdromImage(const char* path, Load how) {
  if (!AR_IsOpened()) return how == Load::kPlain ? 0xEC : 0xE0;
  // Makes room for the extra loader step in the result codes. Without it 0xE4 is the image and
  // 0xE5 to 0xE7 are boot sector, FATs and root; with it 0xE4 is the loader written back, 0xE5 the
  // image and 0xE6 to 0xE8 the file system.
  const int shift = how == Load::kKeepLoader ? 1 : 0;
  uint8_t status[512], area[512];
  if (!Page(0x75, true, status)) return 0x75;
  if (status[128] != 0xC0) return 0xE0;
  if (status[130] == 0xAB && status[131] <= 65) return 0xE1;
  if (!Page(0x9A, true, area)) return 0x9A;
  // The page mixes byte orders: the total is big-endian, the other three values little-endian.
  const uint32_t total = be::Get32(area), after = le::Get32(area + 12), base = le::Get32(area + 20),
                 cdrom = le::Get32(area + 26);
  uint32_t sectors = 0;
  // The image is measured before anything is written, so a missing or oversized file leaves the
  // drive as it was.
  if (!FileUnits(path, how == Load::kHalf ? 1024 : 512, &sectors)) return 0xE2;
  auto writeImage = [&] { return how == Load::kKeepLoader ? WriteFileToPrivateArea(path) : WriteImageToCdArea(path); };
  // When the CD-ROM area already has the right size, just the image is rewritten; the layout and
  // the public area's file system stay untouched.
  if (sectors == cdrom) return writeImage() ? 0 : 0xE4 + shift;

  const bool loader = how == Load::kKeepLoader && status[130] == 0xAA;
  // The loader has to be saved before page 0x99 changes the layout. It is read from the last
  // `cdrom` sectors of the total, and the comparison in front keeps total - cdrom from wrapping
  // below zero.
  if (loader && (cdrom > total || !SaveAreaToFile(total - cdrom, cdrom, kLoaderFile))) return 0xE3;
  uint8_t layout[512] = {};
  // The end and base of the private area go back unchanged, so only the CD-ROM size differs. It is
  // stored as three bytes, which is why FileUnits rejects counts above 0xFFFFFF.
  le::Put32(layout + 6, after);
  le::Put32(layout + 11, base);
  layout[15] = static_cast<uint8_t>(sectors);
  layout[16] = static_cast<uint8_t>(sectors >> 8);
  layout[17] = static_cast<uint8_t>(sectors >> 16);
  if (!Page(0x99, false, layout)) return 0x99;
  if (loader && !WriteImageToCdArea(kLoaderFile)) return 0xE4;
  if (!writeImage()) return 0xE4 + shift;

  // Signed 64-bit arithmetic lets an image that is too large show up as zero or less instead of a
  // huge unsigned count. With a total of 1,000,000, `after` at 20,000 and 100,000 units, n is
  // 780,000, which PlanCdromFat makes FAT16 with 16 sectors a cluster.
  const int64_t n = int64_t{total} - 2 * int64_t{sectors} - int64_t{after};
  if (n <= 0) return 0xE5 + shift;
  TestUnitReady();
  std::random_device rd;
  const int code = arlib::WriteCdromFat(static_cast<uint32_t>(n), rd(), Write10, 0xE5 + shift);
  if (code) return code;
  uint8_t last[512];
  return Page(0x96, true, last) ? 0 : 0x96;
}

}  // namespace

int AR_LoadCdromImage(const char* path) { return LoadCdromImage(path, Load::kPlain); }
int AR_LoadCdromImageHalf(const char* path) { return LoadCdromImage(path, Load::kHalf); }
int AR_LoadCdromImageKeepLoader(const char* path) { return LoadCdromImage(path, Load::kKeepLoader); }

// ---- formatting an area ------------------------------------------------------------
namespace {
// Packs a sector address into the three CHS bytes of a partition entry; cylinder bits 8 and 9 go
// into the top of the sector byte. Cylinder 600 with sector 1 gives 0x81 and 0x58. Sector 64 with
// 8 heads and 32 sectors a track is cylinder 0, head 2, sector 1.
void Chs(uint32_t lba, uint32_t heads, uint32_t perTrack, uint8_t out[3]) {
  uint32_t c = lba / (heads * perTrack), h = lba / perTrack % heads, s = lba % perTrack + 1;
  // The field holds cylinders up to 1023, so a farther address is stored as the last head and
  // sector of cylinder 1023. Readers then rely on the 32-bit start and length in the entry.
  if (c > 1023) c = 1023, h = heads - 1, s = perTrack;
  out[0] = static_cast<uint8_t>(h);
  out[1] = static_cast<uint8_t>(s | ((c >> 2) & 0xC0));
  out[2] = static_cast<uint8_t>(c);
}
}  // namespace

namespace arlib {

// Reads at most eight characters and stops at the terminator; a null text gives 0. A separator
// uses up one of the eight places: "12AB-34CD" yields 0x12AB034C.
uint32_t ParseHex32(const char* t) {
  uint32_t v = 0;
  for (int i = 0; i < 8 && t && t[i]; ++i) {
    const char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
    v = v << 4 | static_cast<uint32_t>(ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : 0);
  }
  return v;
}

// Computes the geometry without touching the drive. FAT32 is taken when forced or from 0x400000
// sectors (2 GiB) on; below that the plan is FAT16, never FAT12. It does not judge whether the
// area is large enough, which FormatAreaWith does.
AreaFormat PlanAreaFormat(uint32_t sectors, bool partitionTable, bool forceFat32) {
  AreaFormat a{};
  const uint32_t s = sectors;
  a.fat32 = forceFat32 || s >= 0x400000;
  a.sectorsPerTrack = s >= 0x80000 ? 63 : 32;
  a.heads = s <= 0x3FFFF    ? 8
            : s < 0x100000  ? 16
            : s <= 0x1FFFFF ? 32
            : s < 0x400000  ? 64
            : s < 0x800000  ? 128
            : s < 0x1000000 ? 255
                            : 32;
  if (a.fat32)
    a.sectorsPerCluster = s <= 530431 ? 1 : s <= 0xFFFFFF ? 8 : s <= 0x1FFFFFF ? 16 : s < 0x4000000 ? 32 : 64;
  else
    a.sectorsPerCluster = s <= 0xFFFF     ? 1
                          : s <= 0x1FFFF  ? 2
                          : s <= 0x3FFFF  ? 4
                          : s < 0x80000   ? 8
                          : s <= 0xFFFFF  ? 16
                          : s <= 0x1FFFFF ? 32
                                          : 64;
  if (partitionTable) {
    a.partitionStart = a.fat32 ? 8192 : 64;
    a.partitionType = a.fat32 ? 0x0B : s <= 0x3FFF ? 0x01 : s <= 0xFFFF ? 0x04 : s < 0x400000 ? 0x06 : 0x0B;
  }
  // The FAT sized for the clusters left; the reserved sectors fill up the
  // last 32-sector block with the two FATs.
  const uint32_t n = s > a.partitionStart ? s - a.partitionStart : 0, root = a.fat32 ? 0 : 32, least = a.fat32 ? 12 : 1;
  // `least` is the minimum of reserved sectors: 12 for FAT32 leaves room for the boot sectors and
  // their copies up to sector 8. With least = 1 and a FAT of 100 sectors, 201 is rounded up to
  // 224, so 24 sectors are reserved.
  auto reservedFor = [&](uint32_t fat) { return (least + 2 * fat + 31) / 32 * 32 - 2 * fat; };
  a.fatSectors = 1;
  a.reserved = reservedFor(1);
  // Starts from a one-sector FAT and raises it to the need. For 0x20000 sectors with a partition
  // table, n is 131,008 and a cluster 4 sectors: the first pass finds 32,736 clusters needing 128
  // FAT sectors, the second 32,672 clusters, for which 128 still suffice. The result is 32
  // reserved sectors.
  for (int round = 0; round < 64; ++round) {
    const uint64_t used = uint64_t{a.reserved} + 2 * uint64_t{a.fatSectors} + root;
    const uint32_t clusters = n > used ? static_cast<uint32_t>((n - used) / a.sectorsPerCluster) : 0;
    const uint32_t need = static_cast<uint32_t>(((uint64_t{clusters} + 2) * (a.fat32 ? 4 : 2) + 511) / 512);
    if (need <= a.fatSectors) break;
    a.fatSectors = need;
    a.reserved = reservedFor(need);
  }
  return a;
}

// Writes through the callback with sector 0 as the start of the area, where the partition table
// goes if there is one; the volume itself begins at `start`. A failed write returns false at once
// and leaves the area partly formatted.
bool FormatAreaWith(const SectorWriter& write, uint32_t sectors, bool partitionTable, bool withLabel, const char* label,
                    uint32_t serial, bool forceFat32) {
  const AreaFormat a = PlanAreaFormat(sectors, partitionTable, forceFat32);
  const uint32_t start = a.partitionStart, root = a.fat32 ? 0 : 32;
  const uint32_t dataStart = a.reserved + 2 * a.fatSectors + root;
  // Demands at least 256 sectors and room for 16 clusters behind the system sectors, all before
  // the first write. It also ensures that sectors - start on the next line cannot wrap.
  if (sectors < 256 || uint64_t{start} + dataStart + 16u * a.sectorsPerCluster > sectors) return false;
  const uint32_t n = sectors - start;
  std::vector<uint8_t> zero(128 * 512, 0);
  auto zeroes = [&](uint32_t from, uint32_t count) {
    for (uint32_t done = 0; done < count;) {
      const uint8_t k = static_cast<uint8_t>(std::min<uint32_t>(128, count - done));
      if (!write(from + done, k, zero.data())) return false;
      done += k;
    }
    return true;
  };
  if (partitionTable) {
    uint8_t mbr[512] = {};
    PutNoSystemLoader(mbr, 0);
    // First of the four partition entries; the others stay zero. Its status byte is 0, so the
    // partition is not marked active. The end address is that of the area's last sector, sectors -
    // 1.
    uint8_t* e = mbr + 446;
    e[0] = 0;
    Chs(start, a.heads, a.sectorsPerTrack, e + 1);
    e[4] = a.partitionType;
    Chs(sectors - 1, a.heads, a.sectorsPerTrack, e + 5);
    le::Put32(e + 8, start);
    le::Put32(e + 12, n);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    if (!write(0, 1, mbr) || !zeroes(1, start - 1)) return false;
  }
  char name[11];
  std::memset(name, ' ', sizeof name);
  // Copies up to 11 characters over the spaces, so a short label is padded and a long one cut.
  // With withLabel set and a null label, the name stays blank.
  if (withLabel && label) std::memcpy(name, label, strnlen(label, 11));
  uint8_t boot[512] = {0xEB, static_cast<uint8_t>(a.fat32 ? 0x58 : 0x3C), 0x90, 'M', 'S', 'W', 'I', 'N', '4', '.', '1'};
  le::Put16(boot + 11, 512);
  boot[13] = a.sectorsPerCluster;
  le::Put16(boot + 14, a.reserved);
  boot[16] = 2;
  if (!a.fat32) le::Put16(boot + 17, 512);
  if (!a.fat32 && n < 0x10000)
    le::Put16(boot + 19, n);
  else
    le::Put32(boot + 32, n);
  boot[21] = 0xF8;
  le::Put16(boot + 24, a.sectorsPerTrack);
  le::Put16(boot + 26, a.heads);
  // Number of sectors in front of the volume: the partition's start, or 0 without a table. The
  // other sector fields of the boot sector count from the volume's own start.
  le::Put32(boot + 28, start);
  uint8_t* ext = boot + 36;
  if (a.fat32) {
    le::Put32(boot + 36, a.fatSectors);
    le::Put32(boot + 44, 2);  // the root directory's cluster
    le::Put16(boot + 48, 1);  // FSInfo
    le::Put16(boot + 50, 6);  // backup boot sector
    ext = boot + 64;
  } else {
    le::Put16(boot + 22, a.fatSectors);
  }
  ext[0] = 0x80;
  ext[2] = 0x29;
  le::Put32(ext + 3, serial);
  std::memcpy(ext + 7, withLabel ? name : "NO NAME    ", 11);
  std::memcpy(ext + 18, a.fat32 ? "FAT32   " : "FAT16   ", 8);
  PutNoSystemLoader(boot, static_cast<size_t>(ext + 26 - boot));
  boot[510] = 0x55;
  boot[511] = 0xAA;
  // Clears the reserved sectors, both FATs and the root directory, for FAT32 the root's first
  // cluster. It has to come before the boot sector and FAT heads, which it would otherwise erase,
  // and it is why the loop below writes just the first sector of each FAT.
  if (!zeroes(start, dataStart + (a.fat32 ? a.sectorsPerCluster : 0u))) return false;
  if (!write(start, 1, boot)) return false;
  if (a.fat32) {
    uint8_t info[512] = {0x52, 0x52, 0x61, 0x41};
    std::memcpy(info + 484, "\x72\x72\x41\x61", 4);
    le::Put32(info + 488, (n - dataStart) / a.sectorsPerCluster - 1);
    le::Put32(info + 492, 3);
    info[510] = 0x55;
    info[511] = 0xAA;
    uint8_t third[512] = {};
    third[510] = 0x55;
    third[511] = 0xAA;
    if (!write(start + 1, 1, info) || !write(start + 2, 1, third) || !write(start + 6, 1, boot) ||
        !write(start + 7, 1, info) || !write(start + 8, 1, third))
      return false;
  }
  static const uint8_t kHead32[12] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  static const uint8_t kHead16[4] = {0xF8, 0xFF, 0xFF, 0xFF};
  for (uint32_t copy = 0; copy < 2; ++copy) {
    uint8_t head[512] = {};
    if (a.fat32)
      std::memcpy(head, kHead32, sizeof kHead32);
    else
      std::memcpy(head, kHead16, sizeof kHead16);
    if (!write(start + a.reserved + copy * a.fatSectors, 1, head)) return false;
  }
  if (withLabel) {
    uint8_t entry[512] = {};
    std::memcpy(entry, name, 11);
    // Attribute 0x08 marks the entry as the volume label. The date packs years since 1980, month
    // and day: 20 * 512 + 1 * 32 + 1 = 0x2821, low byte first.
    entry[11] = 0x08;
    entry[24] = 0x21;  // 2000-01-01
    entry[25] = 0x28;
    // dataStart - root is the first root sector in both cases. FAT16 has its 32 root sectors
    // before the data; for FAT32 root is 0, and the data area opens with cluster 2, the root
    // directory.
    if (!write(start + dataStart - root, 1, entry)) return false;
  }
  return true;
}

}  // namespace arlib

BOOL FormatArea(uint32_t first, uint32_t sectors, BOOL partitionTable, BOOL withLabel, const char* label,
                BOOL serialGiven, const char* serialText, BOOL forceFat32, uint8_t selector) {
  if (!AR_IsOpened()) return FALSE;
  std::random_device rd;
  // A given serial is parsed as hexadecimal, and a null text then counts as 0. Otherwise a random
  // number is used.
  const uint32_t serial = serialGiven ? arlib::ParseHex32(serialText) : rd();
  // Adds the area's first sector to each address, so FormatAreaWith can count from 0, and passes
  // the selector into every write command.
  auto write = [&](uint32_t sector, uint8_t count, const uint8_t* data) {
    return arlib::Transfer(arlib::PassThroughWriteCdb(first + sector, selector, count), false, count * 512u,
                           const_cast<uint8_t*>(data), 10);
  };
  return arlib::FormatAreaWith(write, sectors, partitionTable, withLabel, label, serial, forceFat32);
}

BOOL AR_SetAreaLayout(uint32_t cdrom, uint32_t firstPublic, uint32_t secondPublic, uint32_t privateBase,
                      uint32_t privateSize) {
  if (!AR_IsOpened()) return FALSE;
  uint8_t area[512], page[512];
  if (!Page(0x9A, true, area)) return FALSE;
  // Widening the first term makes the whole sum 64-bit, so large arguments cannot wrap and slip
  // under the total. The sizes may leave flash unused but may not exceed it.
  if (uint64_t{be::Get32(area)} < uint64_t{cdrom} + firstPublic + secondPublic + privateBase + privateSize)
    return FALSE;
  uint8_t layout[512] = {};
  le::Put32(layout + 6, privateBase + privateSize);
  le::Put32(layout + 11, privateBase);
  le::Put32(layout + 15, cdrom);
  if (!Page(0x99, false, layout) || !CdbIn({0xF8, 0x51, 0xFF}, page)) return FALSE;
  // The first public area cannot be empty: FormatAreaWith rejects fewer than 256 sectors, so a
  // zero size ends here with the layout already sent. The second area may be zero and is then
  // skipped; it starts right behind the first.
  if (!FormatArea(0, firstPublic, TRUE, FALSE, nullptr, FALSE, nullptr, FALSE, 128)) return FALSE;
  if (secondPublic && !FormatArea(firstPublic, secondPublic, TRUE, FALSE, nullptr, FALSE, nullptr, FALSE, 128))
    return FALSE;
  return Page(0x99, false, layout) && Page(0x96, true, page) && CdbIn({0xF8, 0x51, 0xFF}, page);
}

// ---- the secure drive ------------------------------------------------------------------
namespace {
// The folder's files and subfolders onto the target (a directory-tree copy);
// TRUE when every file was copied.
BOOL CopyTree(const std::string& from, const std::string& to) {
  WIN32_FIND_DATAA f;
  HANDLE find = FindFirstFileA((from + "\\*").c_str(), &f);
  if (find == INVALID_HANDLE_VALUE) return FALSE;
  BOOL ok = TRUE;
  do {
    const std::string name = f.cFileName;
    if (name == "." || name == "..") continue;
    const std::string a = from + "\\" + name, b = to + (to.back() == '\\' ? "" : "\\") + name;
    if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!CreateDirectoryA(b.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        ok = FALSE;
      else
        ok = CopyTree(a, b) && ok;
    } else {
      ok = CopyFileA(a.c_str(), b.c_str(), FALSE) && ok;
    }
  } while (FindNextFileA(find, &f));
  FindClose(find);
  return ok;
}
}  // namespace

// The extern declaration in ArLib.h gives this constant external linkage, which a namespace-scope
// const would not have by itself, so other sources can use it.
const SecureDriveTexts kFactoryTexts = {"MVSAFE", "2009031601", "VANDU1"};

// Runs its checks first, then changes the layout, formats, sends the security block and copies the
// folder. The steps after the third check set no last-error code of their own, and FALSE from a
// late step, a null source folder included, can come back with the drive already reformatted.
BOOL AR_SetupSecureDrive(uint32_t driveSize, const char* sourceFolder, const SecureDriveTexts& texts) {
  if (!AR_IsOpened()) {
    SetLastError(0xFFF0);
    return FALSE;
  }
  if (!AR_RevisionFlag()) {
    SetLastError(0xFFF1);
    return FALSE;
  }
  uint32_t cd, first, second, base, size;
  if (!AR_GetAreaSizes(&cd, &first, &second, &base, &size)) {
    SetLastError(0xFFF2);
    return FALSE;
  }
  char vendor[9], product[17], revision[5], letters[26] = {};
  if (!AR_GetInquiryTexts(vendor, product, revision)) return FALSE;
  std::string p = product;
  // Strips trailing spaces so that they do not take part in the path search. A product of nothing
  // but spaces becomes an empty text, because npos + 1 is 0.
  p.erase(p.find_last_not_of(' ') + 1);
  if (ListDriveLettersByPath("usbstor", p.c_str(), "", letters) < 1) return FALSE;
  uint8_t page[512];
  // The page received from the first command is the very data sent out with 0x74, so the order and
  // the shared buffer matter.
  if (!CdbIn({0x9C, 0x09, 0x00, 0x00, 0x02}, page) || !Page(0x74, false, page) || !Page(0x73, true, page)) return FALSE;
  uint8_t layout[512] = {};
  le::Put32(layout + 6, base + size);
  le::Put32(layout + 11, base);
  // Half of the drive size plus 0x4000, rounded up: 100,001 gives (100,001 + 16,385) / 2 = 58,193.
  // The 64-bit sum keeps a large size from wrapping before it is halved.
  le::Put32(layout + 15, static_cast<uint32_t>((uint64_t{driveSize} + 0x4000 + 1) / 2));
  layout[20] = 1;
  if (!Page(0x99, false, layout) || !Page(0x96, true, page)) return FALSE;
  TestUnitReady();
  TestUnitReady();
  // The layout has just changed, so the sizes are read again; formatting with the earlier values
  // would not match the new areas.
  if (!AR_GetAreaSizes(&cd, &first, &second, &base, &size)) return FALSE;
  // Both areas are formatted from address 0 and told apart by the selector, 4 or 16, unlike
  // AR_SetAreaLayout, which uses 128 and offsets the second area. There is no partition table, so
  // the boot sector is sector 0, and FAT32 is forced whatever the size.
  if (first && !FormatArea(0, first, FALSE, FALSE, nullptr, FALSE, nullptr, TRUE, 4)) return FALSE;
  if (second && !FormatArea(0, second, FALSE, FALSE, nullptr, FALSE, nullptr, TRUE, 16)) return FALSE;
  if (!CdbIn({0xFA, 0x80, 0x00, 0x10}, page) || !CdbIn({0xF8, 0x51, 0xFF}, page)) return FALSE;
  // Builds the volume's device path, such as \\.\E:, from the first letter found before the layout
  // change. The handle is closed unused: the open only checks that the volume can be reached
  // before the security block and the copy.
  const char path[] = {'\\', '\\', '.', '\\', letters[0], ':', 0};
  HANDLE drive = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (drive == INVALID_HANDLE_VALUE) return FALSE;
  CloseHandle(drive);
  if (!SendSecurityBlock(texts.text1, texts.text2, texts.text3, 0x71)) return FALSE;
  if (!sourceFolder) return FALSE;
  const std::string root = std::string(1, letters[0]) + ":\\";
  return CopyTree(sourceFolder, root);
}
