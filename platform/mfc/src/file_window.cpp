// The window of the open and save dialogs: drives and folders, the type's files, the name, its questions.
#include "file_window.h"

#include <QEventLoop>
#include <QWidget>

#include <algorithm>
#include <cstring>

#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/shellapi.h>

#include "afxfiledlg.h"
#include "shell_fileinfo.h"

#ifndef TB_BUTTONCOUNT
// Both numbers are offsets from WM_USER, the range a window class defines for itself;
// ToolBar::WindowProc below answers them.
#define TB_DELETEBUTTON (WM_USER + 22)
#define TB_BUTTONCOUNT (WM_USER + 24)
#endif

namespace vandu {
namespace {

// The control ids of the system's file dialog.
constexpr UINT kTypeLabelId = 0x441, kNameLabelId = 0x442, kLookInLabelId = 0x443, kListId = 0x460,
               kTypeComboId = 0x470, kLookInComboId = 0x471, kToolbarId = 0x4A0;
// The toolbar buttons' ids share one switch in FileWindow::OnCommand with the control ids, IDOK
// and IDCANCEL, so each must stay distinct and fit the low word of wParam.
constexpr UINT kBackId = 0xA001, kUpId = 0xA002, kNewFolderId = 0xA003, kDesktopId = 0xA004;
// RunFileWindow places the children from these two, measuring the lower rows up from kHeight, so a
// change of size moves them along.
constexpr int kWidth = 560, kHeight = 420;

// Literals here are UTF-8, while paths, captions and the A functions of this dialog work in GBK;
// text shown to the user goes through this first.
std::string G(const char* utf8) { return Utf8ToGbk(utf8); }

// A Windows path made absolute against `current` ("" is the drives) with
// "." and ".." taken out; "" when it names nothing on a drive.
std::u16string Absolute(const std::u16string& current, std::u16string typed) {
  // Forward slashes count as separators: with current "C:\Docs", the typed "../a/b" becomes
  // "C:\Docs\..\a\b" and ends as "C:\a\b".
  std::replace(typed.begin(), typed.end(), u'/', u'\\');
  while (!typed.empty() && typed.back() == u' ') typed.pop_back();
  std::u16string path;
  auto isDrive = [](const std::u16string& s) {
    return s.size() >= 2 && s[1] == u':' && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'));
  };
  if (typed.size() >= 2 && typed[0] == u'\\' && typed[1] == u'\\') return {};  // no network here
  if (isDrive(typed)) {
    // A drive without a backslash after the colon is taken from its root: "C:" gives "C:\" and
    // "C:x" gives "C:\x". The size test comes first so that typed[2] is not read from a
    // two-character string.
    path = typed.size() == 2 || typed[2] != u'\\' ? typed.substr(0, 2) + u"\\" + typed.substr(2) : typed;
  } else if (!typed.empty() && typed[0] == u'\\') {
    // A leading backslash means the root of the current drive; with the drives shown there is
    // none, so the path names nothing.
    if (current.size() < 2) return {};
    path = current.substr(0, 2) + typed;
  } else {
    if (current.empty()) return {};
    path = current + (current.back() == u'\\' ? u"" : u"\\") + typed;
  }
  std::vector<std::u16string> parts;
  // The split starts after the "C:\" prefix, at index 3. An empty part, from a doubled or trailing
  // backslash, is dropped.
  size_t i = 3;
  while (i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string::npos) j = path.size();
    std::u16string part = path.substr(i, j - i);
    if (part == u"..") {
      // At the root ".." has nothing to take away, so a path cannot climb out of its drive.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::u16string out = path.substr(0, 2) + u"\\";
  // The drive letter is made upper case; lower-case ASCII letters lie 32 above the capitals.
  out[0] = static_cast<char16_t>(out[0] >= u'a' ? out[0] - 32 : out[0]);
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? u"\\" : u"") + parts[k];
  return out;
}

// The last part of a path. The search runs on UTF-16 because the second byte of a GBK character
// can have the same value as a backslash.
std::string Leaf(const std::string& gbkPath) {
  const std::u16string w = GbkToWide(gbkPath);
  const size_t slash = w.find_last_of(u'\\');
  return WideToGbk(slash == std::u16string::npos ? w : w.substr(slash + 1));
}

// The parent folder, "" when there is no backslash. A root keeps its backslash: "C:\a" has the
// slash at 2 and gives "C:\", while "C:\a\b" has it at 4 and gives "C:\a".
std::string FolderOf(const std::string& gbkPath) {
  const std::u16string w = GbkToWide(gbkPath);
  const size_t slash = w.find_last_of(u'\\');
  if (slash == std::u16string::npos) return "";
  return WideToGbk(slash <= 2 ? w.substr(0, 3) : w.substr(0, slash));
}

// Gives INVALID_FILE_ATTRIBUTES for a path that is not there. That value has every bit set, the
// directory bit too, so callers compare against it before testing a flag.
DWORD Attributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }
bool IsFolder(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Wildcard match over the whole name, with only ASCII letters folded. A star either matches
// nothing and the pattern moves on, or takes one character of the name and stays; a question mark
// needs exactly one character.
bool Matches(const char16_t* pattern, const char16_t* name) {
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  if (!*pattern) return !*name;
  if (*pattern == u'*') return Matches(pattern + 1, name) || (*name && Matches(pattern, name + 1));
  if (!*name) return false;
  return (*pattern == u'?' || fold(*pattern) == fold(*name)) && Matches(pattern + 1, name + 1);
}

// "*.a;*.b" against a name; "*.*" takes names without a dot too.
bool MatchesAny(const std::string& patterns, const std::string& name) {
  const std::u16string n = GbkToWide(name);
  std::u16string all = GbkToWide(patterns);
  size_t i = 0;
  while (i <= all.size()) {
    size_t j = all.find(u';', i);
    if (j == std::u16string::npos) j = all.size();
    std::u16string p = all.substr(i, j - i);
    while (!p.empty() && p.front() == u' ') p.erase(0, 1);
    // Spaces before a pattern are trimmed, so "*.a; *.b" works, and an empty piece between
    // semicolons matches nothing.
    if (p == u"*.*" || (!p.empty() && Matches(p.c_str(), n.c_str()))) return true;
    i = j + 1;
  }
  return false;
}

// A drive's text is its volume label, or its kind when the label is empty, followed by the letter:
// root "D:\" with the label DATA gives "DATA (D:)".
std::string DriveLabel(const std::string& root) {
  char label[MAX_PATH] = {};
  GetVolumeInformationA(root.c_str(), label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0);
  std::string kind;
  switch (GetDriveTypeA(root.c_str())) {
    case DRIVE_REMOVABLE: kind = G("可移动磁盘"); break;
    case DRIVE_REMOTE: kind = G("网络驱动器"); break;
    case DRIVE_CDROM: kind = G("CD 驱动器"); break;
    default: kind = G("本地磁盘"); break;
  }
  return (*label ? std::string(label) : kind) + " (" + root.substr(0, 2) + ")";
}

class FileWindow;
// The dialogs now running, innermost last, for FileWindowChoose and FileWindowCancel. The pointers
// are not owned: each window lives on RunFileWindow's stack and is taken out there before it goes.
// The vector itself is never freed, so no exit-time destructor touches it.
std::vector<FileWindow*>& OpenWindows() {
  static auto* v = new std::vector<FileWindow*>;
  return *v;
}

// The toolbar of the dialog: back, up one level, new folder, desktop. Its
// buttons can be taken away (TB_DELETEBUTTON) as from the system's.
class ToolBar : public CWnd {
 public:
  // Owned here: Add allocates them, and either TB_DELETEBUTTON or the destructor frees them. The
  // position in the vector is the button index those messages use.
  std::vector<CButton*> buttons;
  ~ToolBar() override {
    for (CButton* b : buttons) delete b;
  }
  void Add(const char* utf8, UINT id) {
    auto* b = new CButton;
    // Buttons are 38 wide at a pitch of 40, so the third one starts at x = 80; Layout repeats the
    // same figures.
    const int x = static_cast<int>(buttons.size()) * 40;
    b->Create(G(utf8).c_str(), WS_VISIBLE | WS_TABSTOP, CRect(x, 0, x + 38, 24), this, id);
    buttons.push_back(b);
  }
  void Layout() {
    for (size_t i = 0; i < buttons.size(); ++i) buttons[i]->MoveWindow(static_cast<int>(i) * 40, 0, 38, 24);
  }
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
    // The buttons are children of the toolbar, so their commands arrive here and are passed up to
    // FileWindow::OnCommand, where the ids are handled.
    return GetParent() ? static_cast<BOOL>(GetParent()->SendMessage(WM_COMMAND, wParam, lParam)) : FALSE;
  }
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == TB_BUTTONCOUNT) return static_cast<LRESULT>(buttons.size());
    if (msg == TB_DELETEBUTTON) {
      // wParam is an index, not a command id. Once a button is removed the later ones move down by
      // one, so deleting index 0 twice takes the first two; their ids stay as they were.
      if (wParam >= buttons.size()) return FALSE;
      buttons[wParam]->DestroyWindow();
      delete buttons[wParam];
      buttons.erase(buttons.begin() + static_cast<long>(wParam));
      Layout();
      return TRUE;
    }
    return CWnd::WindowProc(msg, wParam, lParam);
  }
};

