// Whole-run benchmark of the archive library against 7-Zip and
// tar | gzip -1 | openssl enc on three corpora: many small files, a large
// compressible file and a large random file. Each run is a child process;
// its wall time, CPU time and peak memory come from wait4.
//
// Environment: MRV_BENCH_MB (size of the large corpora, default 1024),
// MRV_BENCH_FILES (number of small files, default 20000), MRV_BENCH_DIR
// (work folder, default a new folder under /tmp).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <win32/files.h>

#include "MrvArchive.h"

extern char** environ;
#include "child_usage.h"

namespace fs = std::filesystem;

namespace {

using bench::Measure;
using bench::Shell;
using bench::Usage;

uint64_t FilesSize(const fs::path& dir, const std::string& prefix) {
  uint64_t total = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) total += e.file_size();
  return total;
}

void WriteCompressible(const fs::path& p, uint64_t bytes) {
  FILE* f = fopen(p.c_str(), "wb");
  std::mt19937_64 rng(1);
  static const char* words[] = {"archive", "volume", "backup", "safe", "box", "key", "item", "service",
                                "record", "folder", "point", "error", "open", "close", "write", "read"};
  std::string line;
  uint64_t written = 0;
  std::vector<char> buf;
  buf.reserve(1 << 20);
  while (written < bytes) {
    line = std::to_string(1700000000 + (rng() % 100000)) + " ";
    for (int i = 0; i < 8; ++i) {
      line += words[rng() % 16];
      line += (rng() % 4 == 0) ? std::to_string(rng() % 1000) : "";
      line += ' ';
    }
    line += '\n';
    buf.insert(buf.end(), line.begin(), line.end());
    if (buf.size() >= (1 << 20)) {
      fwrite(buf.data(), 1, buf.size(), f);
      written += buf.size();
      buf.clear();
    }
  }
  fclose(f);
}

void WriteRandom(const fs::path& p, uint64_t bytes) {
  FILE* f = fopen(p.c_str(), "wb");
  std::mt19937_64 rng(2);
  std::vector<uint64_t> buf(1 << 17);
  for (uint64_t w = 0; w < bytes; w += buf.size() * 8) {
    for (auto& x : buf) x = rng();
    fwrite(buf.data(), 8, buf.size(), f);
  }
  fclose(f);
}

void WriteSmallFiles(const fs::path& dir, int count) {
  std::mt19937 rng(3);
  for (int i = 0; i < count; ++i) {
    fs::path sub = dir / ("dir" + std::to_string(i % 100));
    fs::create_directories(sub);
    FILE* f = fopen((sub / ("file" + std::to_string(i) + ".txt")).c_str(), "wb");
    size_t n = 100 + rng() % 8000;
    std::string s;
    while (s.size() < n) s += "small file " + std::to_string(rng() % 5000) + " text\n";
    fwrite(s.data(), 1, n, f);
    fclose(f);
  }
}

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Row {
  std::string name;
  Usage pack, unpack;
  uint64_t size = 0;
};

void Print(const std::string& corpus, uint64_t input, const std::vector<Row>& rows) {
  const Row& ours = rows[0];
  std::printf("\n== %s: %.1f MiB input\n", corpus.c_str(), input / 1048576.0);
  std::printf("%-28s %8s %8s %8s | %8s %8s %8s | %9s %6s | %-20s %s\n", "tool", "pack s", "cpu s", "peak MiB",
              "unpack s", "cpu s", "peak MiB", "size MiB", "/input", "time vs ours (p, u)", "size vs ours");
  for (const Row& r : rows) {
    std::printf("%-28s %8.2f %8.2f %8.1f | %8.2f %8.2f %8.1f | %9.2f %6.3f | %8.2fx %8.2fx   %8.3f%s\n",
                r.name.c_str(), r.pack.wall, r.pack.cpu, r.pack.maxKb / 1024.0, r.unpack.wall, r.unpack.cpu,
                r.unpack.maxKb / 1024.0, r.size / 1048576.0, double(r.size) / double(input),
                r.pack.wall / ours.pack.wall, r.unpack.wall / ours.unpack.wall, double(r.size) / double(ours.size),
                (r.pack.ok && r.unpack.ok) ? "" : "  (FAILED)");
  }
}

}  // namespace

