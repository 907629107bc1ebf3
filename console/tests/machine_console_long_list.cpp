// A key whose registry lists more boxes than one mount-all notification
// carries (28), on a fresh machine under Xvfb: after the logon the console's
// list holds every box, and the last one is shown when it is selected.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ConsoleLogon.h"
#include "win32/files.h"

namespace {

using namespace console_machine;

constexpr char kAccount[] = "long-list-user";
constexpr char kIdentity[] = "SOFTKEY-LONGLIST-0001";
constexpr char kPassword[] = "many2929";
constexpr int kBoxes = 29;
constexpr int IDC_BOX_LIST = 1001, IDC_NAME_LABEL = 8, IDC_PASSWORD = 1012;

// The service's registry file of one identity, as its format gives it.
#pragma pack(push, 1)
struct ListHeader {
  uint32_t magic, format;
  uint16_t version, reserved;
};
struct ListRecord {
  uint32_t drive;
  int32_t image;
  char name[30];
  char terminator;
  uint32_t fixed, reserved1, reserved2;
};
#pragma pack(pop)
static_assert(sizeof(ListHeader) == 12 && sizeof(ListRecord) == 51);

// kBoxes records on C:, named b01 to b29, whose image files hold no box (so
// none opens and the console asks nothing).
bool WriteRegistry() {
  std::string folder;
  DWORD error = 0;
  if (!vandu::ResolvePath(u"C:\\Vandu", &folder, &error)) return false;
  std::filesystem::create_directories(folder);
  const ListHeader header{0x0000FFFF, 254, 2, 0};
  std::string list(reinterpret_cast<const char*>(&header), sizeof header);
  for (int i = 1; i <= kBoxes; ++i) {
    ListRecord r{};
    r.drive = 2;
    r.image = i;
    std::snprintf(r.name, sizeof r.name, "b%02d", i);
    list.append(reinterpret_cast<const char*>(&r), sizeof r);
    std::ofstream(folder + "/IMAGE" + std::to_string(i)) << "not a box";
  }
  std::ofstream out(folder + "/" + kIdentity, std::ios::binary);
  out << list;
  return out.good();
}

class ConsoleLongList : public MachineTest {};

TEST_F(ConsoleLongList, EveryBoxOfALongRegistryIsListed) {
  SoftKeyConsole started("console_long_list");
  auto entry = started.StartToPasswordDialog(scm, kAccount, kIdentity, kPassword, "wrong99");
  ASSERT_TRUE(entry);
  auto& [x, console, logon] = started;
  // The registry is read when the key has logged on.
  ASSERT_TRUE(WriteRegistry());
  ASSERT_TRUE(logon.WriteHandoff(kAccount, kPassword));
  auto edit = x.WaitControl(entry->hwnd, IDC_PASSWORD);
  ASSERT_TRUE(edit && x.ClickToFocus(*edit));
  x.Type(kPassword);
  auto ok = x.WaitControl(entry->hwnd, 1);
  ASSERT_TRUE(ok);
  x.Click(*ok);
  auto main = Top(x, "Nimbra管理界面", 30000);
  ASSERT_TRUE(main) << "no main window after the logon; console exit " << console.Wait(0) << "\n" << Dump(x);

  // The list's last row is the registry's last box.
  auto list = x.WaitControl(main->hwnd, IDC_BOX_LIST);
  ASSERT_TRUE(list);
  x.Click(*list);
  x.Key("End");
  auto name = x.WaitFor(
      [&](const UiWindow& w) { return w.top == main->hwnd && w.ctrlId == IDC_NAME_LABEL && w.text == "b29"; }, 15000);
  x.Screenshot("last-box-selected");
  EXPECT_TRUE(name) << "the last listed box is not b29\n" << Dump(x);
}

}  // namespace
