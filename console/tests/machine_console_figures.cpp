// The figures the console's dialogs show are the ones they take, under Xvfb
// with real input: the largest capacity the creation dialog shows for a
// 64 MiB drive makes a box there, and a name typed into the box list's label
// edit stops at the eleven bytes a name may have and is kept.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "ConsoleLogon.h"

namespace {

using namespace console_machine;

// Control ids looked up in three windows: the box list and the name label sit in the main window,
// the password edit in the logon dialog, and the ids of the next line in the creation dialog.
constexpr int IDC_BOX_LIST = 1001, IDC_NAME_LABEL = 8, IDC_PASSWORD = 1012;
constexpr int IDC_CAPACITY = 1004, IDC_DRIVE = 1005, IDC_RANGE = 1019, IDC_CREATE = 1003;

// Runs vmachine from the build folder, or from the current one when VANDU_BUILD_DIR is unset.
// Error output is merged in and trailing newlines are cut, so a caller can compare the whole
// answer with "U1" and a failure's message shows in the mismatch. An empty string comes back when
// the pipe cannot be opened.
std::string Tool(const std::string& args) {
  const char* build = std::getenv("VANDU_BUILD_DIR");
  std::string out;
  FILE* p = popen((std::string(build ? build : ".") + "/bin/vmachine " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char b[256];
  while (fgets(b, sizeof b, p)) out += b;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class ConsoleFigures : public MachineTest {};

// The steps build on each other: the box made at the shown maximum is the one renamed later, so a
// failed precondition ends the test.
TEST_F(ConsoleFigures, TheShownMaximumMakesABoxAndALongNameStopsAtItsLimit) {
  SoftKeyConsole started("console_figures");
  auto entry = started.StartToPasswordDialog(scm, "figures", "SOFTKEY-FIGURES", "figure24", "wrong-pw");
  ASSERT_TRUE(entry);
  auto& x = started.x;
  auto edit = x.WaitControl(entry->hwnd, IDC_PASSWORD);
  ASSERT_TRUE(edit && x.ClickToFocus(*edit));
  x.Type("figure24");
  x.Click(*x.WaitControl(entry->hwnd, 1));
  auto main = Top(x, "Nimbra管理界面", 60000);
  ASSERT_TRUE(main) << Dump(x);

  // A 64 MiB flash disk.
  const DWORD before = GetLogicalDrives();
  ASSERT_EQ(Tool("plug usbdisk --id U1"), "U1");
  char disk = 0;
  ASSERT_TRUE(WaitUntil([&] {
    // Bit n stands for letter 'A' + n, so a bit set now but not in the earlier mask is the new
    // disk; bit 3, for example, gives D.
    for (int n = 0; n < 26 && !disk; ++n)
      if ((GetLogicalDrives() & ~before) & (1u << n)) disk = static_cast<char>('A' + n);
    return disk != 0;
  }));
  const std::string diskText = std::string(1, disk) + ":";

  // The creation dialog on that drive.
  auto add = x.WaitFor([&](const UiWindow& w) { return w.top == main->hwnd && w.ctrlId == 1 && w.enabled; });
  ASSERT_TRUE(add);
  x.Click(*add);
  auto create = Top(x, "创建保险箱");
  ASSERT_TRUE(create);
  auto drive = x.WaitControl(create->hwnd, IDC_DRIVE);
  ASSERT_TRUE(drive);
  // The text is checked before each step, so a drive already chosen is not stepped past. Otherwise
  // Down and Return take the next entry, eight times at the most.
  for (int i = 0;
       i < 8 && !x.WaitFor([&](const UiWindow& w) { return w.hwnd == drive->hwnd && w.text == diskText; }, 300); ++i) {
    x.Click(*drive);
    x.Key("Down");
    x.Key("Return");
  }
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == drive->hwnd && w.text == diskText; }))
      << "the flash disk is not offered\n"
      << Dump(x);
  auto range = x.WaitFor([&](const UiWindow& w) {
    return w.top == create->hwnd && w.ctrlId == IDC_RANGE && w.text.find('-') != std::string::npos;
  });
  ASSERT_TRUE(range);
  // Takes what stands between '-' and ')'. In a text like "(0.020-0.058)" these are at 6 and 12,
  // so five characters from 7 on give "0.058".
  const std::string maximum =
      range->text.substr(range->text.find('-') + 1, range->text.find(')') - range->text.find('-') - 1);
  ASSERT_EQ(maximum.size(), 5u) << range->text;
  // 64 MiB is 0.0625 GiB, and the box has to fit on the disk, so the maximum must lie below that.
  EXPECT_LT(std::atof(maximum.c_str()), 0.0625) << range->text;
  auto capacity = x.WaitControl(create->hwnd, IDC_CAPACITY);
  ASSERT_TRUE(capacity && x.ClickToFocus(*capacity));
  x.Key("ctrl+a");
  x.Type(maximum);
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == capacity->hwnd && w.text == maximum; }));
  x.Screenshot("largest-shown");
  // Taken with the flash disk already present, so a letter that appears after this belongs to the
  // box.
  const DWORD drivesBefore = GetLogicalDrives();
  x.Click(*x.WaitControl(create->hwnd, IDC_CREATE));
  EXPECT_FALSE(
      x.WaitFor([](const UiWindow& w) { return w.className == "#32770" && w.text == "错误" && w.visible; }, 3000))
      << "the shown maximum was refused\n"
      << Dump(x);
  x.Screenshot("created");
  ASSERT_TRUE(WaitUntil([&] { return (GetLogicalDrives() & ~drivesBefore) != 0; }, 120000)) << "no box opened\n"
                                                                                            << Dump(x);
  std::string image = diskText + "\\Vandu";
  EXPECT_NE(GetFileAttributesA(image.c_str()), INVALID_FILE_ATTRIBUTES) << "no image folder on the flash disk";

  // The box's name edited in the list: twelve letters typed, eleven kept.
  auto list = x.WaitControl(main->hwnd, IDC_BOX_LIST);
  ASSERT_TRUE(list);
  // The box shows in the list once the console has asked for it again: a
  // person clicks it when it is there.
  bool selected = false;
  // The name label showing the box's name is the sign that the click hit it; until then the click
  // is repeated, with two seconds' wait each time.
  for (int attempt = 0; attempt < 15 && !selected; ++attempt) {
    x.ClickAt(list->x + 58, list->y + 52);
    selected = x.WaitFor(
                    [&](const UiWindow& w) {
                      return w.top == main->hwnd && w.ctrlId == IDC_NAME_LABEL && w.text == "保险箱1";
                    },
                    2000)
                   .has_value();
  }
  ASSERT_TRUE(selected) << Dump(x);
  x.Screenshot("selected");
  std::optional<UiWindow> label;
  // Tries heights 100, 106, 112, 118 and 124 in the list until a click on the caption opens the
  // edit, recognised as a visible child of the list.
  for (int y = 100; y < 130 && !label; y += 6) {
    x.ClickAt(list->x + 58, list->y + y);
    label =
        x.WaitFor([&](const UiWindow& w) { return w.parent == list->hwnd && w.className == "Edit" && w.visible; }, 800);
  }
  ASSERT_TRUE(label) << "no label edit\n" << Dump(x);
  x.Key("ctrl+a");
  // Twelve letters, one over the limit: the final "l" must be dropped.
  x.Type("abcdefghijkl");
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == label->hwnd && w.text == "abcdefghijk"; }))
      << "the edit took more than eleven bytes\n"
      << Dump(x);
  x.Screenshot("long-name-typed");
  x.Key("Return");
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.top == main->hwnd && w.ctrlId == IDC_NAME_LABEL && w.text == "abcdefghijk";
  })) << "the name was not kept\n"
      << Dump(x);
  x.Screenshot("renamed");
  char volume[32] = {};
  // The new name must also reach the box's volume. The label is read again on each try, and the
  // comparison ignores case, so one stored in capitals passes too.
  EXPECT_TRUE(WaitUntil([&] {
    for (int n = 0; n < 26; ++n)
      if (GetLogicalDrives() & ~drivesBefore & (1u << n)) {
        const char root[] = {static_cast<char>('A' + n), ':', '\\', 0};
        GetVolumeInformationA(root, volume, sizeof volume, nullptr, nullptr, nullptr, nullptr, 0);
      }
    return lstrcmpiA(volume, "abcdefghijk") == 0;
  })) << "the box's volume label is "
      << volume;

  SC_HANDLE s = OpenServiceA(scm, "VanduService", SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  SERVICE_STATUS st{};
  // The call only requests the stop; the wait below gives the service up to 60 seconds to drop its
  // named event before the test ends.
  ControlService(s, SERVICE_CONTROL_STOP, &st);
  WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000);
  CloseServiceHandle(s);
}

}  // namespace