int main() {
  uint64_t mb = std::getenv("MRV_BENCH_MB") ? std::strtoull(std::getenv("MRV_BENCH_MB"), nullptr, 10) : 1024;
  int files = std::getenv("MRV_BENCH_FILES") ? std::atoi(std::getenv("MRV_BENCH_FILES")) : 20000;
  std::string base;
  if (std::getenv("MRV_BENCH_DIR")) {
    base = std::getenv("MRV_BENCH_DIR");
    fs::create_directories(base);
  } else {
    char tmpl[] = "/tmp/mrvbench-XXXXXX";
    base = mkdtemp(tmpl);
  }
  setenv("VANDU_MACHINE", (base + "/machine").c_str(), 1);
  fs::path data = fs::path(base) / "data";
  fs::create_directories(data);
  vandu::DriveInfo drive;
  drive.letter = 'B';
  drive.hostRoot = data.string();
  if (!vandu::AddDrive(drive)) {
    std::fprintf(stderr, "cannot add the bench drive\n");
    return 1;
  }
  const char* sevenZip = access("/usr/bin/7zz", X_OK) == 0 ? "7zz" : "7z";
  const std::string password = "Bench#123";

  struct Corpus {
    std::string name;
    std::function<void(const fs::path&)> make;
  } corpora[] = {
      {"small", [&](const fs::path& p) { WriteSmallFiles(p, files); }},
      {"compressible", [&](const fs::path& p) { fs::create_directories(p); WriteCompressible(p / "log.txt", mb << 20); }},
      {"random", [&](const fs::path& p) { fs::create_directories(p); WriteRandom(p / "random.bin", mb << 20); }},
  };
  std::printf("archive benchmark: large corpora %llu MiB, %d small files, work folder %s\n", (unsigned long long)mb,
              files, base.c_str());
  for (auto& c : corpora) {
    fs::path src = data / c.name;
    c.make(src);
    uint64_t input = bench::TreeBytes(src);
    fs::path out = data / "out";
    std::vector<Row> rows;
    auto fresh = [&] {
      fs::remove_all(out);
      fs::create_directories(out);
    };

    Row ours;
    ours.name = "MrvArchive (zlib 1, AES-256)";
    fresh();
    std::string set = "B:\\out\\" + c.name + ".vkb";
    ours.pack = Measure([&] {
      MrvArchiveInit();
      IMrvArchive* a = create_MrvArchive();
      if (!a->CreateVolumeSet(W(set).c_str(), 3, 2, 3, password.c_str(), nullptr, 0, 0, 0)) return 1;
      bool ok = a->AddFolder(W("B:\\" + c.name).c_str(), nullptr, nullptr, nullptr);
      a->Close();
      delete_MrvArchive(a);
      return ok ? 0 : 2;
    });
    ours.size = FilesSize(out, c.name);
    fs::create_directories(out / "x");
    ours.unpack = Measure([&] {
      IMrvArchive* a = create_MrvArchive();
      DWORD err = 0;
      if (!a->Open(W(set).c_str(), password.c_str(), nullptr, &err)) return 1;
      bool ok = a->Extract(W(c.name).c_str(), u"B:\\out\\x", nullptr, nullptr, FALSE, &err, FALSE);
      a->Close();
      delete_MrvArchive(a);
      return ok ? 0 : 2;
    });
    if (bench::TreeBytes(out / "x") != input) ours.unpack.ok = false;
    rows.push_back(ours);

    for (const char* level : {"-mx=5", "-mx=1"}) {
      Row r;
      r.name = std::string("7-Zip 7z ") + level + " -mhe=on";
      fresh();
      r.pack = Shell(std::string("cd '") + data.string() + "' && " + sevenZip + " a -t7z -bd -bso0 -mhe=on " + level +
                     " -p'" + password + "' out/a.7z " + c.name);
      r.size = FilesSize(out, "a.7z");
      r.unpack = Shell(std::string(sevenZip) + " x -bd -bso0 -p'" + password + "' -o'" + (out / "x").string() + "' '" +
                       (out / "a.7z").string() + "'");
      if (bench::TreeBytes(out / "x") != input) r.unpack.ok = false;
      rows.push_back(r);
    }
    {
      Row r;
      r.name = "tar|gzip -1|openssl aes-cbc";
      fresh();
      r.pack = Shell("cd '" + data.string() + "' && tar cf - " + c.name +
                     " | gzip -1 | openssl enc -aes-256-cbc -pbkdf2 -pass pass:'" + password + "' > out/a.tgz.enc");
      r.size = FilesSize(out, "a.tgz.enc");
      fs::create_directories(out / "x");
      r.unpack = Shell("openssl enc -d -aes-256-cbc -pbkdf2 -pass pass:'" + password + "' < '" +
                       (out / "a.tgz.enc").string() + "' | gzip -d | tar xf - -C '" + (out / "x").string() + "'");
      if (bench::TreeBytes(out / "x") != input) r.unpack.ok = false;
      rows.push_back(r);
    }
    Print(c.name, input, rows);
    std::fflush(stdout);
    fs::remove_all(out);
    fs::remove_all(src);
  }
  if (!std::getenv("MRV_BENCH_DIR")) fs::remove_all(base);
  return 0;
}
