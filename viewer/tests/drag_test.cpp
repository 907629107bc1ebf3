// The drag data of the archive list: one file-list format, fresh copies for
// every reader, the format enumerator's moves, the peer's text format, and
// the drop source that extracts only for a target that takes the files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <win32/clipboard.h>
#include <win32/codepage.h>

#include "ViewerDrag.h"
#include "shell_drop.h"

namespace {

// Calls the drag objects directly, without a running drag, and checks the answers a drop target or
// the system would get. DragFileList builds the file list that CArchiveDataObject hands out as
// copies and describes through its enumerator. CArchiveDropSource works apart from them: it
// remembers the effect last passed to GiveFeedback and uses it to decide whether a release runs
// the extraction. The requests built here are valid by default, so a case changes only the field
// it tests.
FORMATETC Fmt(CLIPFORMAT cf, DWORD aspect = DVASPECT_CONTENT, DWORD tymed = TYMED_HGLOBAL) {
  return FORMATETC{cf, nullptr, aspect, -1, tymed};
}

TEST(ViewerDrag, DataObjectOffersOneFileListAndCopiesItForEveryReader) {
  const std::string sub = vandu::Utf8ToGbk("子目录");
  HGLOBAL list = DragFileList("C:\\WINDOWS\\Temp\\mrv1.TMP", {"..", "a.txt", sub});
  ASSERT_NE(list, nullptr);
  auto* data = new CArchiveDataObject(list);
  // The medium field is a set of bits: a request passes when TYMED_HGLOBAL is among them, even
  // beside others, and fails when it is absent.
  struct Case {
    FORMATETC f;
    HRESULT want;
  } cases[] = {
      {Fmt(CF_HDROP), S_OK},
      {Fmt(CF_HDROP, DVASPECT_CONTENT, TYMED_HGLOBAL | 4), S_OK},
      {Fmt(CF_HDROP, DVASPECT_CONTENT, TYMED_NULL), DV_E_FORMATETC},
      {Fmt(CF_HDROP, 2), DV_E_FORMATETC},
      {Fmt(CF_TEXT), DV_E_FORMATETC},
  };
  for (auto& c : cases) EXPECT_EQ(data->QueryGetData(&c.f), c.want);
  FORMATETC f = Fmt(CF_HDROP);
  STGMEDIUM a{}, b{};
  ASSERT_EQ(data->GetData(&f, &a), S_OK);
  ASSERT_EQ(data->GetData(&f, &b), S_OK);
  // Each reader frees its own block through ReleaseStgMedium, as the null pUnkForRelease tells it
  // to, so two readers must never share a handle.
  EXPECT_NE(a.hGlobal, b.hGlobal);
  EXPECT_EQ(a.pUnkForRelease, nullptr);
  // The ".." row is never offered; ANSI paths in the temporary folder.
  ASSERT_EQ(DragQueryFileA(a.hGlobal, 0xFFFFFFFFu, nullptr, 0), 2u);
  char path[MAX_PATH];
  DragQueryFileA(a.hGlobal, 1, path, MAX_PATH);
  EXPECT_EQ(std::string(path), "C:\\WINDOWS\\Temp\\mrv1.TMP\\" + sub);
  DROPFILES head;
  std::memcpy(&head, GlobalLock(a.hGlobal), sizeof head);
  GlobalUnlock(a.hGlobal);
  // The names start directly behind the 20-byte DROPFILES header.
  EXPECT_EQ(head.pFiles, 20u);
  EXPECT_FALSE(head.fWide);
  ReleaseStgMedium(&a);
  ReleaseStgMedium(&b);
  FORMATETC bad = Fmt(CF_TEXT);
  EXPECT_EQ(data->GetData(&bad, &a), DV_E_FORMATETC);
  EXPECT_EQ(data->GetDataHere(&f, &a), E_UNEXPECTED);
  EXPECT_EQ(data->DAdvise(&f, 0, nullptr, nullptr), OLE_E_ADVISENOTSUPPORTED);
  void* e = nullptr;
  EXPECT_EQ(data->EnumFormatEtc(DATADIR_SET, &e), E_NOTIMPL);
  // The peer's text, up to its first zero, through the registered format only.
  const char16_t text[] = u"note\0rest";
  // The block holds ten UTF-16 units, "rest" and both zeros included, so the received "note" shows
  // that reading stops at the first zero and not at the block's end.
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, sizeof text);
  std::memcpy(GlobalLock(h), text, sizeof text);
  GlobalUnlock(h);
  STGMEDIUM m{};
  m.tymed = TYMED_HGLOBAL;
  m.hGlobal = h;
  FORMATETC other = Fmt(CF_HDROP);
  EXPECT_EQ(data->SetData(&other, &m, FALSE), E_NOTIMPL);
  FORMATETC mine = Fmt(static_cast<CLIPFORMAT>(RegisterClipboardFormatA("MrvArchive")));
  EXPECT_EQ(data->ArchiveFormat(), mine.cfFormat);
  // The refused call above left the block with the test, so it can be offered again. With TRUE,
  // success passes ownership to the data object, and the test must not free it.
  EXPECT_EQ(data->SetData(&mine, &m, TRUE), S_OK);
  EXPECT_EQ(data->ReceivedText(), u"note");
  data->Release();
  // With only the ".." row nothing is left to drag, and the answer is null instead of an empty
  // list.
  EXPECT_EQ(DragFileList("C:\\t", {".."}), nullptr);
}

