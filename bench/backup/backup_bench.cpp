// Whole-run benchmark of the backup engine: a full backup of a corpus, then
// an incremental one after 1% of its files changed, each beside
// tar --listed-incremental | gzip -1 | openssl enc on the same tree in the
// same run, and beside that pipeline followed by a flush of what it wrote
// (sync), which is as durable as a backup point. Every run is a child
// process; wall time, CPU time and peak memory come from wait4.
//
// Environment: BACKUP_BENCH_FILES (files in each corpus, a comma-separated
// list, default "4000,40000": one block of rows per corpus),
// BACKUP_BENCH_MB (corpus size, default 256), BACKUP_BENCH_ROUNDS
// (incremental rounds, default 5, engine and tar taking turns to go first),
// BACKUP_BENCH_DIR (machine root, default a new folder under /tmp).
// Each incremental row ends with the time ratios' min and median over the
// rounds, the point's size against tar's archive alone and against it with
// tar's snapshot file (a point holds its own file list), and the engine's
// peak memory.
// `backup_bench run N` makes one more point of the N-file corpus that a run
// with BACKUP_BENCH_DIR left there, in this process (for perf and heaptrack).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <win32/codepage.h>
#include <win32/files.h>

#include "BackupEngine.h"

#include "child_usage.h"

namespace fs = std::filesystem;

