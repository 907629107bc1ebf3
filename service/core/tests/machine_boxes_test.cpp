// The safe-box road through the service program on a machine: boxes made
// on a fixed and on a removable drive, listed, written through their drives,
// renamed, moved to other letters, unmounted and mounted again, judged from
// outside (list files, image header and key block, the decrypted FAT by
// fsck.fat and mtools), deleted, and unmounted when the key leaves.
#include <gtest/gtest.h>

#include "BoxWire.h"

namespace {

using namespace boxwire;
using svctest::WaitUntil;

constexpr uint64_t kMiB = 1048576;

// Sectors a new image of `mib` MiB has behind its first three sectors.
uint32_t TotalSectors(uint64_t mib) { return static_cast<uint32_t>((mib * kMiB + 512 + 1024) / 512); }

std::string BoxFileText() {
  std::string s;
  for (int i = 0; s.size() < 20000; ++i) s += "line " + std::to_string(i) + " of a file kept in the box\n";
  return s;
}

std::string VolumeLabel(char letter) {
  char root[] = {letter, ':', '\\', 0};
  char label[64] = {};
  if (!GetVolumeInformationA(root, label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0)) return "<none>";
  return label;
}

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

uint32_t Bit(char letter) { return 1u << (letter - 'A'); }

// The notification codes of a run of messages, with the letters they carry.
std::vector<std::string> Codes(const std::vector<Message>& ms) {
  std::vector<std::string> v;
  for (const auto& m : ms) {
    std::string s = std::to_string(m.h.code);
    if (m.Notify(NOTIFY_DISK_MOUTED) && m.payload.size() == 2)
      s += std::string(" ") + char(m.payload[0]) + std::to_string(m.payload[1]);
    if (m.Notify(NOTIFY_DISK_UNMOUNTED) && m.payload.size() == 1) s += std::string(" ") + char(m.payload[0]);
    if (m.Notify(NOTIFY_DISK_ALL_UNMOUNTED) && m.payload.size() == 4) {
      uint32_t mask = 0;
      std::memcpy(&mask, m.payload.data(), 4);
      s += " mask " + std::to_string(mask);
    }
    if (m.Notify(NOTIFY_DISK_ALL_MOUNTED)) s += " entries " + std::to_string(m.payload.size() / sizeof(DISK_ENTRY));
    v.push_back(s);
  }
  return v;
}
using Strings = std::vector<std::string>;
std::string M(char letter, int flag) { return std::string("3 ") + letter + std::to_string(flag); }

std::vector<DISK_ENTRY> List(Client& c) {
  auto r = c.Request(REQUEST_QUERY_DISK_LIST);
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(+r->h.status, STATUS_OK);
  EXPECT_EQ(r->payload.size() % sizeof(DISK_ENTRY), 0u);
  return Entries(r->payload);
}

// The posts of a creation: the total first, progress values rising to
// `lastProgress`, one end post last; every post to the requesting window.
void ExpectPosts(const Creation& c, uint32_t total, uint32_t lastProgress, size_t progressCount) {
  ASSERT_GE(c.posts.size(), 3u);
  EXPECT_EQ(c.posts.front().message, WM_FORMAT_TOTAL);
  EXPECT_EQ(c.posts.front().wParam, total);
  std::vector<uint32_t> progress;
  for (const auto& p : c.posts) {
    EXPECT_EQ(p.window, kWindow);
    EXPECT_EQ(p.lParam, 0u);
    if (p.message == WM_FORMAT_PROGRESS) progress.push_back(p.wParam);
  }
  EXPECT_EQ(progress.size(), progressCount);
  EXPECT_EQ(progress.size(), c.posts.size() - 2);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
  if (!progress.empty()) {
    EXPECT_EQ(progress.back(), lastProgress);
  }
  EXPECT_EQ(c.posts.back().message, WM_FORMAT_THREAD_END);
  EXPECT_EQ(c.ends, 1);
  EXPECT_EQ(c.end, 0);
}

// A new "Vandu" folder: hidden and system, with its three files byte for byte.
void ExpectNewStorageFolder(char drive) {
  const std::string folder = std::string(1, drive) + ":\\Vandu";
  const DWORD a = GetFileAttributesA(folder.c_str());
  ASSERT_NE(a, INVALID_FILE_ATTRIBUTES) << folder;
  EXPECT_TRUE(a & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
      << std::hex << a;
  const std::string res = SourceDir() + "/service/boxes/res/";
  const std::u16string w(folder.begin(), folder.end());
  const std::pair<std::u16string, std::string> files[] = {
      {u"\\Desktop.ini", "Desktop.ini"}, {u"\\Vandu.ico", "Vandu.ico"}, {u"\\重要数据-不要删除.txt", "note.txt"}};
  const size_t sizes[] = {54, 4286, 140};
  for (size_t i = 0; i < 3; ++i) {
    const std::string got = ReadHost(Host(w + files[i].first));
    EXPECT_EQ(got.size(), sizes[i]) << files[i].second;
    EXPECT_EQ(got, ReadHost(res + files[i].second)) << files[i].second;
  }
}

// The outside reader decodes header and key block under the key text the
// fake key unwraps; fsck.fat finds the decrypted file system clean.
void ExpectOutsideRead(const std::string& imageHost, const std::string& key, uint32_t total, const char* type,
                       const std::string& scratch) {
  int status = 0;
  const std::string meta = scratch + "/meta.img";
  std::string out = Shell("python3 " + SourceDir() + "/service/format/tests/image_reader.py '" + imageHost + "' '" +
                              key + "' '" + meta + "'",
                          &status);
  ASSERT_EQ(status, 0) << out;
  for (const std::string& want :
       {std::string("fs_type=") + type, "total=" + std::to_string(total), std::string("header_version=2"),
        std::string("key_version=2"), std::string("key_flag=0"), std::string("key_length=32")})
    EXPECT_NE(out.find(want + "\n"), std::string::npos) << want << " in\n" << out;
  out = Shell("fsck.fat -n '" + meta + "'", &status);
  EXPECT_EQ(status, 0) << out;
  unlink(meta.c_str());
}

TEST(ServiceBoxes, CreateListWriteRenameMoveMountJudgeDeleteAndKeyLeaves) {
  BoxMachine x;
  x.Start();
  if (HasFatalFailure()) return;
  Client& a = x.a;
  Client& b = x.b;
  const std::string text = BoxFileText();

  EXPECT_TRUE(List(a).empty());

  // ---- a 10 MiB box on C: with the fixed letter K ----
  ASSERT_FALSE(DrivePresent('K'));
  Creation c1 = Create(a, REQUEST_CREATE_DISK_2, Create2(10, "box1", 'C', 'K'));
  SCOPED_TRACE("creation of box1:\n" + Describe(c1.all));
  EXPECT_TRUE(c1.responseFirst);
  EXPECT_EQ(c1.status, STATUS_OK);
  ExpectPosts(c1, TotalSectors(10), TotalSectors(10), 1);  // quick format: one progress, the sector count
  ASSERT_EQ(c1.mounted.size(), 1u);
  EXPECT_EQ(c1.mounted[0], std::make_pair('K', uint8_t(1)));
  EXPECT_TRUE(c1.mountedAfterEnd);
  // The other connection hears of the mount, not of the progress.
  auto bm = b.Next();
  ASSERT_TRUE(bm);
  EXPECT_EQ(Codes({*bm}), Strings{M('K', 1)});
  EXPECT_TRUE(DrivePresent('K'));
  EXPECT_TRUE(SameText(VolumeLabel('K'), "box1")) << VolumeLabel('K');

  ExpectNewStorageFolder('C');
  const std::string image1 = Host("C:\\Vandu\\IMAGE1");
  EXPECT_EQ(fs::file_size(image1), 10 * kMiB + 3 * 1024);
  const std::string list = "C:\\Vandu\\FAKEKEY-0001";
  EXPECT_EQ(Read(list).size(), 12u + 51u);
  EXPECT_EQ(ListLines(list), (Strings{"header 2 0", RecordLine(2, 1, "box1", 'K')}));

  auto entries = List(a);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].szName, "box1");
  EXPECT_STREQ(entries[0].szImagePath, "C:\\Vandu\\IMAGE1");
  EXPECT_STREQ(entries[0].szFolder, "Vandu");
  EXPECT_EQ(+entries[0].nStorageDrive, 2u);
  EXPECT_EQ(+entries[0].nListIndex, 0u);
  EXPECT_GE(+entries[0].nSize, 9 * kMiB);
  EXPECT_LE(+entries[0].nSize, 10 * kMiB + 3 * 1024);
  EXPECT_EQ(+entries[0].nDrive, 'K');
  EXPECT_EQ(+entries[0].bMounted, 1);
  EXPECT_EQ(+entries[0].nFixedDrive, 'K');

