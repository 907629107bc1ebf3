// Host faults under an open box's image and under its box list, injected
// through the host-file seam: each write that meets one fails, and what was
// written before stays whole (the image's file system clean, every file
// synced before it intact; the list readable and the service's list as the
// file has it, after a rename and a new fixed letter alike). The image's
// free half is made a hole, so that writes into it need space on the host,
// as on a box whose image was made sparse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <unistd.h>

#include "BoxWire.h"
#include "win32/hostfile.h"

namespace {

using namespace boxwire;
using svctest::WaitUntil;
namespace hf = vandu::hostfile;
constexpr off_t kMiB = 1048576;

bool WriteSynced(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok =
      WriteFile(h, text.data(), DWORD(text.size()), &done, nullptr) && done == text.size() && FlushFileBuffers(h);
  return CloseHandle(h) && ok;
}

std::string Kept(int i) { return std::string(100000 + i, char('k' + i)) + "end " + std::to_string(i); }

TEST(HostFaults, AnOpenBoxAndItsListLoseNothingWrittenBefore) {
  BoxMachine x;
  x.Start();
  if (HasFatalFailure()) return;
  Creation c = Create(x.a, REQUEST_CREATE_DISK_2, Create2(16, "faulted", 'D', 'K'));
  SCOPED_TRACE("creation:\n" + Describe(c.all));
  ASSERT_EQ(c.status, STATUS_OK);
  ASSERT_EQ(c.mounted.size(), 1u);
  const std::string image = Host("D:\\Vandu\\IMAGE1");
  const std::string folder = Host("D:\\Vandu");
  const std::string key = UnwrapDataKey(image);
  ASSERT_EQ(key.size(), 32u);
  const std::string plain = x.m.root + "/plain.img";
  char letter = c.mounted[0].first;
  for (int k = 0; k < 4; ++k)
    ASSERT_TRUE(WriteSynced(std::string(1, letter) + ":\\kept" + std::to_string(k) + ".txt", Kept(k)));
  {
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4 * kMiB, 11 * kMiB), 0);
    ::close(fd);
  }

  const hf::Fault faults[] = {hf::Fault::kNoSpace, hf::Fault::kIo, hf::Fault::kShortWrite, hf::Fault::kVanish};
  for (int i = 0; i < 4; ++i) {
    const hf::Fault fault = faults[i];
    SCOPED_TRACE(hf::FaultName(fault));
    const std::string root = std::string(1, letter) + ":\\";

    // ---- the image: a synced write fails, the box stays sound ----
    ASSERT_EQ(hf::SetFault(x.m.root, image, fault, 0), 0);
    const std::string lost = root + "lost.bin";
    EXPECT_FALSE(WriteSynced(lost, std::string(6 * kMiB, 'L'))) << "a write into the image succeeded under the fault";
    ASSERT_EQ(hf::ClearFaults(x.m.root), 0);
    DeleteFileA(lost.c_str());
    EXPECT_EQ(x.a.Status(REQUEST_UNMOUNT_ALLDISK), STATUS_OK);
    ASSERT_TRUE(WaitUntil([&] { return !DrivePresent(letter); }));
    ASSERT_TRUE(DecryptImage(image, key, plain));
    int status = 0;
    std::string out = Shell("fsck.fat -n '" + plain + "'", &status);
    EXPECT_EQ(status, 0) << out;
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(Shell("mtype -i '" + plain + "' ::/kept" + std::to_string(k) + ".txt", &status), Kept(k))
          << "kept" << k;

    // ---- the box list: a rename fails and the list is as before ----
    const std::vector<std::string> before = ListLines("D:\\Vandu\\FAKEKEY-0001");
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(hf::SetFault(x.m.root, folder, fault, 0), 0);
    const int renamed = x.a.Status(REQUEST_SET_VOLUME_LABEL, Label(0, ("name" + std::to_string(i)).c_str()));
    ASSERT_EQ(hf::ClearFaults(x.m.root), 0);
    const std::vector<std::string> after = ListLines("D:\\Vandu\\FAKEKEY-0001");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], "header 2 0");
    auto r = x.a.Request(REQUEST_QUERY_DISK_LIST);
    ASSERT_TRUE(r);
    auto entries = Entries(r->payload);
    ASSERT_EQ(entries.size(), 1u);
    const std::string name = entries[0].szName;
    if (renamed == STATUS_OK)
      EXPECT_EQ(after[1], RecordLine(3, 1, name, 'K')) << "a rename answered done is not in the file";
    else
      EXPECT_EQ(after[1], before[1]) << "a failed rename changed the file";
    EXPECT_EQ(after[1], RecordLine(3, 1, name, 'K')) << "the service lists " << name << ", the file another name";

    // ---- the box list: a new fixed letter fails, file and service keep K ----
    ASSERT_EQ(hf::SetFault(x.m.root, folder, fault, 0), 0);
    const int fixed = x.a.Status(REQUEST_SET_VDISK_DRIVE, Letter(0, char('P' + i)));
    ASSERT_EQ(hf::ClearFaults(x.m.root), 0);
    EXPECT_NE(fixed, STATUS_OK) << "a fixed letter the list could not save answered done";
    EXPECT_EQ(ListLines("D:\\Vandu\\FAKEKEY-0001"), after) << "a failed letter change changed the file";
    r = x.a.Request(REQUEST_QUERY_DISK_LIST);
    ASSERT_TRUE(r);
    entries = Entries(r->payload);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(+entries[0].nFixedDrive, 'K') << "the service holds a letter the file does not";

    // Open again for the next fault.
    r = x.a.Request(REQUEST_MOUNT_DISK_BY_PATH, Text("D:\\Vandu\\IMAGE1"));
    ASSERT_TRUE(r);
    ASSERT_EQ(+r->h.status, STATUS_OK);
    auto results = Results(r->payload);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results[0].mountedDrive, 0);
    letter = char(results[0].mountedDrive);
    x.a.Drain(200);
  }
  EXPECT_EQ(x.a.Status(REQUEST_UNMOUNT_ALLDISK), STATUS_OK);
}

}  // namespace