// The dialog itself. Show fills the list for a folder, Accept judges the typed name, and Finish
// records the answer and ends the loop RunFileWindow is waiting in. RunFileWindow creates the
// child controls and destroys the window.
class FileWindow : public CWnd {
 public:
  // Points at RunFileWindow's own copy, which outlives the window; ShowPatternOnly relies on that
  // when it adds a filter.
  const FileWindowSpec* spec = nullptr;
  std::string current;  // GBK; "" shows the drives
  // Folders left behind, latest last, for the back button; "" stands for the drives here as well.
  std::vector<std::string> history;
  std::string chosen;
  bool done = false, ok = false;
  // Null except while RunFileWindow's loop exists; Finish checks it before quitting.
  QEventLoop* loop = nullptr;
  CStatic lookInLabel, nameLabel, typeLabel;
  CComboBox lookIn, types;
  ToolBar toolbar;
  CListCtrl list;
  CEdit name;
  CButton okButton, cancelButton;
  struct Row {
    std::string path;  // GBK
    bool folder;
  };
  // Kept index for index with the items of the list control: a selected or clicked item number is
  // looked up here.
  std::vector<Row> rows;
  // The path behind each entry of the look-in combo, at the same index.
  std::vector<std::string> lookInPaths;
  // Set while code fills or selects in a combo, so that OnCommand ignores the selection changes
  // this may report.
  bool filling = false;