namespace {

using bench::Measure;
using bench::Shell;
using bench::Usage;

std::string HostPath(const std::u16string& p) {
  std::string host;
  DWORD err = 0;
  vandu::ResolvePath(p, &host, &err);
  return host;
}

// Half text-like (compressible), half random data, in files of varied size.
void MakeCorpus(const std::string& root, size_t files, uint64_t bytes) {
  std::mt19937 rng(1);
  const char* words[] = {"safe ", "box ", "backup ", "point ", "restore ", "archive ", "\xe6\x96\x87\xe4\xbb\xb6 ",
                         "\n"};
  uint64_t per = bytes / files;
  for (size_t i = 0; i < files; ++i) {
    std::string dir = root + "/d" + std::to_string(i % 50) + "/s" + std::to_string(i % 7);
    fs::create_directories(dir);
    size_t size = size_t(per / 2 + rng() % (per + 1));
    std::string data;
    data.reserve(size);
    if (i % 2 == 0) {
      while (data.size() < size) data += words[rng() % 8];
    } else {
      while (data.size() < size) data.push_back(char(rng()));
    }
    data.resize(size);
    FILE* f = std::fopen((dir + "/f" + std::to_string(i) + ".dat").c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
}

void ChangeOnePercent(const std::string& root, size_t files) {
  for (size_t i = 0; i < files; i += 100) {
    std::string path =
        root + "/d" + std::to_string(i % 50) + "/s" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".dat";
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) continue;
    std::fputs("changed", f);
    std::fclose(f);
  }
}

int EngineRun(const std::u16string& project, const std::u16string& source) {
  BackupInit();
  IBC* e = CreateIBC();
  BYTE type = 0;
  char guid[40], desc[64];
  WCHAR src[261];
  DWORD err = 0;
  int rc = 1;
  if (e->OpenProject(project.c_str(), "benchpw", nullptr, &type, guid, 40, src, 261, desc, 64, &err) &&
      e->Backup(source.c_str(), 0, 0, nullptr, nullptr, 3, 2, "", &err))
    rc = 0;
  else
    std::fprintf(stderr, "backup failed: %u\n", err);
  e->Release();
  BackupExit();
  return rc;
}

void Row(const char* what, const Usage& ours, uint64_t ourBytes, const Usage& ref, uint64_t refBytes) {
  std::printf(
      "%-12s engine %6.2fs cpu %6.2fs peak %7ld KiB size %10llu | tar %6.2fs cpu %6.2fs peak %6ld KiB size %10llu"
      " | ratios time %.2f cpu %.2f peak %.2f size %.3f%s\n",
      what, ours.wall, ours.cpu, ours.maxKb, (unsigned long long)ourBytes, ref.wall, ref.cpu, ref.maxKb,
      (unsigned long long)refBytes, ours.wall / ref.wall, ours.cpu / ref.cpu, double(ours.maxKb) / ref.maxKb,
      double(ourBytes) / double(refBytes), ours.ok && ref.ok ? "" : "  (a run failed)");
}

std::u16string CorpusFolder(size_t files) { return u"C:\\corpus" + vandu::Utf8ToWide(std::to_string(files)); }
std::u16string ProjectFolder(size_t files) { return u"C:\\Bench" + vandu::Utf8ToWide(std::to_string(files)); }
// A project's file is named after its folder.
std::u16string ProjectFile(size_t files) {
  return ProjectFolder(files) + u"\\Bench" + vandu::Utf8ToWide(std::to_string(files)) + u".ibp";
}

struct Summary {
  // size: against tar's archive; withList: against its archive and its
  // snapshot file together (a point holds its own file list).
  std::vector<double> plain, durable, size, withList;
  long peakKb = 0;
};

void Block(const std::string& root, size_t files, uint64_t mb, int rounds) {
  const std::u16string source = CorpusFolder(files), project = ProjectFile(files);
  CreateDirectoryW(source.c_str(), nullptr);
  std::string host = HostPath(source);
  MakeCorpus(host, files, mb << 20);
  std::printf("corpus: %zu files, %llu bytes\n", files, (unsigned long long)bench::TreeBytes(host));
  {
    Usage made = Measure([&] {
      BackupInit();
      IBC* e = CreateIBC();
      DWORD err = 0;
      BOOL ok = e->CreateProject(ProjectFolder(files).c_str(), "bench", "{BENCH}", source.c_str(), "benchpw", nullptr,
                                 3, &err);
      e->Release();
      BackupExit();
      return ok ? 0 : 1;
    });
    if (!made.ok) {
      std::fprintf(stderr, "project not created\n");
      return;
    }
  }
  std::string out = root + "/tar" + std::to_string(files);
  fs::create_directories(out);
  const std::string corpusName = fs::path(host).filename().string();
  // The durable form also flushes what it wrote and its folder, as a backup
  // run does before it reports success; it works on a snapshot of its own.
  auto tarRun = [&](const std::string& name, bool durable = false) {
    const std::string snar = out + (durable ? "/snar.durable" : "/snar"), file = out + "/" + name;
    return Shell("cd '" + host + "/..' && tar --listed-incremental='" + snar + "' -cf - " + corpusName +
                 " | gzip -1 | openssl enc -aes-256-cbc -pbkdf2 -pass pass:benchpw -out '" + file + "'" +
                 (durable ? " && sync '" + file + "' '" + snar + "' '" + out + "'" : std::string()));
  };
  std::string projectHost = HostPath(ProjectFolder(files));
  auto pointBytes = [&] {
    // The newest point folder.
    std::string newest;
    for (auto& e : fs::directory_iterator(projectHost))
      if (e.is_directory() && e.path().filename().string() > newest) newest = e.path().filename().string();
    return bench::TreeBytes(projectHost + "/" + newest);
  };

  Usage fullOurs = Measure([&] { return EngineRun(project, source); });
  uint64_t fullOurBytes = pointBytes();
  Usage fullTar = tarRun("full.tgz.enc");
  Row("full", fullOurs, fullOurBytes, fullTar, bench::TreeBytes(out + "/full.tgz.enc"));
  if (!fullOurs.ok) return;
  Usage fullDurable = tarRun("full.durable.enc", true);
  Row("full+sync", fullOurs, fullOurBytes, fullDurable, bench::TreeBytes(out + "/full.durable.enc"));

  Summary sum;
  for (int round = 0; round < rounds; ++round) {
    sleep(1);  // points are named by the second
    ChangeOnePercent(host, files);
    Usage incOurs, incTar, incDurable;
    if (round % 2 == 0) incOurs = Measure([&] { return EngineRun(project, source); });
    incTar = tarRun("inc.tgz.enc");
    incDurable = tarRun("inc.durable.enc", true);
    if (round % 2 == 1) incOurs = Measure([&] { return EngineRun(project, source); });
    uint64_t incOurBytes = pointBytes(), incTarBytes = bench::TreeBytes(out + "/inc.tgz.enc");
    Row("incremental", incOurs, incOurBytes, incTar, incTarBytes);
    Row("inc+sync", incOurs, incOurBytes, incDurable, bench::TreeBytes(out + "/inc.durable.enc"));
    if (!incOurs.ok) return;
    sum.plain.push_back(incOurs.wall / incTar.wall);
    sum.durable.push_back(incOurs.wall / incDurable.wall);
    sum.size.push_back(double(incOurBytes) / double(incTarBytes));
    sum.withList.push_back(double(incOurBytes) / double(incTarBytes + bench::TreeBytes(out + "/snar")));
    sum.peakKb = std::max(sum.peakKb, incOurs.maxKb);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto summary = [&](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf(
        "%zu files %-12s time ratio over %zu rounds: min %.2f median %.2f | size ratio median %.3f"
        " (%.3f of tar's archive and snapshot file) | engine peak %ld KiB\n",
        files, what, v.size(), v[0], v[v.size() / 2], median(sum.size), median(sum.withList), sum.peakKb);
  };
  summary("incremental", sum.plain);
  summary("inc+sync", sum.durable);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "run") {
    const char* d = std::getenv("BACKUP_BENCH_DIR");
    if (!d) return 2;
    setenv("VANDU_MACHINE", (std::string(d) + "/machine").c_str(), 1);
    const size_t files = std::strtoul(argv[2], nullptr, 10);
    ChangeOnePercent(HostPath(CorpusFolder(files)), files);
    return EngineRun(ProjectFile(files), CorpusFolder(files));
  }
  std::vector<size_t> sizes;
  const char* list = std::getenv("BACKUP_BENCH_FILES") ? std::getenv("BACKUP_BENCH_FILES") : "4000,40000";
  for (const char* p = list; *p;) {
    char* end = nullptr;
    const size_t n = std::strtoul(p, &end, 10);
    if (end == p) break;
    if (n) sizes.push_back(n);
    p = *end == ',' ? end + 1 : end;
  }
  uint64_t mb = std::getenv("BACKUP_BENCH_MB") ? std::strtoull(std::getenv("BACKUP_BENCH_MB"), nullptr, 10) : 256;
  std::string root;
  if (const char* d = std::getenv("BACKUP_BENCH_DIR")) {
    root = d;
    fs::create_directories(root);
  } else {
    char tmpl[] = "/tmp/backup-bench-XXXXXX";
    root = mkdtemp(tmpl);
  }
  setenv("VANDU_MACHINE", (root + "/machine").c_str(), 1);
  const int rounds =
      std::max(1, std::getenv("BACKUP_BENCH_ROUNDS") ? std::atoi(std::getenv("BACKUP_BENCH_ROUNDS")) : 5);
  for (size_t files : sizes) Block(root, files, mb, rounds);
  if (!std::getenv("BACKUP_BENCH_DIR")) fs::remove_all(root);
  return 0;
}