  // ---- files through the drive ----
  EXPECT_TRUE(WriteThrough("K:\\file.txt", text)) << GetLastError();
  EXPECT_EQ(ReadThrough("K:\\file.txt"), text);
  EXPECT_EQ(ReadHost(image1).find("of a file kept in the box"), std::string::npos) << "plaintext in the image";

  // ---- rename: the record and the label change, nobody is told ----
  EXPECT_EQ(a.Status(REQUEST_SET_VOLUME_LABEL, Label(0, "docs2024")), STATUS_OK);
  EXPECT_TRUE(a.before.empty()) << Describe(a.before);
  EXPECT_EQ(ListLines(list), (Strings{"header 2 0", RecordLine(2, 1, "docs2024", 'K')}));
  entries = List(a);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].szName, "docs2024");
  EXPECT_TRUE(SameText(VolumeLabel('K'), "docs2024")) << VolumeLabel('K');

  // ---- a new fixed letter for the mounted box: it moves to M ----
  auto r = a.Request(REQUEST_SET_VDISK_DRIVE, Letter(0, 'M'));
  ASSERT_TRUE(r);
  EXPECT_EQ(+r->h.status, STATUS_OK);
  EXPECT_EQ(Codes(a.before), (Strings{"7 K", M('M', 0), M('M', 1)}));
  EXPECT_EQ(Codes(b.Take(3)), (Strings{"7 K", M('M', 0), M('M', 1)}));
  EXPECT_FALSE(DrivePresent('K'));
  ASSERT_TRUE(DrivePresent('M'));
  EXPECT_EQ(ReadThrough("M:\\file.txt"), text);
  EXPECT_EQ(ListLines(list), (Strings{"header 2 0", RecordLine(2, 1, "docs2024", 'M')}));
  entries = List(a);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(+entries[0].nDrive, 'M');
  EXPECT_EQ(+entries[0].nFixedDrive, 'M');
  EXPECT_EQ(+entries[0].bMounted, 1);

  // ---- unmount all: the notification before the answer ----
  r = a.Request(REQUEST_UNMOUNT_ALLDISK);
  ASSERT_TRUE(r);
  EXPECT_EQ(+r->h.status, STATUS_OK);
  EXPECT_EQ(Codes(a.before), Strings{"6 mask " + std::to_string(Bit('M'))});
  EXPECT_EQ(Codes(b.Take(1)), Strings{"6 mask " + std::to_string(Bit('M'))});
  EXPECT_TRUE(WaitUntil([] { return !DrivePresent('M'); }));

  // ---- a new fixed letter for the unmounted box (lower case counts as upper) ----
  EXPECT_EQ(a.Status(REQUEST_LOAD_DISK_LIST_INFO), STATUS_OK);
  r = a.Request(REQUEST_SET_VDISK_DRIVE, Letter(0, 'n'));
  ASSERT_TRUE(r);
  EXPECT_EQ(+r->h.status, STATUS_OK);
  EXPECT_TRUE(a.before.empty()) << "nothing was mounted, so nothing is announced";
  EXPECT_TRUE(b.Drain(300).empty());
  EXPECT_FALSE(DrivePresent('M'));
  EXPECT_FALSE(DrivePresent('N'));
  EXPECT_EQ(ListLines(list), (Strings{"header 2 0", RecordLine(2, 1, "docs2024", 'N')}));
  entries = List(a);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(+entries[0].nFixedDrive, 'N');
  EXPECT_EQ(+entries[0].nDrive, 'M');  // its letter until the next mount
  EXPECT_EQ(+entries[0].bMounted, 0);

  // ---- mount all (450): one result per box, the notifications first ----
  r = a.Request(REQUEST_MOUNTED_DISKS_2);
  ASSERT_TRUE(r);
  EXPECT_EQ(+r->h.status, STATUS_OK);
  EXPECT_EQ(Codes(a.before), (Strings{M('N', 0), "5 entries 1"}));
  b.Drain(300);
  auto results = Results(r->payload);
  ASSERT_EQ(r->payload.size(), sizeof(MOUNT_RESULT));
  EXPECT_EQ(results[0].index, 0u);
  EXPECT_EQ(results[0].fixedDrive, 'N');
  EXPECT_EQ(results[0].mountedDrive, 'N');
  EXPECT_EQ(results[0].state, 0);
  EXPECT_STREQ(results[0].name, "docs2024");
  if (a.before.size() == 2) {
    auto all = Entries(a.before[1].payload);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(+all[0].bMounted, 1);
    EXPECT_EQ(+all[0].nDrive, 'N');
  }
  ASSERT_TRUE(DrivePresent('N'));
  EXPECT_EQ(ReadThrough("N:\\file.txt"), text);
  // Mounting it by path again finds it mounted.
  r = a.Request(REQUEST_MOUNT_DISK_BY_PATH, Text("C:\\Vandu\\IMAGE1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(+r->h.status, STATUS_OK);
  EXPECT_TRUE(a.before.empty()) << Describe(a.before);
  results = Results(r->payload);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].mountedDrive, 0);
  EXPECT_EQ(results[0].state, 4);

  // ---- unmount all, mount all (7), unmount all, mount by index (451) ----
  EXPECT_EQ(a.Status(REQUEST_UNMOUNT_ALLDISK), STATUS_OK);
  EXPECT_EQ(Codes(a.before), Strings{"6 mask " + std::to_string(Bit('N'))});
  r = a.Request(REQUEST_MOUNTED_DISKS);
  ASSERT_TRUE(r);
  EXPECT_EQ(+r->h.status, STATUS_OK);
  EXPECT_EQ(+r->h.length, 0u);
  EXPECT_EQ(Codes(a.before), (Strings{M('N', 0), "5 entries 1"}));
  EXPECT_EQ(a.Status(REQUEST_UNMOUNT_ALLDISK), STATUS_OK);
  EXPECT_EQ(Codes(a.before), Strings{"6 mask " + std::to_string(Bit('N'))});
  r = a.Request(REQUEST_MOUNT_DISK_BY_INDEX, Bytes(MOUNT_BY_INDEX_PARAMS{0, 1}));
  ASSERT_TRUE(r);
  EXPECT_EQ(+r->h.status, STATUS_OK);
  EXPECT_EQ(Codes(a.before), Strings{M('N', 1)});
  results = Results(r->payload);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].mountedDrive, 'N');
  EXPECT_EQ(results[0].state, 0);
  b.Drain(300);

  // ---- a 16 MiB box on the removable D:, fully formatted ----
  const char stickLetter = FirstFreeLetter();
  Creation c2 = Create(a, REQUEST_CREATE_DISK, Create1(16, "stick", 'D'));
  SCOPED_TRACE("creation of stick:\n" + Describe(c2.all));
  EXPECT_TRUE(c2.responseFirst);
  EXPECT_EQ(c2.status, STATUS_OK);
  // A full format posts each 1000 sectors written, then the last sector's end.
  ExpectPosts(c2, TotalSectors(16), 3 + TotalSectors(16), TotalSectors(16) / 1000 + 1);
  ASSERT_EQ(c2.mounted.size(), 1u);
  EXPECT_EQ(c2.mounted[0], std::make_pair(stickLetter, uint8_t(1)));
  EXPECT_EQ(Codes(b.Take(1)), Strings{M(stickLetter, 1)});
  ExpectNewStorageFolder('D');
  const std::string image2 = Host("D:\\Vandu\\IMAGE1");
  EXPECT_EQ(fs::file_size(image2), 16 * kMiB + 3 * 1024);
  EXPECT_EQ(ListLines("D:\\Vandu\\FAKEKEY-0001"), (Strings{"header 2 0", RecordLine(3, 1, "stick", 0)}));
  EXPECT_EQ(ListLines(list), (Strings{"header 2 0", RecordLine(2, 1, "docs2024", 'N')}));
  entries = List(a);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[0].szImagePath, "C:\\Vandu\\IMAGE1");
  EXPECT_STREQ(entries[1].szImagePath, "D:\\Vandu\\IMAGE1");
  EXPECT_STREQ(entries[1].szName, "stick");
  EXPECT_EQ(+entries[1].nStorageDrive, 3u);
  EXPECT_EQ(+entries[1].nListIndex, 0u);
  EXPECT_EQ(+entries[1].nDrive, stickLetter);
  EXPECT_EQ(+entries[1].bMounted, 1);
  EXPECT_EQ(+entries[1].nFixedDrive, 0);

  // ---- drives the client reports gone and back ----
  auto report = [&](uint16_t code, std::vector<uint8_t> payload) {
    a.Send(code, payload, TYPE_NOTIFY);
    auto got = a.Until(a.Send(REQUEST_HAS_ACTIVE_KEY, {}));
    EXPECT_FALSE(got.empty());
    if (!got.empty()) got.pop_back();
    return Codes(got);
  };
  EXPECT_EQ(report(REQUEST_NATIVE_DRIVE_DISMOUNTED, U32(Bit('D'))), Strings{std::string("7 ") + stickLetter});
  EXPECT_EQ(Codes(b.Take(1)), Strings{std::string("7 ") + stickLetter});
  EXPECT_FALSE(DrivePresent(stickLetter));
  entries = List(a);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].szImagePath, "C:\\Vandu\\IMAGE1");
  EXPECT_EQ(ListLines("D:\\Vandu\\FAKEKEY-0001"), (Strings{"header 2 0", RecordLine(3, 1, "stick", 0)}));
  ASSERT_EQ(FirstFreeLetter(), stickLetter);
  EXPECT_EQ(report(REQUEST_NATIVE_DRIVE_MOUNTED, U32(Bit('D'))), Strings{M(stickLetter, 1)});
  EXPECT_EQ(Codes(b.Take(1)), Strings{M(stickLetter, 1)});
  EXPECT_TRUE(DrivePresent(stickLetter));
  // A drive whose boxes are known, a box's own drive, a report too short: nothing.
  EXPECT_EQ(report(REQUEST_NATIVE_DRIVE_MOUNTED, U32(Bit('C') | Bit('N'))), Strings{});
  EXPECT_EQ(report(REQUEST_NATIVE_DRIVE_DISMOUNTED, {0x08, 0}), Strings{});
  entries = List(a);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[1].szImagePath, "D:\\Vandu\\IMAGE1");
  EXPECT_EQ(+entries[1].nDrive, stickLetter);
  EXPECT_EQ(+entries[1].bMounted, 1);
  // Real drives: neither the CD-ROM drive nor the boxes' drives.
  r = a.Request(REQUEST_GET_REAL_LOGICAL_DRIVES);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->payload.size(), 26u);
  EXPECT_EQ(r->payload['C' - 'A'], 1);
  EXPECT_EQ(r->payload['D' - 'A'], 1);
  EXPECT_EQ(r->payload['E' - 'A'], 0);
  EXPECT_EQ(r->payload['N' - 'A'], 0);
  EXPECT_EQ(r->payload[stickLetter - 'A'], 0);

  // ---- both unmounted, the images judged from outside ----
  EXPECT_EQ(a.Status(REQUEST_UNMOUNT_ALLDISK), STATUS_OK);
  EXPECT_EQ(Codes(a.before), Strings{"6 mask " + std::to_string(Bit('N') | Bit(stickLetter))});
  b.Drain(300);
  EXPECT_TRUE(WaitUntil([&] { return !DrivePresent('N') && !DrivePresent(stickLetter); }));
  const std::string scratch = x.m.root;
  {
    SCOPED_TRACE("C:\\Vandu\\IMAGE1");
    const std::string key = UnwrapDataKey(image1);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    ExpectOutsideRead(image1, key, TotalSectors(10), "FAT16", scratch);
    const std::string plain = scratch + "/plain1.img";
    ASSERT_TRUE(DecryptImage(image1, key, plain));
    int status = 0;
    std::string out = Shell("fsck.fat -n '" + plain + "'", &status);
    EXPECT_EQ(status, 0) << out;
    out = Shell("MTOOLS_SKIP_CHECK=1 mdir -i '" + plain + "' ::", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("FILE"), std::string::npos) << out;
    out = Shell("MTOOLS_SKIP_CHECK=1 mtype -i '" + plain + "' ::/FILE.TXT", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, text);
    // The new name became the volume's label.
    out = Shell("MTOOLS_SKIP_CHECK=1 mlabel -s -i '" + plain + "' ::", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("DOCS2024"), std::string::npos) << out;
    // A quick format leaves the end of the data area unwritten.
    std::ifstream in(image1, std::ios::binary);
    std::string tail(64 * 512, '\1');
    in.seekg(-static_cast<std::streamoff>(tail.size()), std::ios::end);
    ASSERT_TRUE(in.read(tail.data(), static_cast<std::streamsize>(tail.size())));
    EXPECT_EQ(tail, std::string(tail.size(), '\0'));
    unlink(plain.c_str());
  }
  {
    SCOPED_TRACE("D:\\Vandu\\IMAGE1");
    const std::string key = UnwrapDataKey(image2);
    ASSERT_EQ(key.size(), 32u);
    ExpectOutsideRead(image2, key, TotalSectors(16), "FAT16", scratch);
    // A full format writes every sector: no zero sector in the file system.
    const std::string bytes = ReadHost(image2);
    ASSERT_EQ(bytes.size(), (3 + TotalSectors(16)) * size_t{512});
    const std::string zero(512, '\0');
    size_t zeros = 0;
    for (size_t s = 3; s < bytes.size() / 512; ++s)
      if (bytes.compare(s * 512, 512, zero) == 0) ++zeros;
    EXPECT_EQ(zeros, 0u);
  }

  // ---- delete a mounted box: answered first, unmounted, image and record gone ----
  r = a.Request(REQUEST_MOUNTED_DISKS_2);
  ASSERT_TRUE(r);
  ASSERT_EQ(Results(r->payload).size(), 2u);
  ASSERT_TRUE(DrivePresent('N'));
  b.Drain(300);
  auto del = a.Exchange(REQUEST_DELETE_DISK, U32(0), REQUEST_QUERY_DISK_LIST);
  SCOPED_TRACE("deletion:\n" + Describe(del));
  ASSERT_GE(del.size(), 2u);
  EXPECT_TRUE(del.front().Is(TYPE_RESPONSE, REQUEST_DELETE_DISK));
  EXPECT_EQ(+del.front().h.status, STATUS_OK);
  EXPECT_EQ(Codes(std::vector<Message>(del.begin() + 1, del.end() - 1)), Strings{"7 N"});
  EXPECT_EQ(Codes(b.Take(1)), Strings{"7 N"});
  entries = Entries(del.back().payload);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].szImagePath, "D:\\Vandu\\IMAGE1");
  EXPECT_EQ(+entries[0].bMounted, 1);
  EXPECT_FALSE(DrivePresent('N'));
  EXPECT_FALSE(Exists("C:\\Vandu\\IMAGE1"));
  EXPECT_EQ(Read(list).size(), 12u);
  EXPECT_EQ(ListLines(list), Strings{"header 2 0"});
  EXPECT_TRUE(Exists("D:\\Vandu\\IMAGE1"));

  // ---- the key leaves: every box unmounted ----
  const char left = entries[0].nDrive;
  ASSERT_TRUE(DrivePresent(left));
  svctest::PlugKey(false);
  for (Client* c : {&a, &b}) {
    std::vector<Message> got;
    for (int i = 0; i < 2; ++i)
      if (auto m = c->Next()) got.push_back(*m);
    EXPECT_EQ(Codes(got), (Strings{"2", "6 mask " + std::to_string(Bit(left))}));
  }
  EXPECT_TRUE(WaitUntil([&] { return !DrivePresent(left); }));
  EXPECT_TRUE(Exists("D:\\Vandu\\IMAGE1"));
  EXPECT_EQ(ListLines("D:\\Vandu\\FAKEKEY-0001"), (Strings{"header 2 0", RecordLine(3, 1, "stick", 0)}));

  x.Stop();
}

}  // namespace
