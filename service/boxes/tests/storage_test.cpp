// Storage folder tests: real drives, a new Vandu folder, identities kept apart, damage, deletes, recovery.
#include <cstring>

#include "BoxList.h"
#include "BoxRegistry.h"
#include "StorageFolders.h"
#include "support.h"

using boxtest::Exists;
using boxtest::Read;
using boxtest::Write;

namespace {

// C: fixed (the machine's own), D: removable, E: CD-ROM.
const bool kDrives = [] {
  for (auto [letter, type] : {std::pair{'D', UINT(DRIVE_REMOVABLE)}, std::pair{'E', UINT(DRIVE_CDROM)}}) {
    vandu::DriveInfo d;
    d.letter = letter;
    d.type = type;
    d.hostRoot = boxtest::Root() + "/host-" + letter;
    std::filesystem::create_directories(d.hostRoot);
    if (!vandu::AddDrive(d)) std::abort();
  }
  return true;
}();

const uint8_t* RealDrives() {
  static uint8_t table[26];
  GetRealLogicalDrives(table, nullptr);
  return table;
}

// Records a box in the list of `identity` and makes its image file.
void MakeBox(char drive, const char* folder, const char* identity, int32_t image, std::string name,
             bool withImage = true) {
  DISK_LIST list;
  LoadDiskListFile(list, static_cast<uint32_t>(drive - 'A'), folder, identity);
  list.AddDisk(image, name, 0);
  std::string dir = std::string(1, drive) + ":\\" + folder;
  CreateDirectoryA(dir.c_str(), nullptr);
  ASSERT_TRUE(list.Save());
  if (withImage) Write(dir + "\\IMAGE" + std::to_string(image), "image");
}

std::vector<std::string> Names(BOX_REGISTRY& r) {
  std::vector<std::string> out;
  for (size_t i = 0; i < r.Count(); ++i) out.push_back(r.At(i)->szName);
  return out;
}

std::string Source(const std::string& rel) { return boxtest::ReadHost(std::string(BOXES_SOURCE_DIR "/") + rel); }

}  // namespace

TEST(StorageFolders, RealDrivesAreThePresentOnesWithoutCdRomOrMountedBox) {
  uint8_t table[26];
  GetRealLogicalDrives(table, nullptr);
  EXPECT_EQ(table[2], 1);
  EXPECT_EQ(table[3], 1);
  EXPECT_EQ(table[4], 0);
  EXPECT_EQ(std::count(table, table + 26, 1), 2);
  GetRealLogicalDrives(table, [](int d) { return d == 3; });  // a safe box mounted on D:
  EXPECT_EQ(table[3], 0);
  EXPECT_EQ(table[2], 1);
}

