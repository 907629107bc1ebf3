// The viewer's worker jobs: adding sources, extracting entries, writing a self-extractor; size limits.
#include "ViewerJobs.h"

#include <win32/files.h>

#include <algorithm>
#include <utility>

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
                   const std::string& folder, bool limit, bool reportMissing, std::vector<std::string>* stored) {
  if (stored) stored->clear();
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
  // Each file entry an add made, known by its name and its data's place; a
  // later source that replaces one takes it from the source that made it.
  using Made = std::pair<std::string, uint64_t>;
  std::vector<std::pair<std::string, std::vector<Made>>> whole;
  std::vector<std::string> names;
  archive.RecordAdds(&names);
  for (const auto& p : paths) {
    if (op.Cancelled()) break;
    DWORD a = GetFileAttributesA(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      if (reportMissing) Notice(IDS_MISSING_OR_LONG, p);
      continue;
    }
    names.clear();
    bool complete = true;
    if (a & FILE_ATTRIBUTE_DIRECTORY)
      complete = archive.AddFolder(p.c_str(), &op.current, &op.cancel, &folder, &complete) && complete;
    else
      complete = archive.AddFile(p.c_str(), &op.current, &op.cancel, &folder);
    if (!complete) continue;
    std::vector<Made> made;
    for (const auto& n : names)
      if (const auto* e = archive.Entry(n)) made.emplace_back(n, e->dataOffset);
    whole.emplace_back(p, std::move(made));
  }
  archive.RecordAdds(nullptr);
  // Nothing counts as stored unless the commit put it on the disk, and a
  // source whose entries a later one replaced is no longer held.
  auto held = [&archive](const Made& m) {
    const auto* e = archive.Entry(m.first);
    return e && e->dataOffset == m.second;
  };
  if (archive.Commit() && stored) {
    for (const auto& [path, made] : whole)
      if (std::all_of(made.begin(), made.end(), held)) stored->push_back(path);
  }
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
