// Dialogs from templates in dialog units, data exchange, message boxes.
#pragma once
#include <string>
#include <vector>

namespace vandu {

// A dialog template read from its binary form (classic or extended layout).
struct DialogItemTemplate {
  DWORD style = 0;
  DWORD exStyle = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  DWORD id = 0;
  WORD classOrdinal = 0;  // 0x80 button, 0x81 edit, 0x82 static, 0x83 list box, 0x85 combo box
  std::string className;  // when not an ordinal
  std::string text;       // UTF-8
  int textOrdinal = -1;
};
struct DialogTemplate {
  bool extended = false;
  DWORD style = 0;
  DWORD exStyle = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  std::string menu, className, caption;  // UTF-8
  WORD pointSize = 0;
  WORD weight = 0;
  BYTE italic = 0;
  BYTE charset = 0;
  std::string face;  // UTF-8
  std::vector<DialogItemTemplate> items;
};
// Parses a template; false when it is truncated or malformed.
bool ParseDialogTemplate(const BYTE* data, size_t size, DialogTemplate* out);
// Finds and parses a template of the module's resources.
bool LoadDialogTemplate(HINSTANCE module, UINT id, DialogTemplate* out);

}  // namespace vandu

class CDataExchange {
 public:
  CDataExchange(CWnd* dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
  CWnd* m_pDlgWnd;
  BOOL m_bSaveAndValidate;
  bool failed = false;
  HWND PrepareCtrl(int id);
  void Fail() { failed = true; }
};

void DDX_Text(CDataExchange* dx, int id, CString& value);
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, UINT& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
void DDX_Radio(CDataExchange* dx, int id, int& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
void DDV_MaxChars(CDataExchange* dx, const CString& value, int max);
void DDV_MinMaxInt(CDataExchange* dx, int value, int min, int max);

class CDialog : public CWnd {
 public:
  CDialog() = default;
  explicit CDialog(UINT templateId, CWnd* parent = nullptr);
  ~CDialog() override;

  virtual INT_PTR DoModal();
  // Modeless: creates the window from the template (shown when it has WS_VISIBLE).
  virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);
  void EndDialog(int result);
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  virtual void DoDataExchange(CDataExchange*) {}
  BOOL UpdateData(BOOL save = TRUE);
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
  // Pixels of a rectangle given in dialog units of this dialog's font.
  void MapDialogRect(LPRECT rect) const;
  UINT TemplateId() const { return templateId_; }
  const vandu::DialogTemplate& Template() const { return template_; }
  bool IsModal() const { return modal_; }
  // The open dialogs, newest last (tests find dialogs by template id here).
  // A dialog is open once its WM_INITDIALOG has been answered: one whose
  // initialisation still runs (and waits in a loop of its own) is not.
  static std::vector<CDialog*> OpenDialogs();
  static CDialog* FindOpen(UINT templateId);

  UINT m_nIDHelp = 0;
  UINT m_lpszTemplateName = 0;
  CWnd* m_pParentWnd = nullptr;

 protected:
  bool BuildFromTemplate(CWnd* parent);
  // Centres the dialog after WM_INITDIALOG when it stayed hidden at (x, y).
  void CenterAfterInit(int x, int y, bool ownerDisabled);
  // Set by dialogs that make their template in code (template_ filled
  // before the window is built) instead of loading a resource.
  bool inMemory_ = false;
  UINT templateId_ = 0;
  vandu::DialogTemplate template_;
  bool modal_ = false;
  bool ended_ = false;
  bool initialised_ = false;
  int result_ = 0;
  int baseX_ = 4, baseY_ = 8;
  void* loop_ = nullptr;
};

// Dialog base units of a font: average width of the 52 letters, rounded,
// and the text height.
CSize GetFontBaseUnits(const CFont* font);

// A fixed QFont for a Windows face name, point size and weight (faces that
// are not installed map to the installed CJK font).
namespace vandu {
bool FontFamilyExists(const std::string& face);
}

namespace vandu {
// When set, message boxes ask this function (text and caption in UTF-8)
// instead of showing a window; tests answer message boxes with it.
std::function<int(HWND, const std::string&, const std::string&, UINT)>& MessageBoxHook();
// The text of a message box's button by the id it answers (UTF-8), as a
// simplified-Chinese system shows it.
const char* MessageBoxButtonText(int id);
}  // namespace vandu

// Ends a dialog or a message box given by its window; the box answers
// `result`.
BOOL EndDialog(HWND hwnd, INT_PTR result);