  std::string Patterns() const {
    // The types combo and spec->filters hold the same entries in the same order, so the selection
    // indexes both. With no valid selection every name is taken.
    const int i = const_cast<CComboBox&>(types).GetCurSel();
    if (i < 0 || static_cast<size_t>(i) >= spec->filters.size()) return "*.*";
    return spec->filters[static_cast<size_t>(i)].second;
  }

  // Shows a folder, or the drives for "". Callers that refresh, go back or start up pass remember
  // as false, so history gains no entry. The argument may refer to an element of rows, which is
  // why current is assigned before rows is cleared.
  void Show(const std::string& folder, bool remember = true) {
    if (remember && folder != current) history.push_back(current);
    current = folder;
    rows.clear();
    if (current.empty()) {
      const DWORD drives = GetLogicalDrives();
      // Bit 0 of the mask is A:, bit 2 is C:, and so on to bit 25 for Z:.
      for (int d = 0; d < 26; ++d)
        if (drives & (1u << d)) rows.push_back({std::string(1, static_cast<char>('A' + d)) + ":\\", true});
    } else {
      std::vector<Row> folders, files;
      const std::string patterns = Patterns();
      WIN32_FIND_DATAA d;
      const std::string pattern = current + (current.back() == '\\' ? "*" : "\\*");
      HANDLE h = FindFirstFileA(pattern.c_str(), &d);
      if (h != INVALID_HANDLE_VALUE) {
        do {
          const std::string n = d.cFileName;
          // Hidden entries are left out of folders and files alike. The patterns below apply to
          // files only, so folders stay reachable under any type.
          if (n == "." || n == ".." || (d.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN)) continue;
          const std::string path = current + (current.back() == '\\' ? "" : "\\") + n;
          if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            folders.push_back({path, true});
          else if (MatchesAny(patterns, n))
            files.push_back({path, false});
        } while (FindNextFileA(h, &d));
        FindClose(h);
      }
      auto byName = [](const Row& a, const Row& b) { return lstrcmpiA(a.path.c_str(), b.path.c_str()) < 0; };
      std::sort(folders.begin(), folders.end(), byName);
      std::sort(files.begin(), files.end(), byName);
      // Folders come first and then files, each group sorted without regard to case.
      rows = folders;
      rows.insert(rows.end(), files.begin(), files.end());
    }
    list.DeleteAllItems();
    for (size_t i = 0; i < rows.size(); ++i) {
      SHFILEINFOA info{};
      // With SHGFI_USEFILEATTRIBUTES the icon follows from the name and the given attribute,
      // without the file being opened.
      SHGetFileInfoA(rows[i].path.c_str(), rows[i].folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL, &info,
                     sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES);
      const std::string label = current.empty() ? DriveLabel(rows[i].path) : Leaf(rows[i].path);
      list.InsertItem(static_cast<int>(i), label.c_str(), info.iIcon);
    }
    FillLookIn();
  }

