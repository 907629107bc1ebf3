// fsync on files written by Linux programs into an open box's drive folder:
// once it returns, the image as the disk holds it (what a power loss right
// then would leave) has every fsynced file; its file system needs no repair
// beyond what any crash leaves (the dirty flag, spare clusters to reclaim),
// and after the box is closed none at all.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "box_drive_support.h"
#include "sync_snapshot.h"

using namespace vandu;
using namespace fattest;

namespace {

// Findings of fsck.fat -n on `image` that a crash right after the last sync
// should not leave.
std::string CrashFindings(const std::string& image) {
  std::string out, bad;
  Sh("fsck.fat -n " + Quote(image), &out);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!HarmlessFsckLine(line)) bad += line + "\n";
  return bad;
}

TEST(FatFsync, FsyncedFilesAreOnTheImageDisk) {
  const std::string root = TempRoot() + "/machine";
  std::string data;
  CRYPTO_CONTEXT* ctx = nullptr;
  PFILE_OBJECT control = nullptr;
  OpenBoxOnE(root, "-F 16 -n SAFEBOX", &data, &ctx, &control);
  if (HasFatalFailure()) return;
  const std::string box = root + "/drives/C/Vandu/BOX1", mnt = root + "/drives/E";
  {
    std::lock_guard<std::mutex> lock(Snapshots().mu);
    Snapshots().target = std::filesystem::canonical(box).string();
  }
  // Small files, then one spanning several read-ahead windows, each fsynced;
  // the image is taken as of the sync the last fsync made.
  std::map<std::string, std::string> files;
  ASSERT_EQ(mkdir((mnt + "/小文件").c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i) files["/小文件/f" + std::to_string(i) + ".txt"] = RandomBytes(100 + i * 397, 50 + i);
  files["/大文件.bin"] = RandomBytes((9 << 20) + 1234, 99);
  std::string atLastSync;
  for (auto& [path, bytes] : files) {
    int fd = open((mnt + path).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    for (size_t off = 0; off < bytes.size(); off += 1 << 20)
      ASSERT_GT(write(fd, bytes.data() + off, std::min<size_t>(1 << 20, bytes.size() - off)), 0);
    int syncs;
    {
      std::lock_guard<std::mutex> lock(Snapshots().mu);
      syncs = Snapshots().syncs;
    }
    ASSERT_EQ(fsync(fd), 0);
    {
      std::lock_guard<std::mutex> lock(Snapshots().mu);
      EXPECT_GT(Snapshots().syncs, syncs) << path << ": fsync returned without syncing the image";
      atLastSync = Snapshots().bytes;
    }
    ASSERT_EQ(close(fd), 0);
  }
  ASSERT_EQ(atLastSync.size(), kBoxHeaderBytes + data.size());
  const std::string cut = DecryptedImage(atLastSync, ctx, "box-cut.img");
  EXPECT_EQ(CrashFindings(cut), "");
  for (auto& [path, bytes] : files) EXPECT_TRUE(MtoolsRead(cut, path) == bytes) << path;

  // Read back through the drive, then closed: clean.
  for (auto& [path, bytes] : files) EXPECT_TRUE(ReadHostFile(mnt + path) == bytes) << path;
  EXPECT_EQ(UnmountBox(control), 0);
  {
    std::lock_guard<std::mutex> lock(Snapshots().mu);
    Snapshots().target.clear();
  }
  nt::CloseFile(control);
  const std::string closed = DecryptedImage(ReadHostFile(box), ctx, "box-closed.img");
  crypto_context_free(ctx);
  std::string out;
  EXPECT_TRUE(FsckClean(closed, &out)) << out;
  EXPECT_TRUE(MtoolsRead(closed, "/大文件.bin") == files["/大文件.bin"]);
}

}  // namespace
