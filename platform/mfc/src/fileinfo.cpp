// The shell's file information: type names from the registry's file types,
// icons from their DefaultIcon or our own pictures, kept in the two system
// image lists.
#include "shell_fileinfo.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/module.h>
#include <win32/registry.h>

#include "bridge.h"

namespace {

enum Builtin { kDocument, kFolder, kOpenFolder, kProgram, kBuiltins };

// Our pictures of the system's icons, drawn at any size.
QImage Picture(Builtin which, int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size / 16.0;
  p.scale(s, s);
  p.setPen(QPen(QColor(90, 90, 90), 1.0 / s * std::max<qreal>(1, s * 0.8)));
  switch (which) {
    case kDocument: {
      QPainterPath page;
      page.moveTo(3, 1);
      page.lineTo(10, 1);
      page.lineTo(13, 4);
      page.lineTo(13, 15);
      page.lineTo(3, 15);
      page.closeSubpath();
      p.fillPath(page, QColor(255, 255, 255));
      p.drawPath(page);
      p.drawLine(QPointF(10, 1), QPointF(10, 4));
      p.drawLine(QPointF(10, 4), QPointF(13, 4));
      p.setPen(QPen(QColor(150, 170, 200), 0.8));
      for (qreal y = 6.5; y < 14; y += 2) p.drawLine(QPointF(5, y), QPointF(11, y));
      break;
    }
    case kFolder:
    case kOpenFolder: {
      QColor back(224, 176, 64), front(248, 208, 96);
      p.setBrush(back);
      p.drawRect(QRectF(1, 3, 6, 2));
      p.drawRect(QRectF(1, 4, 14, 10));
      p.setBrush(front);
      if (which == kFolder) {
        p.drawRect(QRectF(1, 6, 14, 8));
      } else {
        QPolygonF flap;
        flap << QPointF(3, 7) << QPointF(16, 7) << QPointF(14, 14) << QPointF(1, 14);
        p.drawPolygon(flap);
      }
      break;
    }
    case kProgram: {
      p.setBrush(QColor(255, 255, 255));
      p.drawRect(QRectF(1, 2, 14, 12));
      p.fillRect(QRectF(1.5, 2.5, 13, 3), QColor(40, 90, 200));
      break;
    }
    default: break;
  }
  return img;
}

struct SystemLists {
  std::mutex mu;
  CImageList large, small;
  std::vector<std::u16string> keys;  // what image i shows (an icon location), beyond the built-ins
  SystemLists() {
    large.Create(32, 32, ILC_COLOR32, kBuiltins, 8);
    small.Create(16, 16, ILC_COLOR32, kBuiltins, 8);
    for (int b = 0; b < kBuiltins; ++b) {
      for (auto [list, size] : {std::pair{&large, 32}, std::pair{&small, 16}}) {
        HICON icon = vandu::IconFromImage(Picture(static_cast<Builtin>(b), size));
        list->Add(icon);
        DestroyIcon(icon);
      }
    }
  }
};
SystemLists& Lists() {
  static auto* l = new SystemLists;
  return *l;
}

std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c - 'A' + 'a');
  return s;
}

bool DefaultValue(const std::u16string& key, std::u16string* out) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  char16_t buf[MAX_PATH + 1] = {};
  DWORD type = 0, size = sizeof(buf) - sizeof(char16_t);
  LONG r = RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || !buf[0]) return false;
  *out = buf;
  return true;
}

// The icon group `index` of a module: the index-th group by id, or the group
// with id -index for a negative index.
QImage ModuleIcon(const std::u16string& module, int index) {
  HMODULE m = LoadLibraryW(module.c_str());
  if (!m) return {};
  int seen = 0;
  for (int id = 1; id < 0x8000; ++id) {
    if (!FindResourceA(m, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(14))) continue;
    if (index < 0 ? id == -index : seen++ == index) {
      HICON icon = LoadIconA(m, MAKEINTRESOURCEA(id));
      const QImage* img = vandu::IconImage(icon);
      QImage copy = img ? *img : QImage();
      DestroyIcon(icon);
      return copy;
    }
  }
  return {};
}

