// The engine tests' fixture: a project made, a backup run, a point restored, failure paths.
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include <win32/codepage.h>

namespace bktest {

// Carries a test project through its whole life: creation over two new folders, backup runs,
// restores and the list of failed files. RunBackup and Restore each open the project file anew, so
// they depend only on what is on disk, while FailurePaths reads from the engine that did the run.
Project MakeProject(const char* password, BYTE type, IDataKeyProvider* key) {
  Project p;
  p.source = NewFolder();
  p.folder = NewFolder() + u"\\Box";
  p.file = p.folder + u"\\Box.ibp";
  Engine e = NewEngine();
  DWORD err = 0;
  EXPECT_TRUE(e->CreateProject(p.folder.c_str(), "my box", kGuid, p.source.c_str(), password, key, type, &err)) << err;
  return p;
}

BOOL RunBackup(const Project& p, const char* password, DWORD* error, IDataKeyProvider* key, const char* note) {
  Engine e = Open(p.file, password, key, error);  // a project that does not open says why
  if (!e) return FALSE;
  DWORD err = 0;
  BOOL ok = e->Backup(p.source.c_str(), 0, 0, nullptr, nullptr, 3, 2, note, &err);
  if (error) *error = err;
  return ok;
}

BOOL Restore(const Project& p, const std::string& stamp, const std::u16string& dest, DWORD* error,
             const char* password) {
  Engine e = Open(p.file, password);
  if (!e) return FALSE;
  DWORD err = 0;
  std::u16string s = vandu::GbkToWide(stamp);
  // TRUE puts the files straight into dest. With FALSE the engine makes a sub-folder there, named
  // by the last argument.
  BOOL ok = e->RestorePoint(dest.c_str(), s.c_str(), nullptr, nullptr, TRUE, &err, u"");
  if (error) *error = err;
  return ok;
}

std::vector<std::u16string> FailurePaths(IBC* e) {
  std::vector<std::u16string> out;
  IResultList* l = e->GetFailureList();
  if (!l) return out;
  for (DWORD i = 0; i < l->GetCount(); ++i) {
    FailureRecord r;
    l->GetAt(&r, i);
    out.push_back(r.path);
  }
  // The paths were copied into out, so the result outlives the list.
  e->ReleaseFailureList(l);
  return out;
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

}  // namespace bktest
