// Whole-run benchmark of the backup engine: full backups of a corpus, then
// incremental ones after 1% of its files changed, each beside
// tar --listed-incremental | gzip -1 | openssl enc on the same tree in the
// same run, and beside that pipeline followed by a flush of what it wrote
// (sync), which is as durable as a backup point. Every run is a program of
// its own (the engine's is this program started again), so wall time, CPU
// time (user + system) and peak memory from wait4 are that run's alone.
// Rounds alternate which side goes first; before every run the corpus's
// cached pages are dropped (posix_fadvise DONTNEED after a flush of each
// file), so that each side reads it from the disk as a user's run does.
//
// Environment: BACKUP_BENCH_FILES (files in each corpus, a comma-separated
// list, default "4000,40000": one block of rows per corpus),
// BACKUP_BENCH_MB (corpus size, default 256), BACKUP_BENCH_ROUNDS
// (incremental rounds, default 5), BACKUP_BENCH_FULL_ROUNDS (full rounds,
// each into a new project, default 3), BACKUP_BENCH_DIR (machine root,
// default a new folder under /var/tmp).
// tar's peak is given twice: the largest process of its pipeline (wait4 of
// the shell: tar, gzip and openssl run at once, each its own process) and
// the sum of the three stages' own peaks (each stage run under
// /usr/bin/time -f %M), against one process of ours doing all three.
// Each block ends with the ratios (ours / tar's) of wall time, CPU time and
// peak memory (against both of tar's peaks), as min / median / max over the rounds, the point's size
// against tar's archive alone and against it with tar's snapshot file (a
// point holds its own file list), and the load before and after.
// `backup_bench project FOLDER SOURCE` makes a project and
// `backup_bench engine PROJECT-FILE SOURCE` one backup of it (Windows paths,
// with VANDU_MACHINE set), for profiling a full run.
// `backup_bench run N` makes one more point of the N-file corpus that a run
// with BACKUP_BENCH_DIR left there, in this process (for perf and heaptrack).
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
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

