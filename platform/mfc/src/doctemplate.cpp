// Documents and document templates: a template makes a program's document,
// frame and view from their runtime classes; the application opens new and
// existing files through its first template.
#include <algorithm>

#include "afxframe.h"

namespace {

// Line `index` of a document string ("" past its end).
CString DocLine(const CString& all, int index) {
  int start = 0;
  for (int i = 0; i < index; ++i) {
    const int nl = all.Find('\n', start);
    if (nl < 0) return CString();
    start = nl + 1;
  }
  const int end = all.Find('\n', start);
  return end < 0 ? all.Mid(start) : all.Mid(start, end - start);
}

}  // namespace

// ---- document ----

void CDocument::SetPathName(LPCSTR path, BOOL addToMRU) {
  path_ = path ? path : "";
  const std::string p = path_.Std();
  const size_t slash = p.find_last_of("\\/");
  SetTitle(slash == std::string::npos ? p.c_str() : p.c_str() + slash + 1);
  if (addToMRU && !path_.IsEmpty())
    if (CWinApp* app = AfxGetApp()) app->AddToRecentFileList(path_);
}

BOOL CDocument::OnNewDocument() {
  DeleteContents();
  path_.Empty();
  SetModifiedFlag(FALSE);
  return TRUE;
}

void CDocument::AddView(CView* view) {
  if (!view || std::find(views_.begin(), views_.end(), view) != views_.end()) return;
  views_.push_back(view);
  view->SetDocument(this);
  if (!frame) {
    CWnd* w = view->ViewWindow();
    frame = w ? w->GetParent() : nullptr;
  }
}

// ---- templates ----

CDocTemplate::CDocTemplate(UINT id, const CRuntimeClass* docClass, const CRuntimeClass* frameClass,
                           const CRuntimeClass* viewClass)
    : m_nIDResource(id), docClass_(docClass), frameClass_(frameClass), viewClass_(viewClass) {
  docString_.LoadString(id);
}

BOOL CDocTemplate::GetDocString(CString& text, DocStringIndex index) const {
  text = DocLine(docString_, index);
  return !text.IsEmpty();
}

CDocument* CDocTemplate::CreateNewDocument() {
  if (!docClass_) return nullptr;
  std::unique_ptr<CObject> made(docClass_->CreateObject());
  auto* doc = dynamic_cast<CDocument*>(made.get());
  if (!doc) return nullptr;
  made.release();
  doc->template_ = this;
  return doc;
}

CFrameWnd* CDocTemplate::CreateNewFrame(CDocument* doc) {
  if (!frameClass_) return nullptr;
  std::unique_ptr<CObject> made(frameClass_->CreateObject());
  auto* frame = dynamic_cast<CFrameWnd*>(made.get());
  if (!frame) return nullptr;
  CCreateContext context;
  context.m_pNewViewClass = viewClass_;
  context.m_pCurrentDoc = doc;
  if (!frame->LoadFrame(m_nIDResource, &context)) return nullptr;  // `made` frees it
  if (doc) doc->frame = frame;
  made.release();
  return frame;
}

void CDocTemplate::InitialUpdateFrame(CFrameWnd* frame, CDocument* doc, BOOL makeVisible) {
  if (frame) frame->InitialUpdateFrame(doc, makeVisible);
}

void CDocTemplate::SetDefaultTitle(CDocument* doc) {
  CString title;
  if (!GetDocString(title, docName) && !title.LoadString(AFX_IDS_UNTITLED))
    title = "\xCE\xDE\xB1\xEA\xCC\xE2";  // 无标题, in the ANSI code page
  doc->SetTitle(title);
}

CSingleDocTemplate::~CSingleDocTemplate() {
  CWinApp* app = AfxGetApp();
  if (app && frame_ && app->m_pMainWnd == frame_.get()) app->m_pMainWnd = nullptr;
  frame_.reset();
  doc_.reset();
}

// As the class library does it: the one document is asked to let its file
// go, made once with its frame, then emptied or opened; an open that fails
// leaves a document that was already there as it was, and takes a frame
// made for it away again.
CDocument* CSingleDocTemplate::OpenDocumentFile(LPCSTR path, BOOL makeVisible) {
  bool madeDoc = false;
  if (doc_) {
    if (!doc_->SaveModified()) return nullptr;
  } else {
    doc_.reset(CreateNewDocument());
    if (!doc_) return nullptr;
    madeDoc = true;
  }
  bool madeFrame = false;
  if (!frame_) {
    frame_.reset(CreateNewFrame(doc_.get()));
    if (!frame_) {
      if (madeDoc) doc_.reset();
      return nullptr;
    }
    madeFrame = true;
  }
  CWinApp* app = AfxGetApp();
  if (madeFrame && app && !app->m_pMainWnd) app->m_pMainWnd = frame_.get();
  if (!path) {
    SetDefaultTitle(doc_.get());
    if (!doc_->OnNewDocument()) {
      if (madeFrame) {
        if (app && app->m_pMainWnd == frame_.get()) app->m_pMainWnd = nullptr;
        frame_.reset();
        if (madeDoc) doc_.reset();
      }
      return nullptr;
    }
  } else {
    const BOOL wasModified = doc_->IsModified();
    doc_->SetModifiedFlag(FALSE);
    if (!doc_->OnOpenDocument(path)) {
      if (madeFrame) {
        if (app && app->m_pMainWnd == frame_.get()) app->m_pMainWnd = nullptr;
        frame_.reset();
        if (madeDoc) doc_.reset();
      } else {
        doc_->SetModifiedFlag(wasModified);
      }
      return nullptr;
    }
    doc_->SetPathName(path);
  }
  InitialUpdateFrame(frame_.get(), doc_.get(), makeVisible);
  return doc_.get();
}

// ---- the application's templates ----

void CWinApp::AddDocTemplate(CDocTemplate* docTemplate) {
  if (docTemplate) templates_.push_back(docTemplate);
}

void CWinApp::OnFileNew() {
  if (CDocTemplate* t = GetFirstDocTemplate()) t->OpenDocumentFile(nullptr);
}

CDocument* CWinApp::OpenDocumentFile(LPCSTR path) {
  CDocTemplate* t = GetFirstDocTemplate();
  return t && path ? t->OpenDocumentFile(path) : nullptr;
}

void CWinApp::CloseDocTemplates() {
  std::vector<CDocTemplate*> all;
  all.swap(templates_);
  for (CDocTemplate* t : all) delete t;
}