TEST(ViewerDrag, FormatEnumeratorMovesClonesAndEnds) {
  void* out = nullptr;
  auto* data = new CArchiveDataObject(DragFileList("C:\\t", {"x"}));
  ASSERT_EQ(data->EnumFormatEtc(DATADIR_GET, &out), S_OK);
  auto* e = static_cast<IEnumFORMATETC*>(out);
  FORMATETC got[3];
  // Starts at a value no call would return, so a count left unwritten would show.
  ULONG n = 9;
  EXPECT_EQ(e->Next(0, got, &n), E_INVALIDARG);
  EXPECT_EQ(e->Next(3, got, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got[0].cfFormat, CF_HDROP);
  EXPECT_EQ(got[0].lindex, -1);
  EXPECT_EQ(e->Next(1, got, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(e->Reset(), S_OK);
  IEnumFORMATETC* c = nullptr;
  ASSERT_EQ(e->Clone(&c), S_OK);
  // The clone has its own position. Reading its single format does not move the original, whose
  // first Skip still succeeds. The count pointer may be null when one item is asked for.
  EXPECT_EQ(c->Next(1, got, nullptr), S_OK);  // from the same place
  EXPECT_EQ(e->Skip(1), S_OK);
  EXPECT_EQ(e->Skip(1), S_FALSE);
  c->Release();
  e->Release();
  data->Release();
}

TEST(ViewerDrag, DropSourceExtractsOnlyForATargetThatTakesTheFiles) {
  std::vector<std::string> extracted;
  bool works = true;
  auto* s = new CArchiveDropSource("C:\\tmp\\mrvA.TMP", [&](const std::string& folder) {
    extracted.push_back(folder);
    return works;
  });
  EXPECT_EQ(s->QueryContinueDrag(FALSE, MK_LBUTTON), S_OK);
  EXPECT_EQ(s->QueryContinueDrag(FALSE, 0), DRAGDROP_S_CANCEL);  // released over nothing
  EXPECT_EQ(s->GiveFeedback(DROPEFFECT_COPY), DRAGDROP_S_USEDEFAULTCURSORS);
  EXPECT_EQ(s->QueryContinueDrag(TRUE, MK_LBUTTON), DRAGDROP_S_CANCEL);  // Escape
  EXPECT_TRUE(extracted.empty());
  // Escape did not clear the remembered copy effect, so this release counts as a drop. The
  // extraction runs inside the call, before the target is told to take the files.
  EXPECT_EQ(s->QueryContinueDrag(FALSE, 0), DRAGDROP_S_DROP);
  EXPECT_EQ(extracted, std::vector<std::string>{"C:\\tmp\\mrvA.TMP"});
  works = false;  // the worker could not start
  EXPECT_EQ(s->QueryContinueDrag(FALSE, 0), DRAGDROP_S_CANCEL);
  s->GiveFeedback(DROPEFFECT_NONE);
  EXPECT_EQ(s->QueryContinueDrag(FALSE, 0), DRAGDROP_S_CANCEL);
  // The failed extraction was the second call; the release after DROPEFFECT_NONE never reached the
  // callback.
  EXPECT_EQ(extracted.size(), 2u);
  s->Release();
}

TEST(ViewerDrag, TemporaryFolderNameIsFreshAndNotThere) {
  // Only names are made, not folders: the two differ, and nothing exists at the first one
  // afterwards.
  std::string a = DragTempFolder(), b = DragTempFolder();
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_NE(a.find("\\mrv"), std::string::npos);
  EXPECT_EQ(GetFileAttributesA(a.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
