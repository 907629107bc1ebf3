// The archive viewer's small dialogs, shared with the self-extractor: the
// password dialogs with their on-screen keyboards, the progress dialog that
// waits for a worker thread, the new-archive, new-folder and keep-or-remove
// dialogs, and the folder browser.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ScreenKeyboard.h"
#include "afxwin.h"

// The block a command shares with its worker thread and the progress dialog:
// the worker writes the counters and the status, the dialog only the cancel flag.
struct OperationBlock {
  uint64_t total = 1;
  uint64_t current = 0;
  volatile LONG cancel = 0;
  std::string path;     // destination or source of the running operation
  UINT statusIcon = 0;  // the icon (MB_ICON...) of the box that shows the status at the end

  void Reset(const CString& status);
  void SetStatus(const CString& status);
  void SetStatus(UINT stringId);
  CString Status() const;
  bool Cancelled() const { return __atomic_load_n(&cancel, __ATOMIC_RELAXED) != 0; }
  void Finish() { __atomic_store_n(&current, __atomic_load_n(&total, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE); }

 private:
  mutable std::mutex m_;
  CString status_;
};

class CProgressDlg : public CDialog {
 public:
  struct Ids {
    UINT templateId = 139;
    int bar = 1007, status = 1009;
    int cancelButton = IDCANCEL;  // the stub's only button is id 1
  };
  CProgressDlg(OperationBlock* op, CWnd* parent = nullptr) : CProgressDlg(op, parent, Ids{}) {}
  CProgressDlg(OperationBlock* op, CWnd* parent, Ids ids);
  bool showCancel = true;
  bool Done() const { return done_; }
  static constexpr UINT kTimer = 66;

  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

 protected:
  afx_msg void OnTimer(UINT_PTR id);
  DECLARE_MESSAGE_MAP()

 private:
  void Tick();
  OperationBlock* op_;
  Ids ids_;
  bool done_ = false;
};

// Runs `work` on a worker thread while the progress dialog waits for it;
// in the message-box form the status text is shown at the end (caption:
// string captionId, the block's status icon). False when the thread cannot be started.
bool RunWithProgress(OperationBlock& op, std::function<void()> work, bool messageBoxForm, CWnd* owner, UINT captionId,
                     bool showCancel = true, CProgressDlg::Ids ids = {});

class CPasswordDlg : public CDialog {
 public:
  struct Ids {
    UINT templateId = 132;
    int prompt = 1011;
    UINT keyboardTemplate = 172, keyboardBitmap = 174;
  };
  static constexpr int kEdit = 1000, kKeyboardButton = 1012;
  explicit CPasswordDlg(UINT promptId, CWnd* parent = nullptr) : CPasswordDlg(promptId, parent, Ids{}) {}
  CPasswordDlg(UINT promptId, CWnd* parent, Ids ids);
  ~CPasswordDlg() override;
  CString m_password;

  BOOL OnInitDialog() override;
  void OnOK() override;
  CScreenKeyboard& Keyboard() { return kb_; }

 protected:
  afx_msg void OnKeyboard();
  afx_msg void OnMove(int x, int y);
  DECLARE_MESSAGE_MAP()

 private:
  UINT promptId_;
  Ids ids_;
  CMaskedPasswordEdit edit_;
  CScreenKeyboard kb_;
};

// A masked edit that tells its dialog when it gets the focus.
class CFocusMaskedEdit : public CMaskedPasswordEdit {
 protected:
  afx_msg void OnSetFocus(CWnd* old);
  DECLARE_MESSAGE_MAP()
};

class CPasswordTwiceDlg : public CDialog {
 public:
  static constexpr UINT kTemplate = 171;
  static constexpr int kEdit1 = 1015, kEdit2 = 1001, kButton1 = 1013, kButton2 = 1014, kPrompt = 1011;
  explicit CPasswordTwiceDlg(UINT promptId, CWnd* parent = nullptr);
  ~CPasswordTwiceDlg() override;
  CString m_password;

  BOOL OnInitDialog() override;
  void OnOK() override;
  CScreenKeyboard& Keyboard(int i) { return kb_[i]; }

 protected:
  afx_msg void OnKeyboard1() { Toggle(0); }
  afx_msg void OnKeyboard2() { Toggle(1); }
  afx_msg void OnFocus1() { Swap(0); }
  afx_msg void OnFocus2() { Swap(1); }
  afx_msg void OnMove(int x, int y);
  DECLARE_MESSAGE_MAP()

 private:
  void Toggle(int i);
  void Swap(int i);
  UINT promptId_;
  CFocusMaskedEdit edit_[2];
  CScreenKeyboard kb_[2];
};

// Places a keyboard under its dialog: as wide as it, 0.4 times that high.
void PlaceKeyboardUnder(CWnd* dialog, CScreenKeyboard& kb);

// The file-name edit: typed or pasted characters of the forbidden set are refused.
class CFileNameEdit : public CEdit {
 public:
  static bool Forbidden(char c);
  void SetTextFromProgram(const CString& s);

 protected:
  BOOL PreTranslateMessage(MSG* msg) override;
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
  afx_msg void OnChar(UINT ch, UINT rep, UINT flags);
  afx_msg void OnChange();
  DECLARE_MESSAGE_MAP()

 private:
  static bool Allowed(const CString& text);
  CString last_;
  bool updating_ = false, trail_ = false;
};

class CNewArchiveDlg : public CDialog {
 public:
  static constexpr UINT kTemplate = 133;
  explicit CNewArchiveDlg(CWnd* parent = nullptr);
  CString m_folder, m_fileName;
  int m_compression = 0, m_encryption = 0;

  BOOL OnInitDialog() override;
  void OnOK() override;

 protected:
  afx_msg void OnBrowse();
  DECLARE_MESSAGE_MAP()

 private:
  void Read();
  CFileNameEdit name_;
};

class CNewFolderDlg : public CDialog {
 public:
  static constexpr UINT kTemplate = 138;
  explicit CNewFolderDlg(CWnd* parent = nullptr) : CDialog(kTemplate, parent) {}
  CString m_name;
  void OnOK() override;
};

class CKeepOrRemoveDlg : public CDialog {
 public:
  static constexpr UINT kTemplate = 176;
  explicit CKeepOrRemoveDlg(CWnd* parent = nullptr) : CDialog(kTemplate, parent) {}
  int m_choice = 0;  // 0 keep, 1 delete, 2 shred
  BOOL OnInitDialog() override;
  void OnOK() override;
};

// Settings of the viewer (section "MrvArchiveWin").
CString ViewerSetting(const char* name);
void SetViewerSetting(const char* name, const CString& value);

// The folder browser; the buffer holds the start folder and receives the choice.
bool ChooseFolder(CWnd* owner, std::string* path);
// Shows the keep-or-remove dialog for the packed sources and carries out the choice.
void KeepOrRemoveSources(const std::vector<std::string>& paths, CWnd* owner);
// A string-table text.
CString Text(UINT id);
// The viewer's program folder (with its trailing "\").
std::string ProgramFolder();
