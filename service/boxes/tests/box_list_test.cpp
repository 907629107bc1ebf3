// Box list tests: records byte for byte, damaged and legacy files, default names, a failed save, a durable one.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "BoxList.h"
#include "StorageFolders.h"
#include "support.h"
#include "win32/sync_observer.h"

using boxtest::Read;
using boxtest::Write;

namespace {

const char kStem[] = "\xb1\xa3\xcf\xd5\xcf\xe4";  // the default-name stem in code page 936

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

std::string Header() { return U32(0xFFFF) + U32(254) + std::string("\x02\x00\x00\x00", 4); }

// A current record built field by field.
std::string Record(uint32_t drive, int32_t image, const std::string& name, uint32_t fixed, uint32_t r1 = 0,
                   uint32_t r2 = 0) {
  std::string n = name;
  n.resize(31, '\0');
  return U32(drive) + U32(static_cast<uint32_t>(image)) + n + U32(fixed) + U32(r1) + U32(r2);
}

std::string Legacy(uint32_t drive, int32_t image, const std::string& name) {
  return Record(drive, image, name, 0).substr(0, 39);
}

std::string RunPython(const std::string& file) {
  std::string cmd = "python3 " BOXES_SOURCE_DIR "/tests/read_box_list.py '" + boxtest::Host(file) + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  return out;
}

std::string Hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

}  // namespace

TEST(BoxList, WritesHeaderAndRecordsByteForByte) {
  DISK_LIST list;
  list.Load(2, "C:\\Vandu\\ID1", "Vandu");
  ASSERT_TRUE(CreateDirectoryA("C:\\Vandu", nullptr));
  std::string first = "box1", thirty(30, 'x'), empty;
  list.AddDisk(1, first, 'F');
  list.AddDisk(7, thirty, 0);
  list.AddDisk(2, empty, 'z');
  EXPECT_EQ(empty, std::string(kStem) + "3");
  ASSERT_TRUE(list.Save());

  const std::string golden =
      "ffff0000"
      "fe000000"
      "0200"
      "0000"
      "02000000"
      "01000000"
      "626f7831" +
      std::string(52, '0') +
      "00"
      "46000000"
      "00000000"
      "00000000"
      "02000000"
      "07000000" +
      Hex(thirty) +
      "00"
      "00000000"
      "00000000"
      "00000000"
      "02000000"
      "02000000" +
      Hex(kStem) + "33" + std::string(46, '0') +
      "00"
      "7a000000"
      "00000000"
      "00000000";
  EXPECT_EQ(Hex(Read("C:\\Vandu\\ID1")), golden);

  // An independent reader written from the record table.
  EXPECT_EQ(RunPython("C:\\Vandu\\ID1"),
            "header 2 0\n"
            "2 1 626f7831" +
                std::string(52, '0') +
                " 0 70 0 0\n"
                "2 7 " +
                Hex(thirty) +
                " 0 0 0 0\n"
                "2 2 " +
                Hex(std::string(kStem) + "3") + std::string(46, '0') + " 0 122 0 0\n");

  DISK_LIST again;
  again.Load(2, "C:\\Vandu\\ID1", "Vandu");
  ASSERT_EQ(again.GetCount(), 3u);
  EXPECT_EQ(again.GetRecord(1)->name, thirty);
  EXPECT_EQ(again.GetRecord(0)->imagePath, "C:\\Vandu\\IMAGE1");
  EXPECT_EQ(uint32_t{again.GetRecord(0)->bytes.fixedLetter}, uint32_t('F'));
  EXPECT_TRUE(again.Damage().empty());
}