TEST(StorageFolders, NewVanduFolderGetsItsAttributesFilesAndLowestFreeNumber) {
  std::string path;
  uint32_t number = 0;
  bool created = false;
  ASSERT_TRUE(GetFreeFileName("D:", &path, &number, &created));
  EXPECT_TRUE(created);
  EXPECT_EQ(path, "D:\\Vandu\\IMAGE1");
  EXPECT_EQ(number, 1u);
  DWORD attributes = GetFileAttributesA("D:\\Vandu");
  EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY);
  const std::string ini = Read("D:\\Vandu\\Desktop.ini");
  EXPECT_EQ(ini, "[.ShellClassInfo]\r\nIconFile=Vandu.ICO\r\nIconIndex=0\r\n\r\n");
  const std::string icon = Read("D:\\Vandu\\Vandu.ico");
  ASSERT_EQ(icon.size(), 4286u);
  EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(icon, Source("res/Vandu.ico"));
  // The note's name and text are in code page 936.
  const char note[] = "D:\\Vandu\\\xd6\xd8\xd2\xaa\xca\xfd\xbe\xdd-\xb2\xbb\xd2\xaa\xc9\xbe\xb3\xfd.txt";
  HANDLE h = CreateFileA(note, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 140u);
  CloseHandle(h);
  EXPECT_EQ(Source("res/note.txt").substr(0, 12), "\xb4\xcb\xce\xc4\xbc\xfe\xbc\xd0\xcf\xc2\xb5\xc4");  // 此文件夹下的

  // A second box: the folder keeps what it has; a gap is filled first.
  ASSERT_TRUE(SetFileAttributesA("D:\\Vandu", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY));
  Write("D:\\Vandu\\IMAGE1", "1");
  Write("D:\\Vandu\\IMAGE3", "3");
  ASSERT_TRUE(GetFreeFileName("D:", &path, &number, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(GetFileAttributesA("D:\\Vandu") & FILE_ATTRIBUTE_READONLY, DWORD(FILE_ATTRIBUTE_READONLY));
  SetFileAttributesA("D:\\Vandu", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  for (const char* f : {"D:\\Vandu\\IMAGE1", "D:\\Vandu\\IMAGE3"}) DeleteFileA(f);

  // No image path on a CD-ROM, a missing drive, or where "Vandu" is a file.
  Write("C:\\Plain\\x", "");
  vandu::DriveInfo plain;
  plain.letter = 'F';
  plain.hostRoot = boxtest::Host("C:\\Plain");
  ASSERT_TRUE(vandu::AddDrive(plain));
  Write("F:\\Vandu", "not a folder");
  for (const char* root : {"E:", "Q:", "F:", "1:"}) {
    SCOPED_TRACE(root);
    EXPECT_FALSE(GetFreeFileName(root, &path, &number, &created));
    EXPECT_FALSE(created);
  }
  EXPECT_FALSE(Exists("E:\\Vandu"));
  vandu::RemoveDrive('F');
}

TEST(StorageFolders, RegistryKeepsIdentitiesApartAndSearchesRealDrivesInOrder) {
  MakeBox('D', "Nimbra", "KEY-A", 1, "a-d-nimbra");
  MakeBox('C', "Vandu", "KEY-A", 1, "a-c-vandu");
  MakeBox('C', "_MRVFile", "KEY-A", 2, "a-c-mrv");
  MakeBox('C', "Vandu", "KEY-B", 2, "b-c-vandu");
  // A CD-ROM is never searched.
  Write("E:\\Vandu\\KEY-A", boxtest::Read("C:\\Vandu\\KEY-A"));
  Write("E:\\Vandu\\IMAGE1", "image");

  BOX_REGISTRY registry;
  ASSERT_TRUE(registry.LoadDiskInfo("KEY-A", RealDrives()));
  EXPECT_EQ(Names(registry), (std::vector<std::string>{"a-c-mrv", "a-c-vandu", "a-d-nimbra"}));
  const DISK_ENTRY& d = *registry.At(2);
  EXPECT_STREQ(d.szImagePath, "D:\\Nimbra\\IMAGE1");
  EXPECT_STREQ(d.szFolder, "Nimbra");
  EXPECT_EQ(uint32_t{d.nStorageDrive}, 3u);
  EXPECT_EQ(registry.FindByImagePath("c:\\vandu\\image1"), 1);
  // The same image path is never listed twice; positions follow a removal,
  // and pages are cut from the whole list.
  EXPECT_FALSE(registry.AddDiskEntry(*registry.At(1)));
  EXPECT_EQ(registry.GetDisksPage(1, 5).size(), 2 * sizeof(DISK_ENTRY));
  const std::vector<uint8_t> all = registry.GetDisksList();
  EXPECT_EQ(registry.GetDisksPage(2, 5), std::vector<uint8_t>(all.begin() + 2 * sizeof(DISK_ENTRY), all.end()));
  EXPECT_TRUE(registry.GetDisksPage(3, 5).empty());
  registry.Remove(0);
  EXPECT_EQ(registry.FindByImagePath("C:\\VANDU\\IMAGE1"), 0);
  EXPECT_EQ(registry.FindByImagePath("D:\\Nimbra\\image1"), 1);
  EXPECT_EQ(registry.FindByImagePath("C:\\_MRVFile\\IMAGE2"), -1);
  DISK_ENTRY wide = *registry.At(0);
  std::strcpy(wide.szImagePath, "C:\\\xB0\x61\\IMAGE1");  // a GBK character whose trail byte is 'a'
  ASSERT_TRUE(registry.AddDiskEntry(wide));
  EXPECT_EQ(registry.FindByImagePath("c:\\\xB0\x61\\image1"), 2);
  EXPECT_EQ(registry.FindByImagePath("c:\\\xB0\x41\\image1"), -1);

  // Identity names are compared without regard to case, as file names are.
  ASSERT_TRUE(registry.LoadDiskInfo("key-b", RealDrives()));
  EXPECT_EQ(Names(registry), (std::vector<std::string>{"b-c-vandu"}));

  // The copy for clients: whole records, text fields zero-filled.
  std::vector<uint8_t> copy = registry.GetDisksList();
  ASSERT_EQ(copy.size(), sizeof(DISK_ENTRY));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy.data()), 24), std::string("b-c-vandu") + std::string(15, '\0'));
  EXPECT_EQ(copy[294], 'V');
  ASSERT_TRUE(registry.LoadDiskInfo("NOBODY", RealDrives()));
  EXPECT_TRUE(registry.GetDisksList().empty());
}