  // The drives, with the folders down to the shown one under its drive.
  void FillLookIn() {
    filling = true;
    lookIn.ResetContent();
    lookInPaths.clear();
    lookIn.AddString(G("我的电脑").c_str());
    lookInPaths.push_back("");
    int selected = 0;
    const DWORD drives = GetLogicalDrives();
    for (int d = 0; d < 26; ++d) {
      if (!(drives & (1u << d))) continue;
      const std::string root = std::string(1, static_cast<char>('A' + d)) + ":\\";
      lookIn.AddString(("  " + DriveLabel(root)).c_str());
      lookInPaths.push_back(root);
      // Only the drive being shown is unfolded. Clearing bit 0x20 makes the letter upper case for
      // the comparison with root.
      if (current.size() >= 2 && (current[0] & ~0x20) == root[0]) {
        selected = static_cast<int>(lookInPaths.size()) - 1;
        const std::u16string w = GbkToWide(current);
        std::string indent = "    ";
        // With drives C and D and current "D:\a\b", the entries are the computer, C:\, D:\, D:\a
        // and D:\a\b, and selected ends at 4. At a root, i starts at the end of the path, so the
        // drive itself stays selected.
        for (size_t i = 3; i < w.size();) {
          size_t j = w.find(u'\\', i);
          if (j == std::u16string::npos) j = w.size();
          lookIn.AddString((indent + WideToGbk(w.substr(i, j - i))).c_str());
          lookInPaths.push_back(WideToGbk(w.substr(0, j)));
          selected = static_cast<int>(lookInPaths.size()) - 1;
          indent += "  ";
          i = j + 1;
        }
      }
    }
    lookIn.SetCurSel(selected);
    filling = false;
  }

  void Message(const std::string& path, const char* utf8, UINT style = MB_ICONWARNING) {
    ::MessageBoxA(m_hWnd, (path + G(utf8)).c_str(), spec->title.c_str(), MB_OK | style);
  }

