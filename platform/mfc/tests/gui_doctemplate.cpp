// Single-document templates: the new-document command makes the frame, view
// and document from their runtime classes once; opening a file reuses them,
// names the document and puts the file first among the recent files; an open
// that fails leaves the document as it was; a recent file chosen from the
// frame's menu opens through the template, and a failing one leaves the list.
#include <gtest/gtest.h>

#include <win32/codepage.h>
#include <win32/files.h>

#include "afxframe.h"
#include "test_ids.h"
#include "vandu/gui_test.h"
#include "vandu/testing/fresh_machine.h"

namespace {

vandu::test::FreshMachine machine("mfc-doctemplate");

class TDoc : public CDocument {
  DECLARE_DYNCREATE(TDoc)

 public:
  int news = 0, opens = 0;
  BOOL OnNewDocument() override {
    ++news;
    return CDocument::OnNewDocument();
  }
  BOOL OnOpenDocument(LPCSTR path) override {
    ++opens;
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
  }
};
IMPLEMENT_DYNCREATE(TDoc, CDocument)

class TView : public CListView {
  DECLARE_DYNCREATE(TView)

 public:
  int updates = 0;
  void OnInitialUpdate() override { ++updates; }
};
IMPLEMENT_DYNCREATE(TView, CListView)

class TFrame : public CFrameWnd {
  DECLARE_DYNCREATE(TFrame)
};
IMPLEMENT_DYNCREATE(TFrame, CFrameWnd)

// The caption as UTF-8.
std::string Caption(CWnd* w) {
  CString s;
  w->GetWindowText(s);
  return vandu::GbkToUtf8(s.Std());
}

TEST(DocTemplate, NewAndOpenedFilesShareOneFrameAndFollowTheRecentFiles) {
  vandu::EnsureGuiApplication();
  CreateDirectoryA("C:\\docs", nullptr);
  for (const char* name : {"C:\\docs\\one.txt", "C:\\docs\\two.txt"}) {
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  CWinApp app("DocApp");
  app.SetRegistryKey("Local AppWizard-Generated Applications");
  app.LoadStdProfileSettings(4);
  auto* tmpl = new CSingleDocTemplate(IDR_MAIN, RUNTIME_CLASS(TDoc), RUNTIME_CLASS(TFrame), RUNTIME_CLASS(TView));
  app.AddDocTemplate(tmpl);
  CString line;
  EXPECT_TRUE(tmpl->GetDocString(line, CDocTemplate::windowTitle));
  EXPECT_EQ(vandu::GbkToUtf8(line.Std()), "框架程序");
  EXPECT_FALSE(tmpl->GetDocString(line, CDocTemplate::docName));
  EXPECT_TRUE(tmpl->GetDocString(line, CDocTemplate::fileNewName));
  EXPECT_EQ(line.Std(), "Doc");

  // New: the frame is the main window, its view the document's, shown.
  app.OnFileNew();
  auto* frame = dynamic_cast<TFrame*>(app.m_pMainWnd);
  ASSERT_TRUE(frame);
  auto* doc = dynamic_cast<TDoc*>(tmpl->GetDocument());
  ASSERT_TRUE(doc);
  auto* view = dynamic_cast<TView*>(frame->GetActiveView());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->GetDocument(), doc);
  EXPECT_EQ(frame->GetActiveDocument(), doc);
  EXPECT_EQ(::GetParent(view->m_hWnd), frame->m_hWnd);
  EXPECT_EQ(::GetDlgCtrlID(view->m_hWnd), AFX_IDW_PANE_FIRST);
  EXPECT_TRUE(frame->IsWindowVisible());
  EXPECT_EQ(doc->news, 1);
  EXPECT_EQ(view->updates, 1);
  EXPECT_EQ(Caption(frame), "无标题 - 框架程序");
  EXPECT_TRUE(doc->GetPathName().IsEmpty());

  // Open: the same objects, named by the file, first among the recent files.
  EXPECT_EQ(app.OpenDocumentFile("C:\\docs\\one.txt"), doc);
  EXPECT_EQ(tmpl->GetFrame(), frame);
  EXPECT_EQ(frame->GetActiveView(), view);
  EXPECT_EQ(doc->GetPathName().Std(), "C:\\docs\\one.txt");
  EXPECT_EQ(doc->GetTitle().Std(), "one.txt");
  EXPECT_EQ(Caption(frame), "one.txt - 框架程序");
  EXPECT_EQ(view->updates, 2);
  ASSERT_FALSE(app.RecentFiles().empty());
  EXPECT_EQ(app.RecentFiles()[0].Std(), "C:\\docs\\one.txt");

  // A failed open keeps the document's file, title and modified flag.
  doc->SetModifiedFlag();
  EXPECT_EQ(app.OpenDocumentFile("C:\\docs\\gone.txt"), nullptr);
  EXPECT_EQ(doc->GetPathName().Std(), "C:\\docs\\one.txt");
  EXPECT_EQ(Caption(frame), "one.txt - 框架程序");
  EXPECT_TRUE(doc->IsModified());
  doc->SetModifiedFlag(FALSE);

  // The recent files from the frame's menu: the second entry opens through
  // the template; one whose file is gone leaves the list.
  EXPECT_EQ(app.OpenDocumentFile("C:\\docs\\two.txt"), doc);
  ASSERT_EQ(app.RecentFiles().size(), 2u);
  EXPECT_EQ(app.RecentFiles()[1].Std(), "C:\\docs\\one.txt");
  const int opens = doc->opens;
  frame->SendMessage(WM_COMMAND, ID_FILE_MRU_FILE1 + 1, 0);
  EXPECT_EQ(doc->opens, opens + 1);
  EXPECT_EQ(Caption(frame), "one.txt - 框架程序");
  EXPECT_EQ(app.RecentFiles()[0].Std(), "C:\\docs\\one.txt");
  ASSERT_TRUE(DeleteFileA("C:\\docs\\two.txt"));
  frame->SendMessage(WM_COMMAND, ID_FILE_MRU_FILE1 + 1, 0);
  ASSERT_EQ(app.RecentFiles().size(), 1u);
  EXPECT_EQ(app.RecentFiles()[0].Std(), "C:\\docs\\one.txt");
  EXPECT_EQ(Caption(frame), "one.txt - 框架程序");

  // The application frees the template with its frame, view and document.
  const HWND frameWnd = frame->m_hWnd, viewWnd = view->m_hWnd;
  app.CloseDocTemplates();
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  EXPECT_FALSE(::IsWindow(frameWnd));
  EXPECT_FALSE(::IsWindow(viewWnd));
}

// A frame whose view cannot be made is not kept: no main window, no document.
class FailingView : public CListView {
  DECLARE_DYNCREATE(FailingView)

 public:
  BOOL CreateView(CWnd*, UINT) override { return FALSE; }
};
IMPLEMENT_DYNCREATE(FailingView, CListView)

TEST(DocTemplate, AFrameWithoutItsViewIsNotKept) {
  vandu::EnsureGuiApplication();
  CWinApp app("DocApp2");
  auto* tmpl = new CSingleDocTemplate(IDR_MAIN, RUNTIME_CLASS(TDoc), RUNTIME_CLASS(TFrame), RUNTIME_CLASS(FailingView));
  app.AddDocTemplate(tmpl);
  app.OnFileNew();
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  EXPECT_EQ(tmpl->GetFrame(), nullptr);
  EXPECT_EQ(tmpl->GetDocument(), nullptr);
}

}  // namespace