TEST(StorageFolders, MissingImagesLeaveRegistryAndListFile) {
  MakeBox('D', "Vandu", "GONE", 4, "first");
  MakeBox('D', "Vandu", "GONE", 5, "missing", false);
  MakeBox('D', "Vandu", "GONE", 6, "third");
  MakeBox('D', "Vandu", "GONE", 6, "same image");
  BOX_REGISTRY registry;
  ASSERT_TRUE(registry.LoadDiskInfo("GONE", RealDrives()));
  ASSERT_EQ(Names(registry), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(uint32_t{registry.At(1)->nListIndex}, 1u);  // moved up one place
  DISK_LIST list;
  ASSERT_TRUE(LoadDiskListFile(list, 3, "Vandu", "GONE"));
  ASSERT_EQ(list.GetCount(), 3u);  // the second record of image 6 stays
  EXPECT_EQ(list.GetRecord(1)->name, "third");
}

TEST(StorageFolders, DamagedListLosesOnlyItsBrokenRecords) {
  MakeBox('C', "Nimbra", "DAMAGED", 1, "good");
  MakeBox('C', "Nimbra", "DAMAGED", 2, "cut");
  MakeBox('C', "Vandu", "DAMAGED", 9, "other list");
  std::string bytes = Read("C:\\Nimbra\\DAMAGED");
  Write("C:\\Nimbra\\DAMAGED", bytes.substr(0, bytes.size() - 10));

  DISK_LIST list;
  ASSERT_TRUE(LoadDiskListFile(list, 2, "Nimbra", "DAMAGED"));
  EXPECT_NE(list.Damage().find("cut record"), std::string::npos) << list.Damage();
  BOX_REGISTRY registry;
  ASSERT_TRUE(registry.LoadDiskInfo("DAMAGED", RealDrives()));
  EXPECT_EQ(Names(registry), (std::vector<std::string>{"good", "other list"}));
  EXPECT_TRUE(Exists("C:\\Nimbra\\IMAGE2"));  // the cut record's image is not touched
}

TEST(StorageFolders, RefusedIdentitiesTouchNoFile) {
  for (const char* id :
       {"..\\..\\WINDOWS\\x", "..", ".", "C:evil", "a:b", "sub\\name", "sub/name", "", "tab\there", "x.new~", "IMAGE3",
        "image12", "desktop.ini", "0123456789012345678901234567890123456789012345678901234567890123"}) {
    SCOPED_TRACE(id);
    BOX_REGISTRY registry;
    EXPECT_FALSE(registry.LoadDiskInfo(id, RealDrives()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
    DISK_LIST list;
    EXPECT_FALSE(LoadDiskListFile(list, 2, "Vandu", id));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
    std::string name;
    list.AddDisk(1, name, 0);
    EXPECT_FALSE(list.Save());  // a box made after logout has no list to go to
  }
  EXPECT_FALSE(Exists("C:\\WINDOWS\\x"));
  EXPECT_FALSE(Exists("C:\\Vandu\\sub"));
  // A double-byte character whose trail byte is 0x5C is no separator.
  EXPECT_TRUE(
      IsValidIdentity("\x95\x5c"
                      "ID"));
}

TEST(StorageFolders, StaleRecordNeverNamesAnotherIdentitysBox) {
  // A's image 1 vanished outside the service; B's new box must not take
  // number 1, or A's stale record would name it.
  MakeBox('D', "Vandu", "OWNER-A", 1, "a-box", false);
  std::string path;
  uint32_t number = 0;
  bool created = false;
  ASSERT_TRUE(GetFreeFileName("D:", &path, &number, &created));
  EXPECT_EQ(number, 2u);

  // Lists of two identities that name one image (left by older versions):
  // neither may delete it.
  MakeBox('D', "Vandu", "OWNER-A", 7, "a-claims");
  MakeBox('D', "Vandu", "OWNER-B", 7, "b-claims");
  BOX_REGISTRY registry;
  ASSERT_TRUE(registry.LoadDiskInfo("OWNER-A", RealDrives()));
  int index = registry.FindByImagePath("D:\\Vandu\\IMAGE7");
  ASSERT_GE(index, 0);
  const DISK_ENTRY contested = *registry.At(static_cast<size_t>(index));
  EXPECT_FALSE(DeleteBoxFiles(contested, "OWNER-A"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(Exists("D:\\Vandu\\IMAGE7"));
  DISK_LIST a;
  ASSERT_TRUE(LoadDiskListFile(a, 3, "Vandu", "OWNER-A"));
  EXPECT_EQ(a.GetCount(), 1u);
}

TEST(StorageFolders, DeleteFindsTheRecordByImageAndKeepsItWhenTheImageStays) {
  MakeBox('C', "Vandu", "DEL", 11, "one");
  MakeBox('C', "Vandu", "DEL", 12, "two");
  BOX_REGISTRY registry;
  ASSERT_TRUE(registry.LoadDiskInfo("DEL", RealDrives()));
  DISK_ENTRY two = *registry.At(static_cast<size_t>(registry.FindByImagePath("C:\\Vandu\\IMAGE12")));
  DISK_ENTRY one = *registry.At(static_cast<size_t>(registry.FindByImagePath("C:\\Vandu\\IMAGE11")));

  // An image that cannot be deleted keeps its record.
  ASSERT_TRUE(SetFileAttributesA("C:\\Vandu\\IMAGE11", FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteBoxFiles(one, "DEL"));
  EXPECT_TRUE(Exists("C:\\Vandu\\IMAGE11"));
  SetFileAttributesA("C:\\Vandu\\IMAGE11", FILE_ATTRIBUTE_NORMAL);

  // Deleting "one" moves "two" up; the old list position of "two" is stale
  // now, but its image path still finds it.
  ASSERT_TRUE(DeleteBoxFiles(one, "DEL"));
  EXPECT_FALSE(Exists("C:\\Vandu\\IMAGE11"));
  ASSERT_TRUE(DeleteBoxFiles(two, "DEL"));
  EXPECT_FALSE(Exists("C:\\Vandu\\IMAGE12"));
  DISK_LIST list;
  ASSERT_TRUE(LoadDiskListFile(list, 2, "Vandu", "DEL"));
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_FALSE(DeleteBoxFiles(two, "DEL"));  // no record names it any more
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// Images of creations cut short: one whose list was saved gets its name, one
// no list names goes, and an image that is already there is never replaced.
TEST(StorageFolders, UnfinishedImagesAreFinishedOrRemovedAtStart) {
  const std::string dir = "C:\\Unfinished";
  MakeBox('C', "Unfinished", "ID-A", 4, "recorded", false);  // saved, not yet renamed
  MakeBox('C', "Unfinished", "ID-A", 5, "whole");            // a finished box
  const std::string suffix = IMAGE_MAKING_SUFFIX;
  Write(dir + "\\IMAGE4" + suffix, "made");
  Write(dir + "\\IMAGE5" + suffix, "stale copy");
  Write(dir + "\\IMAGE6" + suffix, "never recorded");
  Write(dir + "\\NOTANIMAGE" + suffix, "kept");
  EXPECT_EQ(RecoverUnfinishedImages(2, "Unfinished"), 3);
  EXPECT_EQ(Read(dir + "\\IMAGE4"), "made");
  EXPECT_EQ(Read(dir + "\\IMAGE5"), "image");
  for (const char* gone : {"IMAGE4", "IMAGE5", "IMAGE6"})
    EXPECT_FALSE(Exists((dir + "\\" + gone + suffix).c_str())) << gone;
  EXPECT_FALSE(Exists((dir + "\\IMAGE6").c_str()));
  EXPECT_TRUE(Exists((dir + "\\NOTANIMAGE" + suffix).c_str()));
  EXPECT_EQ(RecoverUnfinishedImages(2, "Unfinished"), 0);
  EXPECT_EQ(RecoverUnfinishedImages(3, "Nowhere"), 0);
}
