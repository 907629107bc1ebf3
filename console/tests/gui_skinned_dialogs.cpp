// Skinned dialogs: font fixing and fixed-scale layout from templates, the
// face bitmap tiled behind transparent controls, window outlines from region
// tables, DIB files, and PNG resources.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <cstring>

#include "BitmapDialog.h"
#include "ImageResource.h"
#include "nimbra.h"
#include "vandu/gui_test.h"
#include "vandu/testing/program_folder.h"

namespace {

// Creates dialogs from small templates and compares client sizes, control places, font heights and
// drawn pixels with worked-out numbers, then does the same for DIB files and PNG resources without
// a dialog. Skinned just starts the GUI application; a test that needs a dialog makes and destroys
// its own. g_root prepares a temporary folder before the tests run and g_removeRoot deletes it at
// exit; the C: files the tests write depend on it. The expected numbers follow from the templates
// and the artwork, so they change with them.
constexpr UINT IDD_NOFONT = 900, IDD_MISSING_FACE = 901, IDD_SYSTEM_LOOK = 902, IDD_FACE = 903;
constexpr int IDC_A = 910, IDC_B = 911, IDC_C = 912;

// A machine root of its own for the file tests.
const std::string g_root = [] {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char t[] = "/tmp/vandu-console-ui-XXXXXX";
  std::string r = mkdtemp(t);
  setenv("VANDU_MACHINE", r.c_str(), 1);
  vandu::test::UseOwnProgramFolder(r);
  return r;
}();
struct RemoveRoot {
  // Runs at exit. g_removeRoot is defined after g_root and so is destroyed before it, while the
  // path is still valid. The error_code form reports a failure without throwing out of the
  // destructor.
  ~RemoveRoot() {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
} g_removeRoot;

class Skinned : public ::testing::Test {
 protected:
  void SetUp() override { vandu::EnsureGuiApplication(); }
};

// The window must have a font, because the result of GetFont is used at once.
LOGFONT FontOf(CWnd* w) {
  LOGFONT lf{};
  w->GetFont()->GetLogFont(&lf);
  return lf;
}

TEST_F(Skinned, FixedScaleIsOneAndAHalfPixelsPerUnit) {
  CBitmapDialog dlg(IDD_NOFONT);
  ASSERT_TRUE(dlg.Create(IDD_NOFONT, nullptr));
  CRect rc;
  dlg.GetClientRect(&rc);
  // At 1.5 pixels per unit, 150 by 75 pixels stand for 100 by 50 template units.
  EXPECT_EQ(rc.Width(), 150);
  EXPECT_EQ(rc.Height(), 75);
  CRect a, b;
  dlg.GetDlgItem(IDC_A)->GetWindowRect(&a);
  dlg.ScreenToClient(&a);
  EXPECT_EQ(a, CRect(15, 15, 15 + 60, 15 + 12));
  // Place and size are rounded separately. Rounding the right edge instead, (51 + 41) x 1.5 + 0.5
  // = 138, would give a width of 61, not 62.
  dlg.GetDlgItem(IDC_B)->GetWindowRect(&b);
  dlg.ScreenToClient(&b);
  // 51 x 1.5 + 0.5 = 77 (truncated), 41 x 1.5 + 0.5 = 62, 13 x 1.5 + 0.5 = 20.
  EXPECT_EQ(b, CRect(77, 47, 77 + 62, 47 + 20));
  // No set-font style: Tahoma 8 points, which is not installed here, so
  // MS Sans Serif at the same size.
  LOGFONT lf = FontOf(&dlg);
  EXPECT_STREQ(lf.lfFaceName, "MS Sans Serif");
  // 8 points at 96 pixels per inch are 8 x 96 / 72 = 10.67, rounded to 11. The minus sign asks for
  // character height, not cell height.
  EXPECT_EQ(lf.lfHeight, -11);
  EXPECT_EQ(lf.lfWeight, FW_NORMAL);
  EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
  EXPECT_EQ(FontOf(dlg.GetDlgItem(IDC_B)).lfHeight, -11);
  dlg.DestroyWindow();
}

TEST_F(Skinned, TemplateFontIsReadAndAMissingFaceFallsBack) {
  CDialogFontFixer::TemplateFont tf;
  vandu::DialogTemplate t;
  // This reads the face as the template names it, installed or not; the fallback shows in the
  // created dialog's font. The same tf is filled again by the second call below.
  ASSERT_TRUE(CDialogFontFixer::ReadTemplateFont(AfxGetResourceHandle(), IDD_NOFONT, &tf, &t));
  EXPECT_EQ(tf.face, "Tahoma");
  EXPECT_EQ(tf.points, 8);
  ASSERT_TRUE(CDialogFontFixer::ReadTemplateFont(AfxGetResourceHandle(), IDD_MISSING_FACE, &tf, &t));
  EXPECT_EQ(tf.face, "No Such Face Here");
  EXPECT_EQ(tf.weight, 700);
  EXPECT_TRUE(tf.italic);

  CBitmapDialog dlg(IDD_MISSING_FACE);
  ASSERT_TRUE(dlg.Create(IDD_MISSING_FACE, nullptr));
  LOGFONT lf = FontOf(&dlg);
  EXPECT_STREQ(lf.lfFaceName, "MS Sans Serif");
  EXPECT_EQ(lf.lfHeight, -15);  // 11 points at 96 pixels per inch, rounded
  EXPECT_EQ(lf.lfWeight, 700);
  EXPECT_EQ(lf.lfItalic, 1);
  // Restore gives the old font back.
  HGDIOBJ fixedFont = dlg.GetFont()->m_hObject;
  dlg.FontFixer().Restore();
  // After Restore the dialog may have no font of its own, and a null handle counts as different
  // too.
  EXPECT_NE(dlg.GetFont() ? dlg.GetFont()->m_hObject : nullptr, fixedFont);
  dlg.DestroyWindow();
}

TEST_F(Skinned, FontScaleFollowsTheFontsAverageWidthAndHeight) {
  CSmallDialog dlg(IDD_SYSTEM_LOOK);
  ASSERT_TRUE(dlg.Create(IDD_SYSTEM_LOOK, nullptr));
  CFont* f = dlg.GetFont();
  ASSERT_NE(f, nullptr);
  LOGFONT lf = FontOf(&dlg);
  EXPECT_STREQ(lf.lfFaceName, "Noto Sans CJK SC");
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  dc.SelectObject(f);
  // The average letter width, rounded to the nearest pixel: an extent of 390 gives 390 / 26 = 15,
  // then (15 + 1) / 2 = 8 for a true 7.5. The font must be selected into the DC first.
  int w = (dc.GetTextExtent("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 52).cx / 26 + 1) / 2;
  TEXTMETRIC tm;
  dc.GetTextMetrics(&tm);
  CRect rc;
  dlg.GetClientRect(&rc);
  // A unit is a quarter of the average width across and an eighth of the font height down. With w
  // = 7, 120 units give 120 x 1.75 + 0.5, cut to 210.
  EXPECT_EQ(rc.Width(), static_cast<int>(120 * (w / 4.0) + 0.5));
  EXPECT_EQ(rc.Height(), static_cast<int>(60 * (tm.tmHeight / 8.0) + 0.5));
  vandu::test::SaveArtifact(vandu::test::Grab(&dlg), "console_small_dialog");
  dlg.DestroyWindow();
}

// An outline: a 409 x 192 face with its top corners cut.
struct Outline {
  // The rectangles must follow the header directly, because the table is handed over as plain
  // bytes.
  RGNDATAHEADER rdh;
  RECT rects[3];
};

class CFaceDialog : public CBitmapDialog {
 public:
  CFaceDialog() : CBitmapDialog(IDD_FACE) {}
  BOOL OnInitDialog() override {
    CBitmapDialog::OnInitDialog();
    SetBackground(IDB_FACE_PASSWORD_ENTRY, BACKGROUND_TILE);
    // The header's count of 3 has to match the rectangles below. They leave out 4 pixels at both
    // ends of rows 0 and 1, and 2 pixels in rows 2 and 3.
    static const Outline table = {{sizeof(RGNDATAHEADER), RDH_RECTANGLES, 3, 0, {0, 0, 409, 192}},
                                  {{4, 0, 405, 2}, {2, 2, 407, 4}, {0, 4, 409, 192}}};
    SetWindowRegionFromTable(this, reinterpret_cast<const BYTE*>(&table), sizeof table);
    return TRUE;
  }
};

TEST_F(Skinned, FaceFillsTheDialogAndControlsShowItThrough) {
  CFaceDialog dlg;
  ASSERT_TRUE(dlg.Create(IDD_FACE, nullptr));
  dlg.ShowWindow(SW_SHOW);
  CRect rc;
  dlg.GetClientRect(&rc);
  // 273 x 1.5 + 0.5 gives 410 pixels; the artwork is 273 x 1.5 = 409 wide,
  // so the tiled face repeats its first column at the right edge.
  EXPECT_EQ(rc.Size(), CSize(410, 192));
  EXPECT_EQ(dlg.Background().GetWidth(), 409);
  EXPECT_EQ(dlg.Background().GetHeight(), 192);
  QImage img = vandu::test::Grab(&dlg);
  vandu::test::SaveArtifact(img, "console_face_dialog");
  CBitmap face;
  ASSERT_TRUE(face.LoadBitmap(IDB_FACE_PASSWORD_ENTRY));
  const QImage& src = *vandu::BitmapImage(face);
  // Behind the static text's top left corner, the face shows.
  CRect a;
  dlg.GetDlgItem(IDC_A)->GetWindowRect(&a);
  dlg.ScreenToClient(&a);
  // Tiling starts at the client's top left corner without scaling, so a point in the dialog has
  // the same coordinates in the artwork. The mask removes the alpha byte, which Pixel does not
  // return.
  EXPECT_EQ(vandu::test::Pixel(img, a.left + 1, a.top + 1), src.pixel(a.left + 1, a.top + 1) & 0xFFFFFF);
  EXPECT_EQ(vandu::test::Pixel(img, 200, 20), src.pixel(200, 20) & 0xFFFFFF);
  // The outline cuts the corners.
  const QRegion mask = dlg.Widget()->mask();
  EXPECT_FALSE(mask.contains(QPoint(0, 0)));
  // Row 1 belongs to the first rectangle, which covers x from 4 to 404: 408 is outside it and 5
  // inside.
  EXPECT_FALSE(mask.contains(QPoint(408, 1)));
  EXPECT_TRUE(mask.contains(QPoint(5, 1)));
  EXPECT_TRUE(mask.contains(QPoint(0, 191)));
  dlg.DestroyWindow();
}

TEST_F(Skinned, TilingRepeatsASmallFace) {
  CBitmapDialog dlg(IDD_FACE);
  ASSERT_TRUE(dlg.Create(IDD_FACE, nullptr));
  // Tile the 48 x 16 close-button strip over the 409 x 192 face.
  ASSERT_TRUE(dlg.SetBackground(IDB_SKIN_CLOSE, BACKGROUND_TILE));
  QImage img = vandu::test::Grab(&dlg);
  // Points three tiles across and five down must look the same: (3, 3) is compared with (147, 83).
  for (int x : {3, 20, 40})
    for (int y : {3, 8})
      EXPECT_EQ(vandu::test::Pixel(img, x + 48 * 3, y + 16 * 5), vandu::test::Pixel(img, x, y)) << x << "," << y;
  dlg.DestroyWindow();
}

// Writing replaces an existing file, reading needs one. The share mode is 0, so the handle has to
// be closed before the file is opened again.
HANDLE Open(const char* path, bool write) {
  return CreateFileA(path, write ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, write ? CREATE_ALWAYS : OPEN_EXISTING, 0,
                     nullptr);
}

void Put(const char* path, const std::string& bytes) {
  HANDLE f = Open(path, true);
  // A failure here leaves Put but not the test that called it.
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD n;
  WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(f);
}

TEST_F(Skinned, DibFilesRoundTripAndBadFilesFailQuietly) {
  int boxes = 0;
  // Counts message boxes and answers OK in their place. The hook refers to the local boxes, so it
  // is cleared before the test ends.
  vandu::MessageBoxHook() = [&](HWND, const std::string&, const std::string&, UINT) { return ++boxes, IDOK; };
  CDib dib;
  ASSERT_TRUE(dib.LoadResource(IDB_FACE_LOGON_CHOICE));
  EXPECT_EQ(dib.GetWidth(), 350);
  EXPECT_EQ(dib.GetHeight(), 216);
  EXPECT_EQ(dib.GetBitCount(), 24);
  EXPECT_FALSE(dib.FromFile());
  ASSERT_TRUE(dib.Save("C:\\face.bmp"));
  CDib back;
  ASSERT_TRUE(back.Load("C:\\face.bmp"));
  EXPECT_TRUE(back.FromFile());
  EXPECT_EQ(back.GetWidth(), 350);
  // Compares the 1050 pixel bytes of the first stored row; the two padding bytes that fill it up
  // to 1052 are left out.
  EXPECT_EQ(std::memcmp(back.Bits(), dib.Bits(), 350 * 3), 0);
  // An independent reader (Qt's BMP decoder) agrees with the file we wrote.
  std::string host;
  DWORD err = 0;
  // Qt opens files by host path, so the C: path is resolved first.
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\face.bmp", &host, &err));
  QImage q;
  ASSERT_TRUE(q.load(QString::fromStdString(host), "BMP"));
  CBitmap face;
  ASSERT_TRUE(face.LoadBitmap(IDB_FACE_LOGON_CHOICE));
  EXPECT_EQ(q.size(), QSize(350, 216));
  EXPECT_EQ(q.pixel(100, 50) & 0xFFFFFF, vandu::BitmapImage(face)->pixel(100, 50) & 0xFFFFFF);

  // With 62 bytes the file is longer than both BMP headers together (14 + 40), so the wrong type
  // mark is what gets it refused.
  Put("C:\\ba.bmp", std::string("BA") + std::string(60, '\0'));
  CDib bad;
  EXPECT_FALSE(bad.Load("C:\\ba.bmp"));
  EXPECT_EQ(bad.LastError(), "Error:Unexpected file type, not a DIB\n");
  // After the 14-byte file header comes a header size of 12, which marks the OS/2 form. The length
  // 4 is given because the literal contains zero bytes.
  std::string os2 = std::string("BM") + std::string(12, '\0') + std::string("\x0c\0\0\0", 4) + std::string(20, '\0');
  Put("C:\\os2.bmp", os2);
  EXPECT_FALSE(bad.Load("C:\\os2.bmp"));
  EXPECT_EQ(bad.LastError(), "Error:OS2 PM BMP Format not supported\n");
  EXPECT_EQ(boxes, 0);
  vandu::MessageBoxHook() = nullptr;
}

TEST_F(Skinned, EightBitDibKeepsItsPalette) {
  // 2 x 1 pixels, 8 bits per pixel, two palette entries.
  std::string bmp;
  auto u16 = [&](uint16_t v) { bmp.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](uint32_t v) { bmp.append(reinterpret_cast<const char*>(&v), 4); };
  bmp += "BM";
  // The file size: 14 bytes of file header, 40 of info header, 8 for two palette entries and 4 for
  // one padded row. The pixel offset below is the same sum without the row.
  u32(14 + 40 + 8 + 4);
  u32(0);
  u32(14 + 40 + 8);
  u32(40);
  u32(2);
  u32(1);
  u16(1);
  u16(8);
  u32(0);
  u32(4);
  u32(0);
  u32(0);
  // The number of palette entries used. Without it an 8-bit bitmap would be taken to have 256.
  u32(2);
  u32(0);
  u32(0x000000FF);  // blue (bytes blue, green, red, 0)
  u32(0x0000FF00);  // green
  // The left pixel has index 1, green, and the right one index 0, blue; two zero bytes pad the row
  // to 4. The swapped order shows that colours are looked up in the palette.
  bmp += std::string("\x01\x00\x00\x00", 4);
  Put("C:\\pal.bmp", bmp);
  CDib dib;
  ASSERT_TRUE(dib.Load("C:\\pal.bmp"));
  ASSERT_NE(dib.GetPalette(), nullptr);
  EXPECT_EQ(dib.GetPalette()->GetEntryCount(), 2);
  PALETTEENTRY pe[2];
  dib.GetPalette()->GetPaletteEntries(0, 2, pe);
  EXPECT_EQ(pe[0].peBlue, 255);
  EXPECT_EQ(pe[1].peGreen, 255);
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  CBitmap target;
  target.CreateCompatibleBitmap(&dc, 2, 1);
  dc.SelectObject(&target);
  ASSERT_TRUE(dib.Draw(&dc, CPoint(0, 0)));
  EXPECT_EQ(dc.GetPixel(0, 0), RGB(0, 255, 0));
  EXPECT_EQ(dc.GetPixel(1, 0), RGB(0, 0, 255));
  ASSERT_TRUE(dib.Save("C:\\pal2.bmp"));
  CDib again;
  ASSERT_TRUE(again.Load("C:\\pal2.bmp"));
  EXPECT_EQ(again.GetPalette()->GetEntryCount(), 2);
}

TEST_F(Skinned, PngResourcesLoadAndOthersAreRefused) {
  StartGdiplusOnce();
  // A repeated call must leave GDI+ started.
  StartGdiplusOnce();
  EXPECT_TRUE(GdiplusStarted());
  auto img = LoadImageResource(AfxGetInstanceHandle(), IDP_SKIN_TITLE, "PNG_IMAGE");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->GetWidth(), 132u);
  EXPECT_EQ(img->GetHeight(), 32u);
  EXPECT_EQ(qAlpha(img->image.pixel(131, 0)), 0);  // see-through corner
  EXPECT_EQ(img->image.pixel(16, 16) & 0xFFFFFF, 0x1E6EC8u);
  // A resource that exists under another type gives null, just as an unknown number does.
  EXPECT_EQ(LoadImageResource(AfxGetInstanceHandle(), IDB_FACE_ABOUT, RT_BITMAP), nullptr);
  EXPECT_EQ(LoadImageResource(AfxGetInstanceHandle(), 4242, "PNG_IMAGE"), nullptr);
  EXPECT_EQ(LoadImageResource(AfxGetInstanceHandle(), 901, "PNG_IMAGE"), nullptr);  // undecodable
  EXPECT_EQ(LoadImageResource(AfxGetInstanceHandle(), 902, "PNG_IMAGE"), nullptr);  // empty
}

}  // namespace
