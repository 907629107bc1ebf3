// A box's volume served by VexDisk in this process gets its FAT file system
// as drive E:, labelled through the volume device; after the box is closed
// the decrypted image is clean and carries the label.
#include <unistd.h>

#include <mutex>

#include <cstring>
#include <vector>

#include "box_drive_support.h"
#include "fat/drive_hook.h"
#include "fat/volume_device.h"
#include "nt/devserver.h"
#include "sync_snapshot.h"

using namespace vandu;
using namespace fattest;

namespace {

constexpr uint64_t kHeaderBytes = kBoxHeaderBytes;

TEST(FatOnVexDisk, BoxVolumeServedAsDriveE) {
  const std::string root = TempRoot() + "/machine";
  std::string data;
  CRYPTO_CONTEXT* ctx = nullptr;
  PFILE_OBJECT control = nullptr;
  OpenBoxOnE(root, "-F 16 -n SAFEBOX -i 0BADF00D", &data, &ctx, &control);
  if (HasFatalFailure()) return;
  const std::string box = root + "/drives/C/Vandu/BOX1";

  {
    std::shared_ptr<fat::SectorDevice> dev = fat::OpenVolumeDevice(u"\\??\\E:");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->SectorCount(), uint64_t(32 << 20) / 512);
  }
  // The driver serves the volume's file system as soon as it is mounted.
  ASSERT_TRUE(fat::FatDriveMounted('E'));
  WCHAR label[32], fs[16];
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"E:\\", label, 32, &serial, nullptr, nullptr, fs, 16));
  EXPECT_EQ(std::u16string(label), u"SAFEBOX");
  EXPECT_EQ(std::u16string(fs), u"FAT");
  EXPECT_EQ(serial, 0x0BADF00Du);
  ASSERT_TRUE(CreateDirectoryW(u"E:\\保险箱文件", nullptr));
  const std::string payload = RandomBytes(3 << 20, 12);
  HANDLE h = CreateFileW(u"E:\\保险箱文件\\机密.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, payload.data(), DWORD(payload.size()), &done, nullptr));
  CloseHandle(h);

  // FlushFileBuffers on a file of the box returns once the image holds the
  // file whole, FAT and directory entry included, and has been synced.
  auto decrypted = [&](const std::string& image, const std::string& name) { return DecryptedImage(image, ctx, name); };
  {
    std::lock_guard<std::mutex> lock(Snapshots().mu);
    Snapshots().target = std::filesystem::canonical(box).string();
    Snapshots().syncs = 0;
  }
  const std::string flushed = RandomBytes(200000, 13);
  h = CreateFileW(u"E:\\保险箱文件\\日记.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFile(h, flushed.data(), DWORD(flushed.size()), &done, nullptr));
  ASSERT_TRUE(FlushFileBuffers(h));
  std::string synced;
  {
    std::lock_guard<std::mutex> lock(Snapshots().mu);
    EXPECT_GE(Snapshots().syncs, 1);
    synced = Snapshots().bytes;
  }
  ASSERT_EQ(synced.size(), kHeaderBytes + data.size());
  const std::string atSync = decrypted(synced, "box-at-sync.img");
  EXPECT_TRUE(MtoolsRead(atSync, "/保险箱文件/日记.txt") == flushed);
  EXPECT_TRUE(MtoolsRead(atSync, "/保险箱文件/机密.bin") == payload);
  CloseHandle(h);

  // A file open on the drive keeps the box from closing.
  h = CreateFileW(u"E:\\保险箱文件\\机密.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  VDISK_UNMOUNT_RECORD busy{4, 0, -1};
  ASSERT_EQ(Ioctl(control, VDISK_UNMOUNT, &busy, sizeof busy), STATUS_SUCCESS);
  EXPECT_EQ(busy.nReturnCode, VDISK_ERR_FILES_OPEN);
  EXPECT_TRUE(fat::FatDriveMounted('E'));
  // FSCTL_LOCK_VOLUME through the volume device: refused while the file is
  // open, granted once it is closed.
  constexpr ULONG kLock = 0x00090018, kUnlock = 0x0009001C;
  PFILE_OBJECT volume = nullptr;
  ASSERT_EQ(nt::OpenFile(u"\\??\\E:", GENERIC_READ, 3, &volume), STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(volume, kLock, nullptr, 0), STATUS_ACCESS_DENIED);
  CloseHandle(h);
  EXPECT_EQ(Ioctl(volume, kLock, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(volume, kUnlock, nullptr, 0), STATUS_SUCCESS);
  nt::CloseFile(volume);

  // A program's SetVolumeLabel reaches the FAT through the volume device;
  // every process then sees the label in the drive table.
  ASSERT_TRUE(nt::StartDeviceServer());
  const char kGbkName[] =
      "\xB1\xA3\xCF\xD5\xCF\xE4"
      "1";  // 保险箱1
  ASSERT_TRUE(SetVolumeLabelA("E:\\", kGbkName)) << GetLastError();
  char narrow[32];
  ASSERT_TRUE(GetVolumeInformationA("E:\\", narrow, sizeof narrow, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(narrow, kGbkName);
  SetLastError(0);
  EXPECT_FALSE(SetVolumeLabelW(u"E:\\", u"保险箱的名字"));  // 12 bytes in GBK
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
  ASSERT_TRUE(GetVolumeInformationA("E:\\", narrow, sizeof narrow, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(narrow, kGbkName);
  ASSERT_TRUE(SetVolumeLabelW(u"E:\\", u"Box 2"));
  WCHAR wide[32];
  ASSERT_TRUE(GetVolumeInformationW(u"E:\\", wide, 32, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(std::u16string(wide), u"BOX 2");

  // Closing the box: the driver flushes and dismounts the file system, then
  // takes the volume down.
  EXPECT_EQ(UnmountBox(control), 0);
  EXPECT_FALSE(fat::FatDriveMounted('E'));
  // The close synced the image after the file system's last writes.
  {
    std::lock_guard<std::mutex> lock(Snapshots().mu);
    synced = Snapshots().bytes;
    Snapshots().target.clear();
  }
  EXPECT_EQ(synced, ReadHostFile(box));
  nt::CloseFile(control);
  nt::StopDeviceServer();

  const std::string closed = ReadHostFile(box);
  ASSERT_EQ(closed.size(), kHeaderBytes + data.size());
  const std::string plain = decrypted(closed, "box-decrypted.img");
  crypto_context_free(ctx);
  std::string out;
  EXPECT_TRUE(FsckClean(plain, &out)) << out;
  EXPECT_TRUE(MtoolsRead(plain, "/保险箱文件/机密.bin") == payload);
  EXPECT_TRUE(MtoolsRead(plain, "/保险箱文件/日记.txt") == flushed);
  EXPECT_EQ(MtoolsLabel(plain), "BOX 2");
}

}  // namespace