// Drops the cached pages of every file below `root`.
void DropCached(const std::string& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    int fd = open(it->path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

std::string Load() {
  char text[64] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string s = text;
  // The 1-, 5- and 15-minute averages.
  size_t at = 0;
  for (int i = 0; i < 3 && at != std::string::npos; ++i) at = s.find(' ', at + 1);
  return s.substr(0, at);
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

// A run of tar's pipeline: `sumKb` is the sum of its stages' own peaks.
struct TarUsage : Usage {
  long sumKb = 0;
};

void Row(const char* what, const Usage& ours, uint64_t ourBytes, const TarUsage& ref, uint64_t refBytes) {
  std::printf(
      "%-12s engine %6.2fs cpu %6.2fs peak %7ld KiB size %10llu | tar %6.2fs cpu %6.2fs peak %6ld KiB (stages "
      "summed %6ld) size %10llu | ratios time %.2f cpu %.2f peak %.2f (summed %.2f) size %.3f%s\n",
      what, ours.wall, ours.cpu, ours.maxKb, (unsigned long long)ourBytes, ref.wall, ref.cpu, ref.maxKb, ref.sumKb,
      (unsigned long long)refBytes, ours.wall / ref.wall, ours.cpu / ref.cpu, double(ours.maxKb) / ref.maxKb,
      ref.sumKb ? double(ours.maxKb) / ref.sumKb : 0.0, double(ourBytes) / double(refBytes),
      ours.ok && ref.ok && ref.sumKb ? "" : "  (a run failed)");
}

std::u16string CorpusFolder(size_t files) { return u"C:\\corpus" + vandu::Utf8ToWide(std::to_string(files)); }
// Full rounds before the last make projects of their own, removed after
// their round; the last round's project takes the incremental points.
std::u16string ProjectName(size_t files, int round = -1) {
  return u"Bench" + vandu::Utf8ToWide(std::to_string(files) + (round < 0 ? "" : "r" + std::to_string(round)));
}
std::u16string ProjectFolder(size_t files, int round = -1) { return u"C:\\" + ProjectName(files, round); }
// A project's file is named after its folder.
std::u16string ProjectFile(size_t files, int round = -1) {
  return ProjectFolder(files, round) + u"\\" + ProjectName(files, round) + u".ibp";
}

// The engine's run, in this program started again.
Usage EngineProgram(const std::u16string& project, const std::u16string& source) {
  const std::string p = vandu::WideToUtf8(project), s = vandu::WideToUtf8(source);
  return Measure([&] {
    execl("/proc/self/exe", "backup_bench", "engine", p.c_str(), s.c_str(), (char*)nullptr);
    return 127;
  });
}

// Ratios ours / reference of one kind of run, over its rounds.
struct Ratios {
  std::vector<double> time, cpu, peak, peakSummed, size, withList;
  void Add(const Usage& ours, const TarUsage& ref, double sizeRatio, double withListRatio) {
    time.push_back(ours.wall / ref.wall);
    cpu.push_back(ours.cpu / ref.cpu);
    peak.push_back(double(ours.maxKb) / double(ref.maxKb));
    if (ref.sumKb) peakSummed.push_back(double(ours.maxKb) / double(ref.sumKb));
    size.push_back(sizeRatio);
    withList.push_back(withListRatio);
  }
};

std::string Spread(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", v[v.size() / 2], v.front(), v.back());
  return text;
}

void Summary(size_t files, const char* what, const Ratios& r, long peakKb, const std::string& loadBefore) {
  std::printf(
      "%zu files %-12s over %zu rounds, median (min-max): time %s | cpu %s | peak %s, %s against tar's stages "
      "summed | size %s, %s with tar's snapshot file | engine peak %ld KiB | load %s -> %s\n",
      files, what, r.time.size(), Spread(r.time).c_str(), Spread(r.cpu).c_str(), Spread(r.peak).c_str(),
      Spread(r.peakSummed).c_str(), Spread(r.size).c_str(), Spread(r.withList).c_str(), peakKb, loadBefore.c_str(),
      Load().c_str());
}

bool MakeProject(size_t files, int round) {
  Usage made = Measure([&] {
    BackupInit();
    IBC* e = CreateIBC();
    DWORD err = 0;
    BOOL ok = e->CreateProject(ProjectFolder(files, round).c_str(), "bench", "{BENCH}", CorpusFolder(files).c_str(),
                               "benchpw", nullptr, 3, &err);
    e->Release();
    BackupExit();
    return ok ? 0 : 1;
  });
  return made.ok;
}

void Block(const std::string& root, size_t files, uint64_t mb, int fullRounds, int rounds) {
  const std::u16string source = CorpusFolder(files), project = ProjectFile(files);
  CreateDirectoryW(source.c_str(), nullptr);
  std::string host = HostPath(source);
  MakeCorpus(host, files, mb << 20);
  std::printf("corpus: %zu files, %llu bytes; caches: posix_fadvise(DONTNEED) over the corpus before every run\n",
              files, (unsigned long long)bench::TreeBytes(host));
  std::string out = root + "/tar" + std::to_string(files);
  fs::create_directories(out);
  const std::string corpusName = fs::path(host).filename().string();
  // The durable form also flushes what it wrote and its folder, as a backup
  // run does before it reports success; it works on a snapshot of its own.
  auto tarRun = [&](const std::string& name, bool durable = false) {
    const std::string snar = out + (durable ? "/snar.durable" : "/snar"), file = out + "/" + name;
    // Each stage's own peak, from /usr/bin/time (whose process is smaller
    // than any stage's, so the largest process stays the stage's).
    auto stage = [&](int n) { return "/usr/bin/time -f %M -o '" + out + "/peak" + std::to_string(n) + "' "; };
    for (int n = 0; n < 3; ++n) fs::remove(out + "/peak" + std::to_string(n));
    DropCached(host);
    TarUsage u;
    static_cast<Usage&>(u) = Shell("cd '" + host + "/..' && " + stage(0) + "tar --listed-incremental='" + snar +
                                   "' -cf - " + corpusName + " | " + stage(1) + "gzip -1 | " + stage(2) +
                                   "openssl enc -aes-256-cbc -pbkdf2 -pass pass:benchpw -out '" + file + "'" +
                                   (durable ? " && sync '" + file + "' '" + snar + "' '" + out + "'" : std::string()));
    for (int n = 0; n < 3; ++n) {
      long kb = 0;
      if (FILE* f = std::fopen((out + "/peak" + std::to_string(n)).c_str(), "r")) {
        if (std::fscanf(f, "%ld", &kb) != 1) kb = 0;
        std::fclose(f);
      }
      if (kb <= 0) {
        u.sumKb = 0;
        break;
      }
      u.sumKb += kb;
    }
    return u;
  };
  auto engineRun = [&](const std::u16string& file) {
    DropCached(host);
    return EngineProgram(file, source);
  };
  auto pointBytes = [&](int round) {
    // The newest point folder.
    const std::string projectHost = HostPath(ProjectFolder(files, round));
    std::string newest;
    for (auto& e : fs::directory_iterator(projectHost))
      if (e.is_directory() && e.path().filename().string() > newest) newest = e.path().filename().string();
    return bench::TreeBytes(projectHost + "/" + newest);
  };

  // Full backups, each into a new project and beside a tar run from a new
  // snapshot file; the last round's snapshot files serve the incremental
  // rounds.
  Ratios full, fullSync;
  long fullPeak = 0;
  std::string load = Load();
  for (int round = 0; round < fullRounds; ++round) {
    const int tag = round + 1 < fullRounds ? round : -1;
    if (!MakeProject(files, tag)) {
      std::fprintf(stderr, "project not created\n");
      return;
    }
    fs::remove(out + "/snar");
    fs::remove(out + "/snar.durable");
    Usage ours;
    TarUsage tar, durable;
    if (round % 2 == 0) ours = engineRun(ProjectFile(files, tag));
    tar = tarRun("full.tgz.enc");
    durable = tarRun("full.durable.enc", true);
    if (round % 2 == 1) ours = engineRun(ProjectFile(files, tag));
    const uint64_t ourBytes = pointBytes(tag), tarBytes = bench::TreeBytes(out + "/full.tgz.enc");
    Row("full", ours, ourBytes, tar, tarBytes);
    Row("full+sync", ours, ourBytes, durable, bench::TreeBytes(out + "/full.durable.enc"));
    if (!ours.ok) return;
    const double withList = double(ourBytes) / double(tarBytes + bench::TreeBytes(out + "/snar"));
    full.Add(ours, tar, double(ourBytes) / double(tarBytes), withList);
    fullSync.Add(ours, durable, double(ourBytes) / double(tarBytes), withList);
    fullPeak = std::max(fullPeak, ours.maxKb);
    if (tag >= 0) fs::remove_all(HostPath(ProjectFolder(files, tag)));
  }
  Summary(files, "full", full, fullPeak, load);
  Summary(files, "full+sync", fullSync, fullPeak, load);

  Ratios inc, incSync;
  long incPeak = 0;
  load = Load();
  for (int round = 0; round < rounds; ++round) {
    sleep(1);  // points are named by the second
    ChangeOnePercent(host, files);
    Usage ours;
    TarUsage tar, durable;
    if (round % 2 == 0) ours = engineRun(project);
    tar = tarRun("inc.tgz.enc");
    durable = tarRun("inc.durable.enc", true);
    if (round % 2 == 1) ours = engineRun(project);
    const uint64_t ourBytes = pointBytes(-1), tarBytes = bench::TreeBytes(out + "/inc.tgz.enc");
    Row("incremental", ours, ourBytes, tar, tarBytes);
    Row("inc+sync", ours, ourBytes, durable, bench::TreeBytes(out + "/inc.durable.enc"));
    if (!ours.ok) return;
    const double withList = double(ourBytes) / double(tarBytes + bench::TreeBytes(out + "/snar"));
    inc.Add(ours, tar, double(ourBytes) / double(tarBytes), withList);
    incSync.Add(ours, durable, double(ourBytes) / double(tarBytes), withList);
    incPeak = std::max(incPeak, ours.maxKb);
  }
  Summary(files, "incremental", inc, incPeak, load);
  Summary(files, "inc+sync", incSync, incPeak, load);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "project") {
    BackupInit();
    IBC* e = CreateIBC();
    DWORD err = 0;
    BOOL ok = e->CreateProject(vandu::Utf8ToWide(argv[2]).c_str(), "bench", "{BENCH}",
                               vandu::Utf8ToWide(argv[3]).c_str(), "benchpw", nullptr, 3, &err);
    e->Release();
    BackupExit();
    return ok ? 0 : 1;
  }
  if (argc == 4 && std::string(argv[1]) == "engine")
    return EngineRun(vandu::Utf8ToWide(argv[2]), vandu::Utf8ToWide(argv[3]));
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
    char tmpl[] = "/var/tmp/backup-bench-XXXXXX";
    root = mkdtemp(tmpl);
  }
  setenv("VANDU_MACHINE", (root + "/machine").c_str(), 1);
  const int rounds =
      std::max(1, std::getenv("BACKUP_BENCH_ROUNDS") ? std::atoi(std::getenv("BACKUP_BENCH_ROUNDS")) : 5);
  const int fullRounds =
      std::max(1, std::getenv("BACKUP_BENCH_FULL_ROUNDS") ? std::atoi(std::getenv("BACKUP_BENCH_FULL_ROUNDS")) : 3);
  for (size_t files : sizes) Block(root, files, mb, fullRounds, rounds);
  if (!std::getenv("BACKUP_BENCH_DIR")) fs::remove_all(root);
  return 0;
}