TEST(BoxList, ReadsWholeDamagedAndLegacyFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int32_t> images;  // loaded records
    size_t savedSize;             // after a save
    bool damaged;
  } cases[] = {
      {"header only", Header(), {}, 12, false},
      {"empty file", "", {}, 12, false},
      {"legacy, two records", Legacy(0, 1, "a") + Legacy(0, 2, "b"), {1, 2}, 12 + 2 * 51, false},
      {"drive field ignored", Header() + Record(3, 4, "a", 'G'), {4}, 12 + 51, false},
      {"image 0 and -1 dropped",
       Header() + Record(4, 0, "z", 0) + Record(4, 5, "a", 0) + Record(4, -1, "m", 0),
       {5},
       12 + 51,
       true},
      {"reserved word set",
       Header() + Record(4, 1, "a", 0, 1) + Record(4, 2, "b", 0, 0, 9) + Record(4, 3, "c", 0),
       {3},
       12 + 51,
       true},
      {"cut last record", Header() + Record(4, 1, "a", 0) + Record(4, 2, "b", 0).substr(0, 20), {1}, 12 + 51, true},
      {"shorter than a header", std::string("\xff\xff\x00", 3), {}, 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("C:\\Nimbra\\LIST", c.bytes);
    DISK_LIST list;
    list.Load(4, "C:\\Nimbra\\LIST", "Nimbra");
    std::vector<int32_t> images;
    for (size_t i = 0; i < list.GetCount(); ++i) {
      images.push_back(int32_t{list.GetRecord(i)->bytes.imageNumber});
      EXPECT_EQ(list.GetRecord(i)->imagePath, "E:\\Nimbra\\IMAGE" + std::to_string(images.back()));
      EXPECT_EQ(uint32_t{list.GetRecord(i)->bytes.drive}, 4u);
    }
    EXPECT_EQ(images, c.images);
    EXPECT_EQ(!list.Damage().empty(), c.damaged) << list.Damage();
    ASSERT_TRUE(list.Save());
    EXPECT_EQ(Read("C:\\Nimbra\\LIST").size(), c.savedSize);
  }
}

TEST(BoxList, DefaultNameSkipsTakenOnesWithoutRegardToCase) {
  DISK_LIST list;
  list.Load(2, "C:\\Names", "Vandu");
  std::string a = std::string(kStem) + "3", b = std::string(kStem) + "4", c;
  list.AddDisk(1, a, 0);
  list.AddDisk(2, b, 0);
  list.AddDisk(3, c, 0);
  EXPECT_EQ(c, std::string(kStem) + "5");

  DISK_LIST other;
  other.Load(2, "C:\\Names", "Vandu");
  std::string x = "BOX2", y;
  other.AddDisk(1, x, 0);
  other.AddDisk(2, y, 0);
  EXPECT_EQ(y, std::string(kStem) + "2");
  // A long name is cut in the record, not inside a double-byte character.
  std::string longName = std::string(29, 'n') + kStem;
  other.AddDisk(3, longName, 0);
  EXPECT_EQ(std::string(other.GetRecord(2)->bytes.name, 30), std::string(29, 'n') + '\0');
  EXPECT_EQ(other.GetRecord(2)->name, longName);
}

TEST(BoxList, FailedSaveLeavesTheOldList) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Keep", nullptr));
  DISK_LIST list;
  list.Load(2, "C:\\Keep\\ID", "Keep");
  std::string name = "old";
  list.AddDisk(1, name, 0);
  ASSERT_TRUE(list.Save());
  const std::string old = Read("C:\\Keep\\ID");

  // A save cut short by the file-size limit, as by a full disk or a crash.
  pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    DISK_LIST l;
    l.Load(2, "C:\\Keep\\ID", "Keep");
    for (int i = 2; i < 8; ++i) {
      std::string n = "new" + std::to_string(i);
      l.AddDisk(i, n, 0);
    }
    _exit(l.Save() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cut save reported success";
  EXPECT_EQ(Read("C:\\Keep\\ID"), old);
  EXPECT_FALSE(boxtest::Exists((std::string("C:\\Keep\\ID") + LIST_SAVE_SUFFIX).c_str()));

  // A list without a path (its identity was refused) saves nothing.
  DISK_LIST none;
  std::string n = "x";
  none.AddDisk(1, n, 0);
  EXPECT_FALSE(none.Save());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
}

TEST(BoxList, SaveReturnsOnlyWhenTheListAndItsNameAreOnTheDisk) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Durable", nullptr));
  const std::string folder = boxtest::Host("C:\\Durable");
  for (int round = 0; round < 2; ++round) {  // a first list, then one replacing it
    DISK_LIST list;
    list.Load(2, "C:\\Durable\\ID", "Durable");
    std::string name = "box" + std::to_string(round);
    list.AddDisk(round + 1, name, 0);
    std::vector<std::string> synced;
    vandu::win32::SetSyncObserver([&](const std::string& p) { synced.push_back(p); });
    const bool saved = list.Save();
    vandu::win32::SetSyncObserver(nullptr);
    ASSERT_TRUE(saved);
    // The folder's entry is synced after the rename: a power cut after Save
    // returned finds the new list under its name.
    ASSERT_FALSE(synced.empty()) << "round " << round;
    EXPECT_EQ(synced.back(), folder) << "round " << round;
  }
}
