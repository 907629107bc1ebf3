// The shell's folder browser: a modal window over the class library with
// the drives or the folders of the folder shown, the selected path, a
// button that makes a new folder there, and OK/Cancel.
#include <afxwin.h>
#include <afxctl.h>

#include <shlobj.h>

#include <QEventLoop>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <win32/codepage.h>
#include <win32/files.h>

namespace {

// The window's size in pixels; RunBrowser places the controls by distances from these edges.
constexpr int kWidth = 440, kHeight = 400;

// "C:\" stays; "C:\a\" becomes "C:\a".
std::string Trimmed(std::string p) {
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  // A bare "C:" would mean the current folder of that drive, so it becomes the root "C:\".
  if (p.size() == 2 && p[1] == ':') p += '\\';
  return p;
}

bool IsFolder(const std::string& p) {
  const DWORD a = GetFileAttributesA(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// "C:\a\b" gives "C:\a", "C:\a" gives "C:\", and "C:\" gives the empty string that Show takes as
// the list of drives.
std::string Parent(const std::string& folder) {
  const std::string p = Trimmed(folder);
  if (p.size() <= 3) return "";  // above a drive root: the drives
  const size_t slash = p.find_last_of('\\');
  return slash == std::string::npos ? "" : Trimmed(p.substr(0, slash + 1));
}

// `folder` must not be empty, since back() needs a character. Show joins only when a folder is
// shown, NewFolder returns early among the drives, and label edits are refused there.
std::string Join(const std::string& folder, const std::string& name) {
  return folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// The folder list: the wheel scrolls the browser's rows through it.
class FolderList : public CListCtrl {
 public:
  std::function<void(int)> scroll;
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_MOUSEWHEEL && scroll) {
      // The wheel's turn is a signed value in the high word, so the cast is needed: 0xFF88 is -120
      // and scrolls 3 rows down, while a positive turn scrolls 3 up.
      scroll(static_cast<short>(HIWORD(wParam)) > 0 ? -3 : 3);
      return 0;
    }
    return CListCtrl::WindowProc(msg, wParam, lParam);
  }
};

// The list control holds only the rows that fit: its item i stands for rows[top + i], and each
// notification has to add `top` before it uses an index. `chosen` counts only when `ok` is set.
class BrowseWindow : public CWnd {
 public:
  std::string title, current, chosen;  // GBK; current "" shows the drives
  BFFCALLBACK callback = nullptr;
  LPARAM data = 0;
  bool done = false, ok = false;
  // Set only while RunBrowser's loop may run; Finish can be called before that, and then `done`
  // alone carries the news.
  QEventLoop* loop = nullptr;
  CStatic note;
  FolderList list;
  CEdit edit;
  CButton okButton, cancelButton, newButton;
  std::vector<std::string> rows;  // the path each row stands for
  size_t top = 0;                 // the first row shown

  void Show(const std::string& folder) {
    current = folder.empty() ? "" : Trimmed(folder);
    rows.clear();
    list.DeleteAllItems();
    if (current.empty()) {
      const DWORD drives = GetLogicalDrives();
      for (int d = 0; d < 26; ++d) {
        // Bit 0 is drive A, so a mask of 0xC lists "C:\" and "D:\". Drive types not named below,
        // such as CD drives, are left out.
        if (!(drives & (1u << d))) continue;
        const std::string root = std::string(1, static_cast<char>('A' + d)) + ":\\";
        const UINT type = GetDriveTypeA(root.c_str());
        if (type == DRIVE_REMOVABLE || type == DRIVE_FIXED || type == DRIVE_REMOTE || type == DRIVE_RAMDISK)
          rows.push_back(root);
      }
    } else {
      // Row 0 of a folder is its parent, which Fill labels "..". At a drive root it is the empty
      // path, so opening it leads back to the drives.
      rows.push_back(Parent(current));
      std::vector<std::string> names;
      WIN32_FIND_DATAA d;
      HANDLE h = FindFirstFileA(Join(current, "*").c_str(), &d);
      // A folder that cannot be read leaves just the parent row, so the user can still go back up.
      if (h != INVALID_HANDLE_VALUE) {
        do {
          const std::string n = d.cFileName;
          if (n == "." || n == ".." || !(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
              (d.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN))
            continue;
          names.push_back(n);
        } while (FindNextFileA(h, &d));
        FindClose(h);
      }
      // The search promises no order, so the names are sorted here, without regard to case.
      std::sort(names.begin(), names.end(),
                [](const std::string& a, const std::string& b) { return lstrcmpiA(a.c_str(), b.c_str()) < 0; });
      for (const std::string& n : names) rows.push_back(Join(current, n));
    }
    top = 0;
    Fill();
    Select(current);
    if (newButton.m_hWnd) newButton.EnableWindow(!current.empty());
  }

  // Makes "新建文件夹" (or "新建文件夹 (2)", ...) in the folder shown, selects
  // it and edits its name in the list.
  void NewFolder() {
    if (current.empty()) return;
    const std::string base = vandu::Utf8ToGbk("新建文件夹");
    std::string made;
    // Creating the folder is itself the test for a free name, so nothing can take the name between
    // a check and the creation. Only "already exists" tries the next number, up to 999; another
    // error ends the search.
    for (int n = 1; n < 1000 && made.empty(); ++n) {
      const std::string path = Join(current, n == 1 ? base : base + " (" + std::to_string(n) + ")");
      if (CreateDirectoryA(path.c_str(), nullptr))
        made = path;
      else if (GetLastError() != ERROR_ALREADY_EXISTS)
        break;
    }
    if (made.empty()) {
      Tell("无法新建文件夹“" + vandu::GbkToUtf8(current) + "”中的文件夹。");
      return;
    }
    Show(current);
    // Show has sorted the new folder in among the others, so its row has to be looked up.
    const auto at = std::find(rows.begin(), rows.end(), made);
    if (at == rows.end()) return;
    const size_t row = static_cast<size_t>(at - rows.begin());
    const size_t fit = static_cast<size_t>(std::max(1, list.GetCountPerPage()));
    if (row < top || row >= top + fit) {
      // Scrolls so that the new row comes last in view: with row 30 and 12 rows fitting, top
      // becomes 19 and the folder is list item 11.
      top = row + 1 >= fit ? row + 1 - fit : 0;
      Fill();
    }
    Select(made);
    list.SetItemState(static_cast<int>(row - top), LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    list.SetFocus();
    // The end of this edit comes back as LVN_ENDLABELEDIT and leads to Rename.
    list.EditLabel(static_cast<int>(row - top));
  }

  // A new name typed for the folder of a row.
  void Rename(size_t row, const std::string& name) {
    if (row >= rows.size() || name.empty()) return;
    const std::string from = rows[row], to = Join(current, name);
    if (from == to) return;
    // The characters are tested before the move, because a backslash in the name would move the
    // folder elsewhere instead of renaming it.
    if (name.find_first_of("\\/:*?\"<>|") != std::string::npos || !MoveFileA(from.c_str(), to.c_str())) {
      Tell("无法将文件夹重命名为“" + vandu::GbkToUtf8(name) + "”。");
      return;
    }
    Show(current);
    // Show has put the parent folder into the edit field; this puts the renamed one there, so OK
    // takes it.
    Select(to);
  }

  void Tell(const std::string& utf8) {
    ::MessageBoxA(m_hWnd, vandu::Utf8ToGbk(utf8).c_str(), vandu::Utf8ToGbk("浏览文件夹").c_str(),
                  MB_OK | MB_ICONWARNING);
  }

  // The rows that fit, from `top` on.
  void Fill() {
    list.DeleteAllItems();
    const size_t fit = static_cast<size_t>(list.GetCountPerPage());
    for (size_t i = top; i < rows.size() && i < top + fit; ++i) {
      std::string label = rows[i];
      // `i` counts in rows, not in the list, so ".." disappears once the list is scrolled. Drives
      // keep their whole path as label; "C:\a\b" shows as "b".
      if (!current.empty()) label = i == 0 ? ".." : label.substr(label.find_last_of('\\') + 1);
      list.InsertItem(static_cast<int>(i - top), label.c_str());
    }
  }

  void Scroll(int by) {
    const size_t fit = static_cast<size_t>(list.GetCountPerPage());
    const long last = rows.size() > fit ? static_cast<long>(rows.size() - fit) : 0;
    // The sum is signed because it can fall below zero: top 1 scrolled by -3 gives -2 and stops at
    // 0. With 30 rows and 12 fitting, top goes no further than 18.
    const long next = std::clamp(static_cast<long>(top) + by, 0L, last);
    if (static_cast<size_t>(next) == top) return;
    top = static_cast<size_t>(next);
    Fill();
  }

  void Select(const std::string& path) {
    edit.SetWindowText(path.c_str());
    // The callback may send BFFM_SETSELECTION from in here, which runs Show and refills `rows`, so
    // `path` must not refer to an element of it.
    if (callback) callback(m_hWnd, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(path.c_str()), data);
  }

  BOOL OnNotify(WPARAM, LPARAM lParam, LRESULT* result) override {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    if (hdr->idFrom != static_cast<UINT_PTR>(kBrowseFolderListId)) return FALSE;
    *result = 0;
    if (hdr->code == LVN_ENDLABELEDIT) {
      auto* info = reinterpret_cast<NMLVDISPINFO*>(lParam);
      // A cancelled edit comes with a null text and renames nothing.
      if (info->item.pszText && info->item.iItem >= 0)
        Rename(top + static_cast<size_t>(info->item.iItem), Trimmed(info->item.pszText));
      return TRUE;  // the list is filled again from the folder
    }
    // Only a new folder's name is edited (no click starts an edit), never "..".
    if (hdr->code == LVN_BEGINLABELEDIT) {
      auto* info = reinterpret_cast<NMLVDISPINFO*>(lParam);
      *result = current.empty() || (top == 0 && info->item.iItem == 0);
      return TRUE;
    }
    // Only clicks carry the item record.
    if (hdr->code != NM_CLICK && hdr->code != NM_DBLCLK) return TRUE;
    auto* nm = reinterpret_cast<NMITEMACTIVATE*>(lParam);
    const size_t at = top + static_cast<size_t>(nm->iItem);
    // A click beside the rows has item -1, and top + -1 wraps to top - 1, which can be a valid
    // row; so the sign is tested as well as the range.
    if (nm->iItem < 0 || at >= rows.size()) return TRUE;
    // A copy, since Select's callback can empty `rows` while the path is still in use.
    const std::string row = rows[at];
    if (nm->hdr.code == NM_CLICK)
      Select(row);
    else if (nm->hdr.code == NM_DBLCLK)
      Show(row);
    return TRUE;
  }

  BOOL OnCommand(WPARAM wParam, LPARAM) override {
    const UINT id = LOWORD(wParam);
    if (id == IDCANCEL) return Finish(false);
    if (id == static_cast<UINT>(kBrowseNewFolderId)) {
      NewFolder();
      return TRUE;
    }
    if (id != IDOK) return FALSE;
    CString typed;
    edit.GetWindowText(typed);
    // OK takes the path in the edit field, not the list's selection, so a typed path works too. A
    // path that is not an existing folder gets a message and the window stays open.
    const std::string p = Trimmed(typed.Std());
    if (typed.IsEmpty()) {
      MessageBeep(0);
      return TRUE;
    }
    if (!IsFolder(p)) {
      const bool file = GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES;
      Tell((file ? "“" + vandu::GbkToUtf8(p) + "”不是文件夹。" : "文件夹“" + vandu::GbkToUtf8(p) + "”不存在。") +
           "请选择一个已有的文件夹，或用“新建文件夹”新建一个。");
      return TRUE;
    }
    chosen = p;
    return Finish(true);
  }

  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    // Closing counts as Cancel. The message does not reach the base class, so the window lives
    // until RunBrowser has read the result and destroys it.
    if (msg == WM_CLOSE) return Finish(false), 0;
    if ((msg == BFFM_SETSELECTIONA || msg == BFFM_SETSELECTIONW) && lParam) {
      const std::string path = msg == BFFM_SETSELECTIONA ? std::string(reinterpret_cast<LPCSTR>(lParam))
                                                         : vandu::WideToGbk(reinterpret_cast<LPCWSTR>(lParam));
      // A path that is no folder only goes into the edit field; the list keeps what it shows.
      if (IsFolder(Trimmed(path)))
        Show(path);
      else
        edit.SetWindowText(path.c_str());
      return TRUE;
    }
    return CWnd::WindowProc(msg, wParam, lParam);
  }

  BOOL Finish(bool result) {
    ok = result;
    done = true;
    if (loop) loop->quit();
    return TRUE;
  }
};

// The chosen folder (GBK), or false when the user cancels.
bool RunBrowser(HWND owner, const std::string& note, const std::string& start, BFFCALLBACK callback, LPARAM data,
                std::string* chosen) {
  vandu::EnsureGuiApplication();
  BrowseWindow w;
  w.callback = callback;
  w.data = data;
  CRect r(0, 0, kWidth, kHeight);
  if (CWnd* o = owner ? CWnd::FromHandle(owner) : nullptr) {
    CRect at;
    o->GetWindowRect(&at);
    r.OffsetRect(at.left + 20, at.top + 20);
  } else {
    r.OffsetRect(200, 120);
  }
  if (!w.CreateEx(0, "BrowseForFolder", vandu::Utf8ToGbk("浏览文件夹").c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU, r,
                  nullptr, 0))
    return false;
  w.note.Create(note.c_str(), WS_VISIBLE, CRect(10, 8, kWidth - 10, 28), &w, 0xFFFF);
  w.list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_LIST | LVS_SINGLESEL,
                  CRect(10, 32, kWidth - 10, kHeight - 84), &w, kBrowseFolderListId);
  w.list.scroll = [&w](int by) { w.Scroll(by); };
  w.edit.Create(WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, CRect(10, kHeight - 76, kWidth - 10, kHeight - 52), &w,
                kBrowsePathEditId);
  w.okButton.Create(vandu::Utf8ToGbk("确定").c_str(), WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                    CRect(kWidth - 200, kHeight - 42, kWidth - 110, kHeight - 14), &w, IDOK);
  w.cancelButton.Create(vandu::Utf8ToGbk("取消").c_str(), WS_VISIBLE | WS_TABSTOP,
                        CRect(kWidth - 100, kHeight - 42, kWidth - 10, kHeight - 14), &w, IDCANCEL);
  w.newButton.Create(vandu::Utf8ToGbk("新建文件夹(&M)").c_str(), WS_VISIBLE | WS_TABSTOP,
                     CRect(10, kHeight - 42, 120, kHeight - 14), &w, kBrowseNewFolderId);
  // Show writes to the list, the edit field and the button, so it comes after all of them are
  // created. A start path that is no folder opens the drives, and the next line keeps its text in
  // the field.
  w.Show(IsFolder(Trimmed(start)) ? start : "");
  if (!start.empty() && !IsFolder(Trimmed(start))) w.edit.SetWindowText(start.c_str());
  // Sent after the start folder is shown, so a selection made by the callback replaces it.
  if (callback) callback(w.m_hWnd, BFFM_INITIALIZED, 0, data);
  // Qt applies a change of modality when the window is shown, so this must come before ShowWindow.
  w.Widget()->setWindowModality(Qt::ApplicationModal);
  w.ShowWindow(SW_SHOW);
  w.list.SetFocus();
  QEventLoop loop;
  w.loop = &loop;
  // The callback may already have finished the window, when there was no loop to quit; entering
  // the loop then would wait for an end that has passed.
  if (!w.done) loop.exec();
  // `loop` is a local, so the pointer is dropped before DestroyWindow can send further messages.
  w.loop = nullptr;
  const bool ok = w.ok;
  if (ok) *chosen = w.chosen;
  w.DestroyWindow();
  return ok;
}

std::string LeafOf(const std::string& path) {
  const size_t slash = path.find_last_of('\\');
  // "C:\a\b" gives "b"; a root such as "C:\" ends in its backslash and is returned whole rather
  // than as an empty name.
  return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

}  // namespace

// The returned item list is really the chosen path as zero-ended GBK text in CoTaskMemAlloc
// memory, which the caller frees. Only SHGetPathFromIDListA and W below know this form; code that
// walks real item lists cannot read it. Cancelling gives null.
LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA bi) {
  std::string chosen;
  if (!RunBrowser(bi ? bi->hwndOwner : nullptr, bi && bi->lpszTitle ? bi->lpszTitle : "",
                  bi && bi->initialFolder ? bi->initialFolder : "", bi ? bi->lpfn : nullptr, bi ? bi->lParam : 0,
                  &chosen))
    return nullptr;
  if (bi && bi->pszDisplayName) lstrcpynA(bi->pszDisplayName, LeafOf(chosen).c_str(), MAX_PATH);
  auto* copy = static_cast<char*>(CoTaskMemAlloc(chosen.size() + 1));
  std::memcpy(copy, chosen.c_str(), chosen.size() + 1);
  return reinterpret_cast<LPITEMIDLIST>(copy);
}

LPITEMIDLIST SHBrowseForFolderW(LPBROWSEINFOW bi) {
  // One form of item list for both: the ANSI path.
  std::string chosen;
  if (!RunBrowser(bi ? bi->hwndOwner : nullptr, bi && bi->lpszTitle ? vandu::WideToGbk(bi->lpszTitle) : "",
                  bi && bi->initialFolder ? vandu::WideToGbk(bi->initialFolder) : "", bi ? bi->lpfn : nullptr,
                  bi ? bi->lParam : 0, &chosen))
    return nullptr;
  if (bi && bi->pszDisplayName) {
    const std::u16string leaf = vandu::GbkToWide(LeafOf(chosen));
    lstrcpynW(bi->pszDisplayName, leaf.c_str(), MAX_PATH);
  }
  auto* copy = static_cast<char*>(CoTaskMemAlloc(chosen.size() + 1));
  std::memcpy(copy, chosen.c_str(), chosen.size() + 1);
  return reinterpret_cast<LPITEMIDLIST>(copy);
}

BOOL SHGetPathFromIDListA(LPCITEMIDLIST pidl, LPSTR path) {
  if (!pidl || !path) return FALSE;
  const char* p = reinterpret_cast<const char*>(pidl);
  const size_t n = std::strlen(p);
  // MAX_PATH includes the closing zero, so 259 characters are the most that fit. The caller's
  // buffer must have that size, and it is left untouched on failure.
  if (n >= MAX_PATH) return FALSE;
  std::memcpy(path, p, n + 1);
  return TRUE;
}

BOOL SHGetPathFromIDListW(LPCITEMIDLIST pidl, LPWSTR path) {
  if (!pidl || !path) return FALSE;
  const std::u16string wide = vandu::GbkToWide(reinterpret_cast<const char*>(pidl));
  // The length is tested after the conversion, in UTF-16 units, because the GBK byte count differs
  // from it.
  if (wide.size() >= MAX_PATH) return FALSE;
  std::memcpy(path, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  return TRUE;
}