  // OK with the name field's text: a folder is entered, a pattern filters,
  // a file is taken when the dialog's rules allow it.
  void Accept() {
    // The checks run from the loosest reading of the text to the strictest, and each refusal
    // returns with the dialog still open. Finish(true) is reached only when all of them have
    // passed.
    CString typedText;
    name.GetWindowText(typedText);
    std::string typed = typedText.Std();
    if (typed.empty()) {
      const int sel = list.GetNextItem(-1, LVNI_SELECTED);
      // With an empty name, OK enters the selected folder; a selected file or no selection only
      // beeps.
      if (sel >= 0 && static_cast<size_t>(sel) < rows.size() && rows[static_cast<size_t>(sel)].folder)
        Show(rows[static_cast<size_t>(sel)].path);
      else
        MessageBeep(0);
      return;
    }
    if (typed.find_first_of("*?") != std::string::npos) {
      ShowPatternOnly(typed);
      return;
    }
    const std::u16string abs = Absolute(GbkToWide(current), GbkToWide(typed));
    if (abs.empty()) {
      Message(typed, "\n路径不存在。\n请检查路径是否正确，然后重试。");
      return;
    }
    std::string path = WideToGbk(abs);
    // An existing folder is entered, not chosen, and the name field is cleared for the next entry.
    if (IsFolder(path)) {
      name.SetWindowText("");
      Show(path);
      return;
    }
    const std::string folder = FolderOf(path);
    if (folder.empty() || !IsFolder(folder)) {
      Message(path, "\n路径不存在。\n请检查路径是否正确，然后重试。");
      return;
    }
    DWORD a = Attributes(path);
    // The default extension is for names without a dot. With "txt", saving "notes" takes
    // "notes.txt"; opening "notes" does so only when "notes" is missing and "notes.txt" exists.
    // Otherwise the bare name stays, for the message below.
    if (!spec->defaultExt.empty() && Leaf(path).find('.') == std::string::npos &&
        (!spec->open || a == INVALID_FILE_ATTRIBUTES)) {
      const std::string with = path + "." + spec->defaultExt;
      if (!spec->open || Attributes(with) != INVALID_FILE_ATTRIBUTES) {
        path = with;
        a = Attributes(path);
      }
    }
    // The bare path was tested above, so this is for the name with the extension added, which may
    // turn out to be a folder.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
      Show(path);
      return;
    }
    if (spec->open) {
      // Without OFN_FILEMUSTEXIST a missing file is accepted for opening, and the caller gets a
      // path that does not exist yet.
      if (a == INVALID_FILE_ATTRIBUTES && (spec->flags & OFN_FILEMUSTEXIST)) {
        Message(Leaf(path), "\n找不到文件。\n请检查文件名是否正确，然后重试。");
        return;
      }
    } else if (a != INVALID_FILE_ATTRIBUTES) {
      // A read-only file is refused before the question about replacing it, so the user is not
      // asked in vain.
      if (a & FILE_ATTRIBUTE_READONLY) {
        Message(path, " 属性为只读。\n请使用其他文件名。");
        return;
      }
      if ((spec->flags & OFN_OVERWRITEPROMPT) &&
          ::MessageBoxA(m_hWnd, (path + G(" 已存在。\n要替换它吗?")).c_str(), G("确认另存为").c_str(),
                        MB_YESNO | MB_ICONWARNING) != IDYES)
        return;
    }
    // Set before Finish, since RunFileWindow reads it once the loop has ended.
    chosen = path;
    Finish(true);
  }

  void ShowPatternOnly(const std::string& pattern) {
    // The pattern becomes a new entry of both the combo and spec->filters, so that the index
    // Patterns uses fits both. The list is then refreshed in place through the selected entry.
    filling = true;
    types.AddString(pattern.c_str());
    const_cast<FileWindowSpec*>(spec)->filters.push_back({pattern, pattern});
    types.SetCurSel(types.GetCount() - 1);
    filling = false;
    Show(current, false);
  }

  void NewFolder() {
    // The list of drives is no place for a folder.
    if (current.empty()) return;
    const std::string base = current + (current.back() == '\\' ? "" : "\\") + G("新建文件夹");
    std::string path = base;
    // A taken name gets a number starting at 2: "x", then "x (2)", "x (3)", up to "x (999)". If
    // that is taken too, creation fails and the message below is shown.
    for (int n = 2; Attributes(path) != INVALID_FILE_ATTRIBUTES && n < 1000; ++n)
      path = base + " (" + std::to_string(n) + ")";
    if (!CreateDirectoryA(path.c_str(), nullptr)) {
      Message(Leaf(path), "\n无法创建文件夹。");
      return;
    }
    Show(current, false);
  }

  BOOL OnNotify(WPARAM, LPARAM lParam, LRESULT* result) override {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    if (hdr->idFrom != kListId) return FALSE;
    *result = 0;
    if (hdr->code == LVN_KEYDOWN) {
      const WORD vk = reinterpret_cast<NMLVKEYDOWN*>(lParam)->wVKey;
      // Posted, not called, so the list is not rebuilt while it is still sending this
      // notification.
      if (vk == VK_BACK) PostMessage(WM_COMMAND, kUpId, 0);
      return TRUE;
    }
    if (hdr->code != NM_CLICK && hdr->code != NM_DBLCLK) return TRUE;
    auto* nm = reinterpret_cast<NMITEMACTIVATE*>(lParam);
    if (nm->iItem < 0 || static_cast<size_t>(nm->iItem) >= rows.size()) return TRUE;
    // A copy, because Show clears rows.
    const Row row = rows[static_cast<size_t>(nm->iItem)];
    if (hdr->code == NM_CLICK) {
      // One click on a file only fills in its name; one on a folder leaves the field alone.
      if (!row.folder) name.SetWindowText(Leaf(row.path).c_str());
    } else if (row.folder) {
      Show(row.path);
    } else {
      name.SetWindowText(Leaf(row.path).c_str());
      Accept();
    }
    return TRUE;
  }

  BOOL OnCommand(WPARAM wParam, LPARAM) override {
    const UINT id = LOWORD(wParam), code = HIWORD(wParam);
    switch (id) {
      case IDOK: Accept(); return TRUE;
      case IDCANCEL: return Finish(false);
      case kUpId:
        // "C:\" is three characters long, so from a root the way up leads to the drives.
        if (!current.empty()) Show(current.size() <= 3 ? "" : FolderOf(current));
        return TRUE;
      case kBackId:
        if (!history.empty()) {
          // Copied out before the pop, and shown with remember off, or going back would itself be
          // added to the history.
          const std::string back = history.back();
          history.pop_back();
          Show(back, false);
        }
        return TRUE;
      case kNewFolderId: NewFolder(); return TRUE;
      case kDesktopId: {
        char desktop[MAX_PATH] = {};
        if (SHGetSpecialFolderPathA(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE)) Show(desktop);
        return TRUE;
      }
      case kLookInComboId:
        if (code == CBN_SELCHANGE && !filling) {
          const int i = lookIn.GetCurSel();
          if (i >= 0 && static_cast<size_t>(i) < lookInPaths.size()) {
            const std::string to = lookInPaths[static_cast<size_t>(i)];
            // WM_APP is handled in WindowProc after this handler has returned, so setting
            // pendingLookIn on the next line is still in time.
            PostMessage(WM_APP, 0, 0);  // rebuilt outside the combo's own notification
            pendingLookIn = to;
          }
        }
        return TRUE;
      case kTypeComboId:
        if (code == CBN_SELCHANGE && !filling) Show(current, false);
        return TRUE;
      default: return FALSE;
    }
  }
  // The folder picked in the look-in combo, waiting for the posted WM_APP.
  std::string pendingLookIn;

  // Enter answers as OK does, Escape as Cancel.
  BOOL PreTranslateMessage(MSG* msg) override {
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
      if (msg->hwnd == list.m_hWnd) {
        const int sel = list.GetNextItem(-1, LVNI_SELECTED);
        if (sel >= 0 && static_cast<size_t>(sel) < rows.size()) {
          const Row row = rows[static_cast<size_t>(sel)];
          // Enter on a folder in the list opens it; on a file it fills in the name and goes on to
          // Accept below. With nothing selected, the text already in the name field counts.
          if (row.folder) {
            Show(row.path);
            return TRUE;
          }
          name.SetWindowText(Leaf(row.path).c_str());
        }
      }
      // Enter on the cancel button goes to the base class and does not accept the name.
      if (msg->hwnd != cancelButton.m_hWnd) {
        Accept();
        return TRUE;
      }
    }
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE) return Finish(false);
    return CWnd::PreTranslateMessage(msg);
  }

  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    // The event bridge sends WM_CLOSE when the widget is asked to close. The window is not
    // destroyed here: RunFileWindow still has to read the answer and does it afterwards.
    if (msg == WM_CLOSE) return Finish(false), 0;
    if (msg == WM_APP) {
      // Picking the folder already shown changes nothing and adds no history entry.
      if (pendingLookIn != current) Show(pendingLookIn);
      return 0;
    }
    return CWnd::WindowProc(msg, wParam, lParam);
  }

  BOOL Finish(bool result) {
    // done is set as well as the loop being quit, because the answer may come before the loop
    // exists; RunFileWindow then skips it. TRUE is returned so that handlers can pass it on as
    // handled.
    ok = result;
    done = true;
    if (loop) loop->quit();
    return TRUE;
  }
};

}  // namespace