// The system image of an item: its type's DefaultIcon, or a built-in.
int ImageOf(const std::u16string& name, bool folder, bool open, const std::u16string& type) {
  if (folder) return open ? kOpenFolder : kFolder;
  std::u16string location;
  if (!type.empty() && DefaultValue(type + u"\\DefaultIcon", &location) &&
      location.find(u"%1") == std::u16string::npos) {
    size_t comma = location.rfind(u',');
    std::u16string module = location.substr(0, comma);
    int index = 0;
    if (comma != std::u16string::npos) index = std::atoi(vandu::WideToGbk(location.substr(comma + 1)).c_str());
    if (module.size() >= 2 && module.front() == u'"' && module.back() == u'"')
      module = module.substr(1, module.size() - 2);
    SystemLists& l = Lists();
    std::u16string key = Lower(module) + u"," + vandu::GbkToWide(std::to_string(index));
    for (size_t i = 0; i < l.keys.size(); ++i)
      if (l.keys[i] == key) return static_cast<int>(kBuiltins + i);
    QImage img = ModuleIcon(module, index);
    if (!img.isNull()) {
      for (auto [list, size] : {std::pair{&l.large, 32}, std::pair{&l.small, 16}}) {
        HICON icon = vandu::IconFromImage(img.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        list->Add(icon);
        DestroyIcon(icon);
      }
      l.keys.push_back(key);
      return static_cast<int>(kBuiltins + l.keys.size() - 1);
    }
  }
  std::u16string ext = Lower(name.substr(std::min(name.size(), name.find_last_of(u'.'))));
  if (ext == u".exe" || ext == u".com") return kProgram;
  return kDocument;
}

struct Info {
  HICON icon = nullptr;
  int index = 0;
  DWORD attributes = 0;
  std::u16string display, typeName;
};

bool Query(std::u16string path, DWORD attributes, UINT flags, Info* out) {
  if (!(flags & SHGFI_USEFILEATTRIBUTES)) {
    DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    attributes = a;
  }
  while (path.size() > 3 && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
  size_t slash = path.find_last_of(u"\\/");
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  size_t dot = name.find_last_of(u'.');
  std::u16string ext = folder || dot == std::u16string::npos ? u"" : name.substr(dot);
  std::u16string type;
  if (!ext.empty()) DefaultValue(Lower(ext), &type);
  out->attributes = attributes;
  out->display = name.empty() ? path : name;
  if (flags & SHGFI_TYPENAME) {
    if (folder)
      out->typeName = u"文件夹";
    else if (!type.empty() && DefaultValue(type, &out->typeName))
      ;
    else if (!ext.empty())
      out->typeName = vandu::FoldUpper(ext.substr(1)) + u" 文件";
    else
      out->typeName = u"文件";
  }
  if (flags & (SHGFI_ICON | SHGFI_SYSICONINDEX)) {
    SystemLists& l = Lists();
    std::lock_guard<std::mutex> g(l.mu);
    out->index = ImageOf(name, folder, flags & SHGFI_OPENICON, type);
    if (flags & SHGFI_ICON) out->icon = ((flags & SHGFI_SMALLICON) ? l.small : l.large).ExtractIcon(out->index);
  }
  return true;
}

HIMAGELIST SystemList(UINT flags) {
  SystemLists& l = Lists();
  return reinterpret_cast<HIMAGELIST>((flags & SHGFI_SMALLICON) ? &l.small : &l.large);
}

template <class Char>
void Copy(const std::u16string& from, Char* to, size_t n) {
  if constexpr (sizeof(Char) == 1) {
    std::string a = vandu::WideToGbk(from);
    size_t k = std::min(a.size(), n - 1);
    // Never a lead byte alone at the end.
    size_t i = 0;
    while (i < k) i += static_cast<unsigned char>(a[i]) >= 0x81 && i + 1 < a.size() ? 2 : 1;
    if (i > k) i -= 2;
    std::memcpy(to, a.data(), i);
    to[i] = 0;
  } else {
    size_t k = std::min(from.size(), n - 1);
    std::copy(from.begin(), from.begin() + static_cast<long>(k), to);
    to[k] = 0;
  }
}

template <class Record>
DWORD_PTR Fill(const std::u16string& path, DWORD attributes, Record* info, UINT size, UINT flags) {
  if (info && size < sizeof(Record)) return 0;
  Info got;
  if (!Query(path, attributes, flags, &got)) return 0;
  if (info) {
    info->hIcon = got.icon;
    info->iIcon = got.index;
    if (flags & SHGFI_ATTRIBUTES) info->dwAttributes = got.attributes;
    if (flags & SHGFI_DISPLAYNAME) Copy(got.display, info->szDisplayName, MAX_PATH);
    if (flags & SHGFI_TYPENAME) Copy(got.typeName, info->szTypeName, 80);
  } else if (got.icon) {
    DestroyIcon(got.icon);
  }
  if (flags & SHGFI_SYSICONINDEX) return reinterpret_cast<DWORD_PTR>(SystemList(flags));
  return 1;
}

}  // namespace

DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags) {
  if (!path) return 0;
  vandu::EnsureGuiApplication();
  return Fill(std::u16string(path), attributes, info, size, flags);
}

DWORD_PTR SHGetFileInfoA(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags) {
  if (!path) return 0;
  vandu::EnsureGuiApplication();
  return Fill(vandu::GbkToWide(path), attributes, info, size, flags);
}

CImageList* ImageListFromHandle(HIMAGELIST list) { return reinterpret_cast<CImageList*>(list); }

int ImageList_GetImageCount(HIMAGELIST list) {
  CImageList* l = ImageListFromHandle(list);
  if (!l) return 0;
  std::lock_guard<std::mutex> g(Lists().mu);
  return l->GetImageCount();
}

HICON ImageList_GetIcon(HIMAGELIST list, int index, UINT) {
  CImageList* l = ImageListFromHandle(list);
  if (!l) return nullptr;
  std::lock_guard<std::mutex> g(Lists().mu);
  return l->ExtractIcon(index);
}
