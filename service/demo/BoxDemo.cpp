// `vmachine demo`: a safe box from image to drive and back, without the
// service: the image is made as the service makes it, the virtual-disk
// driver opens it as E:, files are written through the drive, the box is
// closed (the image holds no plaintext) and opened again.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FatFormat.h"
#include "VirtualDriver.h"
#include "VolumeCreate.h"
#include "crypto/cipher.h"
#include "machine/tool.h"
#include "win32/files.h"

namespace {

constexpr int kDriveE = 4;
constexpr char kImage[] = "C:\\Vandu\\IMAGE1";
constexpr char kKeyText[] = "DemoBoxDataKeyTextOfLetters";
const std::u16string kFile = u"E:\\保险箱\\说明.txt";
const char kText[] = "这是保险箱里的文件。A file kept in the safe box.";

struct NoProgress : FORMAT_PROGRESS_SINK {
  void PostMessage(uint32_t, uint32_t, uint32_t, uint32_t) override {}
};

bool WriteText(const std::u16string& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  bool ok = WriteFile(h, text.data(), DWORD(text.size()), &done, nullptr) && done == text.size();
  CloseHandle(h);
  return ok;
}

std::string ReadText(const std::u16string& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  char buf[256];
  DWORD got = 0;
  ReadFile(h, buf, sizeof buf, &got, nullptr);
  CloseHandle(h);
  return std::string(buf, got);
}

bool Mount(VIRTUAL_DRIVER& driver) {
  return driver.MountVolume(nullptr, TRUE, kDriveE, kImage, kKeyText, FALSE, FALSE, VDISK_MOUNT_OPTIONS{FALSE, FALSE},
                            VOLUME_RESERVED_AREA, TRUE) == 1;
}

bool Dismount(VIRTUAL_DRIVER& driver) {
  int result = 0;
  for (int i = 0; i < 50; ++i) {
    if (driver.DismountVolume(kDriveE, FALSE, &result)) return true;
    Sleep(20);
  }
  return false;
}

int Demo(const std::vector<std::string>&) {
  std::printf("safe box:\n");
  CreateDirectoryA("C:\\Vandu", nullptr);
  NoProgress sink;
  int status = CreateVolume(kImage, 16u << 20, kKeyText, 1, PRF_HMAC_SHA1, 1, TRUE, VOLUME_RESERVED_AREA, &sink, 0);
  if (status != CREATE_VOLUME_OK) {
    std::printf("  making the image failed: status %d\n", status);
    return 1;
  }
  std::printf("  %s made: 16 MiB, AES-256, FAT file system, every sector encrypted\n", kImage);

  VIRTUAL_DRIVER driver;
  if (driver.OpenDriver() != 1) {
    std::printf("  the virtual-disk driver does not answer\n");
    return 1;
  }
  if (!Mount(driver)) {
    std::printf("  opening the box failed\n");
    return 1;
  }
  char label[32] = {}, fs[16] = {};
  DWORD serial = 0;
  GetVolumeInformationA("E:\\", label, sizeof label, &serial, nullptr, nullptr, fs, sizeof fs);
  std::printf("  opened as drive E: (%s, serial %08X)\n", fs, unsigned(serial));
  CreateDirectoryW(u"E:\\保险箱", nullptr);
  if (!WriteText(kFile, kText)) {
    std::printf("  writing E:\\保险箱\\说明.txt failed: error %u\n", unsigned(GetLastError()));
    Dismount(driver);
    return 1;
  }
  std::printf("  wrote E:\\保险箱\\说明.txt (%zu bytes)\n", std::strlen(kText));
  if (!Dismount(driver)) {
    std::printf("  closing the box failed\n");
    return 1;
  }
  std::string host;
  DWORD error = 0;
  std::string image;
  if (vandu::ResolvePath(u"C:\\Vandu\\IMAGE1", &host, &error)) {
    std::ifstream f(host, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(f), {});
  }
  bool plain = image.find("A file kept in the safe box") != std::string::npos;
  bool gone = !(GetLogicalDrives() & (1u << kDriveE));
  std::printf("  closed; drive E: %s, and the image %s the text in the clear\n", gone ? "is gone" : "is STILL THERE",
              plain ? "HOLDS" : "does not hold");
  if (!Mount(driver)) {
    std::printf("  opening the box again failed\n");
    return 1;
  }
  std::string back = ReadText(kFile);
  std::printf("  opened again; E:\\保险箱\\说明.txt reads \"%s\"\n", back.c_str());
  Dismount(driver);
  std::printf("  closed\n");
  return back == kText && !plain && gone ? 0 : 1;
}

}  // namespace

VANDU_TOOL_DEMO(box, Demo);
