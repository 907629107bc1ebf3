// The viewer's worker jobs: adding sources, extracting entries, writing a self-extractor; size limits.
#include "ViewerJobs.h"

#include <win32/files.h>

#include "MrvArchiveWin.h"

namespace {

void Notice(UINT id, const std::string& prefix = "") {
  CWnd* main = AfxGetMainWnd();
  MessageBoxA(main ? main->m_hWnd : nullptr, CString(prefix.c_str()) + Text(id),
              Text(prefix.empty() ? IDS_APP_TITLE : IDS_NOTE), MB_ICONINFORMATION);
}

}  // namespace

uint64_t GetMaxArchiveSize(const std::string& archivePath) {
  if (archivePath.size() < 2 || archivePath[1] != ':') return 0;
  std::string root = archivePath.substr(0, 1) + ":\\";
  char fs[64] = {};
  if (!GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs)) return 0;
  return std::string(fs) == "FAT32" ? 0xFFFFFFFFull : 0x7FFFFFFFFFFFFFFFull;
}

SizeLimit CheckSizeLimit(const CViewerArchive& archive, uint64_t more) {
  uint64_t size = 0;
  if (!archive.GetArchiveSize(&size)) return SizeLimit::kUnknown;
  uint64_t limit = GetMaxArchiveSize(archive.Path());
  if (limit == 0) return SizeLimit::kUnknown;
  return size + more >= limit ? SizeLimit::kTooLarge : SizeLimit::kAllowed;
}

bool AddSourcesJob(CViewerArchive& archive, OperationBlock& op, const std::vector<std::string>& paths,
                   const std::string& folder, bool limit, bool reportMissing) {
  uint64_t total = 0;
  for (const auto& p : paths) {
    if (op.Cancelled()) {
      op.SetStatus(IDS_CANCELLED);
      return true;
    }
    int e = 0;
    if (GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES)
      total += CViewerArchive::GetDiskSize(p.c_str(), &op.cancel, &e);
  }
  op.total = total ? total : 1;
  op.current = 0;
  op.SetStatus(IDS_COMPRESSING);
  if (limit) {
    SizeLimit s = CheckSizeLimit(archive, total);
    if (s != SizeLimit::kAllowed) {
      Notice(s == SizeLimit::kUnknown ? IDS_SIZE_ERROR : IDS_TOO_LARGE);
      return false;
    }
  }
  for (const auto& p : paths) {
    if (op.Cancelled()) break;
    DWORD a = GetFileAttributesA(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      if (reportMissing) Notice(IDS_MISSING_OR_LONG, p);
      continue;
    }
    if (a & FILE_ATTRIBUTE_DIRECTORY)
      archive.AddFolder(p.c_str(), &op.current, &op.cancel, &folder);
    else
      archive.AddFile(p.c_str(), &op.current, &op.cancel, &folder);
  }
  archive.Commit();
  op.SetStatus(op.Cancelled() ? IDS_CANCELLED : IDS_COMPRESSED);
  return true;
}

void ExtractEntriesJob(CViewerArchive& archive, OperationBlock& op, const std::vector<std::string>& names) {
  uint64_t total = 0;
  for (const auto& n : names) {
    if (op.Cancelled()) return op.SetStatus(IDS_CANCELLED);
    total += archive.GetStoredSize(n, &op.cancel);
  }
  op.total = total ? total : 1;
  op.current = 0;
  op.SetStatus(IDS_EXTRACTING);
  for (const auto& n : names) {
    if (op.Cancelled()) return op.SetStatus(IDS_CANCELLED);
    archive.Extract(n, op.path.c_str(), &op.current, &op.cancel, false);
  }
  op.SetStatus(op.Cancelled() ? IDS_CANCELLED : IDS_EXTRACTED);
}

void SfxBuildJob(CViewerArchive& archive, OperationBlock& op, const std::string& stub, const std::string& output) {
  bool ok = archive.AppendArchiveToStub(stub.c_str(), output.c_str(), &op.current, &op.total, &op.cancel);
  if (op.Cancelled())
    op.SetStatus(IDS_CANCELLED);
  else
    op.SetStatus(ok ? IDS_SFX_DONE : IDS_CREATE_ERROR);
}
