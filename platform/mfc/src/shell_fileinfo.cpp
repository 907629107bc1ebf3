// The system's small icons (a folder and a document, drawn here) and type
// names: "文件夹" for folders, the registered class's name of an extension,
// else the extension in capitals followed by " 文件".
#include "shell_fileinfo.h"

#include <QImage>
#include <QPainter>
#include <cstring>

#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/registry.h>

namespace {

// Answers shell queries for a file's small icon, attributes and type name. SHGetFileInfoA settles
// the attributes first; their directory bit then picks both the icon index and the kind of type
// name, which TypeName looks up in the registry when the path has an extension. The image list is
// built on first use and then shared by later calls, and the index refers to its order of images.
CImageList* SystemSmallIcons() {
  static CImageList* list = [] {
    auto* l = new CImageList;
    l->Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 2);
    QImage folder(16, 16, QImage::Format_ARGB32);
    folder.fill(Qt::transparent);
    {
      // The inner block ends the painter before the image is handed on.
      QPainter p(&folder);
      p.setPen(QColor(150, 110, 20));
      p.setBrush(QColor(240, 200, 80));
      p.drawRect(1, 3, 6, 3);
      p.drawRect(1, 5, 13, 9);
    }
    QImage page(16, 16, QImage::Format_ARGB32);
    page.fill(Qt::transparent);
    {
      QPainter p(&page);
      p.setPen(QColor(90, 90, 90));
      p.setBrush(Qt::white);
      p.drawRect(3, 1, 10, 13);
      for (int y = 4; y < 13; y += 3) p.drawLine(5, y, 11, y);
    }
    // The order is fixed: SHGetFileInfoA answers index 0 for folders and 1 for everything else.
    l->Add(vandu::IconFromImage(folder));
    l->Add(vandu::IconFromImage(page));
    return l;
  }();
  return list;
}

std::string TypeName(const std::string& name, bool folder) {
  if (folder) return vandu::Utf8ToGbk("文件夹");
  const size_t slash = name.find_last_of("\\/");
  const size_t dot = name.find_last_of('.');
  // In "C:\a.b\readme" the last dot comes before the last slash and belongs to a folder; "name."
  // has nothing after its dot. Both count as having no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == name.size())
    return vandu::Utf8ToGbk("文件");
  const std::string ext = name.substr(dot);
  // The class the extension is registered to, and its name.
  auto defaultValue = [](const std::string& key) {
    std::string out;
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
    char text[260] = {};
    // One byte less than the zeroed buffer, so the text ends in a null even if the stored value
    // does not. A longer value makes the query fail and the result stays empty.
    DWORD n = sizeof text - 1, type = 0;
    if (RegQueryValueExA(h, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(text), &n) == ERROR_SUCCESS &&
        type == REG_SZ)
      out = text;
    RegCloseKey(h);
    return out;
  };
  // Two lookups: the default value of ".txt" names a class, and the default value of that class's
  // key is the type name. If either is empty, the name is built from the extension, as "XYZ 文件"
  // for "a.xyz".
  const std::string cls = defaultValue(ext);
  if (!cls.empty()) {
    const std::string text = defaultValue(cls);
    if (!text.empty()) return text;
  }
  std::string upper = ext.substr(1);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper + vandu::Utf8ToGbk(" 文件");
}

}  // namespace

DWORD_PTR SHGetFileInfoA(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags) {
  if (!path || !info || size < sizeof(SHFILEINFOA)) return 0;
  // With SHGFI_USEFILEATTRIBUTES the caller's attributes are believed and the file need not exist;
  // otherwise a path without attributes fails.
  if (!(flags & SHGFI_USEFILEATTRIBUTES)) {
    attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->iIcon = folder ? 0 : 1;
  info->dwAttributes = attributes;
  if (flags & SHGFI_TYPENAME) lstrcpynA(info->szTypeName, TypeName(path, folder).c_str(), sizeof info->szTypeName);
  if (flags & SHGFI_SYSICONINDEX) return reinterpret_cast<DWORD_PTR>(SystemSmallIcons());
  return 1;
}