// Splits a filter into pairs of description and patterns. With bars it reads
// "Text|*.txt|All|*.*||"; without, the same parts each end in a null and an empty string ends the
// list.
std::vector<std::pair<std::string, std::string>> ParseFileFilter(const char* filter, bool bars) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!filter) return out;
  std::vector<std::string> parts;
  if (bars) {
    std::string all = filter, part;
    for (char c : all) {
      if (c == '|') {
        parts.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    if (!part.empty()) parts.push_back(part);
  } else {
    for (const char* p = filter; *p; p += std::strlen(p) + 1) parts.emplace_back(p);
  }
  // A last part without a partner is dropped, as is a pair with an empty half; a null filter gives
  // no pairs.
  for (size_t i = 0; i + 1 < parts.size(); i += 2)
    if (!parts[i].empty() && !parts[i + 1].empty()) out.emplace_back(parts[i], parts[i + 1]);
  return out;
}

// Runs the dialog to its end and returns whether a path was accepted; *chosen is written only in
// that case.
bool RunFileWindow(const FileWindowSpec& given, std::string* chosen) {
  EnsureGuiApplication();
  // A working copy: the title, the fallback filter and typed patterns go in here and leave the
  // caller's spec alone.
  FileWindowSpec spec = given;
  if (spec.title.empty()) spec.title = G(spec.open ? "打开" : "另存为");
  FileWindow w;
  w.spec = &spec;
  CRect r(0, 0, kWidth, kHeight);
  if (spec.owner && ::IsWindow(spec.owner->m_hWnd)) {
    CRect o;
    spec.owner->GetWindowRect(&o);
    // Centred over the owner but not beyond the left or top edge: an owner from x = 100 to 900
    // gives 100 + (800 - 560) / 2 = 220.
    r.OffsetRect(std::max(0L, static_cast<long>(o.left + (o.Width() - kWidth) / 2)),
                 std::max(0L, static_cast<long>(o.top + (o.Height() - kHeight) / 2)));
  } else {
    r.OffsetRect(160, 100);
  }
  if (!w.CreateEx(0, spec.open ? "OpenFileName" : "SaveFileName", spec.title.c_str(),
                  WS_POPUP | WS_CAPTION | WS_SYSMENU, r, nullptr, 0))
    return false;
  w.lookInLabel.Create(G(spec.open ? "查找范围(&I):" : "保存在(&I):").c_str(), WS_VISIBLE, CRect(10, 14, 90, 32), &w,
                       kLookInLabelId);
  w.lookIn.Create(WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST, CRect(94, 10, 370, 34), &w, kLookInComboId);
  w.toolbar.CreateEx(0, "ToolbarWindow32", "", WS_CHILD | WS_VISIBLE, CRect(380, 10, kWidth - 10, 34), &w, kToolbarId);
  w.toolbar.Add("后退", kBackId);
  w.toolbar.Add("向上", kUpId);
  w.toolbar.Add("新建", kNewFolderId);
  w.toolbar.Add("桌面", kDesktopId);
  w.list.CreateEx(0, "SysListView32", "",
                  WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_LIST | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                  CRect(10, 42, kWidth - 10, kHeight - 84), &w, kListId);
  SHFILEINFOA info{};
  auto images =
      reinterpret_cast<HIMAGELIST>(SHGetFileInfoA("C:\\", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info,
                                                  SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES));
  // The icon numbers Show gets from SHGetFileInfoA are indexes into this list.
  if (images) w.list.SetImageList(ImageListFromHandle(images), LVSIL_SMALL);
  w.nameLabel.Create(G("文件名(&N):").c_str(), WS_VISIBLE, CRect(10, kHeight - 72, 90, kHeight - 54), &w, kNameLabelId);
  w.name.Create(WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, CRect(94, kHeight - 76, kWidth - 110, kHeight - 52), &w,
                kFileDialogPathEditId);
  w.okButton.Create(G(spec.open ? "打开(&O)" : "保存(&S)").c_str(), WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                    CRect(kWidth - 100, kHeight - 78, kWidth - 10, kHeight - 50), &w, IDOK);
  w.typeLabel.Create(G(spec.open ? "文件类型(&T):" : "保存类型(&T):").c_str(), WS_VISIBLE,
                     CRect(10, kHeight - 38, 90, kHeight - 20), &w, kTypeLabelId);
  w.types.Create(WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST, CRect(94, kHeight - 42, kWidth - 110, kHeight - 18), &w,
                 kTypeComboId);
  w.cancelButton.Create(G("取消").c_str(), WS_VISIBLE | WS_TABSTOP,
                        CRect(kWidth - 100, kHeight - 44, kWidth - 10, kHeight - 16), &w, IDCANCEL);
  // The types must be filled and selected before the first Show, which asks Patterns for the
  // current one.
  w.filling = true;
  if (spec.filters.empty()) spec.filters.emplace_back(G("所有文件 (*.*)"), "*.*");
  for (const auto& f : spec.filters) w.types.AddString(f.first.c_str());
  w.types.SetCurSel(0);
  w.filling = false;

  // The folder to start in: the initial file's, the initial folder, else
  // the user's documents; a folder that is not there shows the drives.
  std::string start = spec.initialDir, file = spec.initialFile;
  // The folder in the initial file's name is used when initialDir is empty. Either way the field
  // receives only the last part.
  if (const size_t slash = GbkToWide(file).find_last_of(u'\\'); slash != std::u16string::npos) {
    if (start.empty()) start = FolderOf(file);
    file = Leaf(file);
  }
  if (start.empty()) {
    char documents[MAX_PATH] = {};
    if (SHGetSpecialFolderPathA(nullptr, documents, CSIDL_PERSONAL, FALSE)) start = documents;
  }
  // Resolved against no current folder, so a relative start gives "" and the drives are shown.
  const std::u16string abs = start.empty() ? std::u16string() : Absolute(u"", GbkToWide(start));
  w.Show(!abs.empty() && IsFolder(WideToGbk(abs)) ? WideToGbk(abs) : "", false);
  w.name.SetWindowText(file.c_str());
  // Called when the children exist and the first folder is listed, but before the window is shown
  // or entered in OpenWindows.
  if (spec.created) spec.created(&w);
  w.Widget()->setWindowModality(Qt::ApplicationModal);
  w.ShowWindow(SW_SHOW);
  w.name.SetFocus();
  OpenWindows().push_back(&w);
  QEventLoop loop;
  w.loop = &loop;
  // Finish may already have run, for instance from the created callback; starting the loop then
  // would wait for an answer already given.
  if (!w.done) loop.exec();
  // The loop is a local object, so the pointer is cleared for any later Finish.
  w.loop = nullptr;
  std::erase(OpenWindows(), &w);
  // The window still exists here, but FileWindowChoose and FileWindowCancel no longer find it.
  if (spec.closing) spec.closing();
  const bool ok = w.ok;
  if (ok) *chosen = w.chosen;
  w.DestroyWindow();
  return ok;
}

// Answers the innermost open dialog as if the text had been typed and OK pressed. True means that
// a dialog was there, not that the name was accepted: Accept may enter a folder or refuse and
// leave it open.
bool FileWindowChoose(const char* typed) {
  if (OpenWindows().empty()) return false;
  FileWindow* w = OpenWindows().back();
  w->name.SetWindowText(typed ? typed : "");
  w->Accept();
  return true;
}

// Cancels the innermost dialog; false when none is open. RunFileWindow returns once its loop has
// wound down, so the window is still there when this returns.
bool FileWindowCancel() {
  if (OpenWindows().empty()) return false;
  OpenWindows().back()->Finish(false);
  return true;
}

}  // namespace vandu
