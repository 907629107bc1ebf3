// Whole-run benchmark of the archive library against 7-Zip (-mx=1) and
// tar | gzip -1 | openssl enc on two corpora: one mixed tree (20,000 small
// files, three 160 MiB text files, two 232 MiB random files) and the small
// files alone. Each run is a child process; its wall time, CPU time and
// peak memory come from wait4. Every tool runs three rounds; medians are
// printed, and every extracted file is compared byte for byte with its
// source.
//
// Environment: MRV_BENCH_SCALE (percent of the large files' sizes, default
// 100), MRV_BENCH_FILES (number of small files, default 20000),
// MRV_BENCH_ROUNDS (default 3), MRV_BENCH_DIR (work folder, default a new
// folder under /tmp).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <win32/files.h>

#include "MrvArchive.h"

// Builds each corpus on disk, has three tools pack and unpack it in turn, and prints one table per
// corpus. The writers fill a source folder, main runs the tools over it, SameTree checks what each
// one extracted, and Median reduces the rounds to the rows that Print shows. The tools share one
// output folder, which has to be emptied before each pack. Rows, pack runs and unpack runs are
// matched by index, with the library itself at index 0 as the baseline.
extern char** environ;
#include "child_usage.h"

namespace fs = std::filesystem;

namespace {

using bench::Measure;
using bench::Shell;
using bench::Usage;

// Sums the files directly in `dir` whose names begin with `prefix`, so an archive spread over
// several files counts as one size. Subfolders are not searched.
uint64_t FilesSize(const fs::path& dir, const std::string& prefix) {
  uint64_t total = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) total += e.file_size();
  return total;
}

// `written` grows only when the buffer is flushed, so the loop ends with an empty buffer and the
// file comes out slightly larger than `bytes`. The fixed seed gives the same text on each run.
void WriteCompressible(const fs::path& p, uint64_t bytes, uint64_t seed = 1) {
  FILE* f = fopen(p.c_str(), "wb");
  std::mt19937_64 rng(seed);
  static const char* words[] = {"archive", "volume", "backup", "safe",  "box",  "key",   "item",  "service",
                                "record",  "folder", "point",  "error", "open", "close", "write", "read"};
  std::string line;
  uint64_t written = 0;
  std::vector<char> buf;
  buf.reserve(1 << 20);
  while (written < bytes) {
    line = std::to_string(1700000000 + (rng() % 100000)) + " ";
    for (int i = 0; i < 8; ++i) {
      line += words[rng() % 16];
      // About one word in four gets a number from 0 to 999 attached, which keeps the lines from
      // being plain repeats of 16 words.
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

// Writes whole blocks of 131072 eight-byte values, 1 MiB each, so the size is rounded up: at a
// scale of 1 percent, 2.32 MiB becomes 3 MiB.
void WriteRandom(const fs::path& p, uint64_t bytes, uint64_t seed = 2) {
  FILE* f = fopen(p.c_str(), "wb");
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(1 << 17);
  for (uint64_t w = 0; w < bytes; w += buf.size() * 8) {
    for (auto& x : buf) x = rng();
    fwrite(buf.data(), 8, buf.size(), f);
  }
  fclose(f);
}

// Spreads the files over 100 folders by index, so file 205 lands in dir5. The seed is fixed, so
// both corpora get identical small files for the same count.
void WriteSmallFiles(const fs::path& dir, int count) {
  std::mt19937 rng(3);
  for (int i = 0; i < count; ++i) {
    fs::path sub = dir / ("dir" + std::to_string(i % 100));
    fs::create_directories(sub);
    FILE* f = fopen((sub / ("file" + std::to_string(i) + ".txt")).c_str(), "wb");
    // Sizes run from 100 to 8099 bytes. The text is built to at least `n` bytes and cut at exactly
    // `n`, so the last line is usually incomplete.
    size_t n = 100 + rng() % 8000;
    std::string s;
    while (s.size() < n) s += "small file " + std::to_string(rng() % 5000) + " text\n";
    fwrite(s.data(), 1, n, f);
    fclose(f);
  }
}

// Whether every file below `src` has its twin below `copy` with the same
// bytes, and `copy` holds nothing else.
bool SameTree(const fs::path& src, const fs::path& copy) {
  // With an error code, a folder that cannot be opened gives an empty walk instead of an
  // exception, so a missing copy is reported as a difference.
  std::error_code ec;
  size_t files = 0, copies = 0;
  std::vector<char> a(1 << 20), b(1 << 20);
  for (auto& e : fs::recursive_directory_iterator(src, ec)) {
    if (!e.is_regular_file(ec)) continue;
    ++files;
    FILE* fa = fopen(e.path().c_str(), "rb");
    FILE* fb = fopen((copy / fs::relative(e.path(), src)).c_str(), "rb");
    bool same = fa && fb;
    while (same) {
      size_t na = fread(a.data(), 1, a.size(), fa), nb = fread(b.data(), 1, b.size(), fb);
      same = na == nb && std::memcmp(a.data(), b.data(), na) == 0;
      // Both reads returned nothing here, since unequal counts have already cleared `same`; the
      // files ended together.
      if (na == 0) break;
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    if (!same) {
      std::fprintf(stderr, "differs: %s\n", e.path().c_str());
      return false;
    }
  }
  for (auto& e : fs::recursive_directory_iterator(copy, ec))
    if (e.is_regular_file(ec)) ++copies;
  // Each source file has a twin by now, so equal counts mean that the copy has no extra files.
  // Folders are not counted.
  return files == copies;
}

// Picks the run with the median wall time and keeps that run's own CPU time and peak, rather than
// a median of each. With four rounds it takes index 2, the slower of the middle two. One failed
// round marks the result as failed. `v` must not be empty.
Usage Median(std::vector<Usage> v) {
  std::sort(v.begin(), v.end(), [](const Usage& x, const Usage& y) { return x.wall < y.wall; });
  Usage m = v[v.size() / 2];
  for (const Usage& u : v) m.ok = m.ok && u.ok;
  return m;
}

// Widens char by char without decoding, so it is right only for ASCII text such as the corpus
// names and B: paths used here.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One tool's line in the table. The times are medians, while `size` is overwritten each round and
// ends as the last round's.
struct Row {
  std::string name;
  Usage pack, unpack;
  uint64_t size = 0;
};

// Ratios are the tool's value divided by that of `rows[0]`, so `rows` must not be empty and the
// first line shows 1.00x. If ours packs in 2 s and another tool in 5 s, that tool shows 2.50x.
void Print(const std::string& corpus, uint64_t input, const std::vector<Row>& rows) {
  const Row& ours = rows[0];
  std::printf("\n== %s: %.1f MiB input\n", corpus.c_str(), input / 1048576.0);
  std::printf("%-28s %8s %8s %8s | %8s %8s %8s | %9s %6s | %-20s %s\n", "tool", "pack s", "cpu s", "peak MiB",
              "unpack s", "cpu s", "peak MiB", "size MiB", "/input", "time vs ours (p, u)", "size vs ours");
  for (const Row& r : rows) {
    std::printf("%-28s %8.2f %8.2f %8.1f | %8.2f %8.2f %8.1f | %9.2f %6.3f | %8.2fx %8.2fx   %8.3f%s\n", r.name.c_str(),
                r.pack.wall, r.pack.cpu, r.pack.maxKb / 1024.0, r.unpack.wall, r.unpack.cpu, r.unpack.maxKb / 1024.0,
                r.size / 1048576.0, double(r.size) / double(input), r.pack.wall / ours.pack.wall,
                r.unpack.wall / ours.unpack.wall, double(r.size) / double(ours.size),
                (r.pack.ok && r.unpack.ok) ? "" : "  (FAILED)");
  }
}

}  // namespace

int main() {
  const uint64_t scale =
      std::getenv("MRV_BENCH_SCALE") ? std::strtoull(std::getenv("MRV_BENCH_SCALE"), nullptr, 10) : 100;
  const int files = std::getenv("MRV_BENCH_FILES") ? std::atoi(std::getenv("MRV_BENCH_FILES")) : 20000;
  // At least one round is forced, because Median needs an element to pick; a value that is not a
  // number reads as 0 and becomes 1.
  const int rounds = std::max(1, std::getenv("MRV_BENCH_ROUNDS") ? std::atoi(std::getenv("MRV_BENCH_ROUNDS")) : 3);
  std::string base;
  if (std::getenv("MRV_BENCH_DIR")) {
    base = std::getenv("MRV_BENCH_DIR");
    fs::create_directories(base);
  } else {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/mrvbench-XXXXXX";
    base = mkdtemp(tmpl);
  }
  // Set before the drive is added, and inherited by the child processes.
  setenv("VANDU_MACHINE", (base + "/machine").c_str(), 1);
  fs::path data = fs::path(base) / "data";
  fs::create_directories(data);
  vandu::DriveInfo drive;
  drive.letter = 'B';
  // Drive B: is the data folder, so the library's B:\out and the other tools' out are the same
  // place.
  drive.hostRoot = data.string();
  if (!vandu::AddDrive(drive)) {
    std::fprintf(stderr, "cannot add the bench drive\n");
    return 1;
  }
  const char* sevenZip = access("/usr/bin/7zz", X_OK) == 0 ? "7zz" : "7z";
  const std::string password = "Bench#123";
  // Multiplying before dividing keeps the percentage in integer arithmetic: 50 gives 80 MiB of
  // text per file, where 50 / 100 first would give 0.
  const uint64_t text = (160ull << 20) * scale / 100, noise = (232ull << 20) * scale / 100;

  struct Corpus {
    std::string name;
    std::function<void(const fs::path&)> make;
  } corpora[] = {
      {"mixed",
       [&](const fs::path& p) {
         WriteSmallFiles(p / "small", files);
         fs::create_directories(p / "large");
         // Each large file has its own seed; with a shared one the logs would be identical to each
         // other.
         for (int i = 0; i < 3; ++i) WriteCompressible(p / "large" / ("log" + std::to_string(i) + ".txt"), text, 1 + i);
         for (int i = 0; i < 2; ++i) WriteRandom(p / "large" / ("random" + std::to_string(i) + ".bin"), noise, 10 + i);
       }},
      {"small", [&](const fs::path& p) { WriteSmallFiles(p, files); }},
  };
  std::printf("archive benchmark: large files at %llu%%, %d small files, %d rounds, %u processors, work folder %s\n",
              (unsigned long long)scale, files, rounds, std::thread::hardware_concurrency(), base.c_str());
  for (auto& c : corpora) {
    fs::path src = data / c.name;
    c.make(src);
    // Measured from the disk, since the writers overshoot the sizes asked for.
    uint64_t input = bench::TreeBytes(src);
    fs::path out = data / "out";
    // Leftovers would distort the sizes and the comparison, and 7-Zip's `a` command would update
    // an existing archive instead of making a new one.
    auto fresh = [&] {
      fs::remove_all(out);
      fs::create_directories(out);
    };
    std::vector<Row> rows(3);
    rows[0].name = "MrvArchive (zlib 1, AES-256)";
    rows[1].name = "7-Zip 7z -mx=1 -mhe=on";
    rows[2].name = "tar|gzip -1|openssl aes-cbc";
    std::vector<std::vector<Usage>> packs(rows.size()), unpacks(rows.size());
    for (int round = 0; round < rounds; ++round) {
      fresh();
      std::string set = "B:\\out\\" + c.name + ".vkb";
      // The archive object lives only in the child, so the parent learns the outcome from the exit
      // code: 1 if the set could not be created, 2 if adding the folder failed.
      packs[0].push_back(Measure([&] {
        MrvArchiveInit();
        IMrvArchive* a = create_MrvArchive();
        if (!a->CreateVolumeSet(W(set).c_str(), 3, 2, 3, password.c_str(), nullptr, 0, 0, 0)) return 1;
        bool ok = a->AddFolder(W("B:\\" + c.name).c_str(), nullptr, nullptr, nullptr);
        a->Close();
        delete_MrvArchive(a);
        return ok ? 0 : 2;
      }));
      rows[0].size = FilesSize(out, c.name);
      fs::create_directories(out / "x");
      unpacks[0].push_back(Measure([&] {
        IMrvArchive* a = create_MrvArchive();
        DWORD err = 0;
        if (!a->Open(W(set).c_str(), password.c_str(), nullptr, &err)) return 1;
        bool ok = a->Extract(W(c.name).c_str(), u"B:\\out\\x", nullptr, nullptr, FALSE, &err, FALSE);
        a->Close();
        delete_MrvArchive(a);
        return ok ? 0 : 2;
      }));
      // The comparison runs outside the measured call, so it adds nothing to the unpack time; a
      // mismatch fails the whole row through Median.
      if (!SameTree(src, out / "x" / c.name)) unpacks[0].back().ok = false;

      fresh();
      // Running from the data folder stores names relative to it, so extraction yields x/ followed
      // by the corpus name, where SameTree looks.
      packs[1].push_back(Shell(std::string("cd '") + data.string() + "' && " + sevenZip +
                               " a -t7z -bd -bso0 -mhe=on -mx=1 -p'" + password + "' out/a.7z " + c.name));
      rows[1].size = FilesSize(out, "a.7z");
      unpacks[1].push_back(Shell(std::string(sevenZip) + " x -bd -bso0 -p'" + password + "' -o'" +
                                 (out / "x").string() + "' '" + (out / "a.7z").string() + "'"));
      if (!SameTree(src, out / "x" / c.name)) unpacks[1].back().ok = false;

      fresh();
      packs[2].push_back(Shell("cd '" + data.string() + "' && tar cf - " + c.name +
                               " | gzip -1 | openssl enc -aes-256-cbc -pbkdf2 -pass pass:'" + password +
                               "' > out/a.tgz.enc"));
      rows[2].size = FilesSize(out, "a.tgz.enc");
      // tar's -C needs an existing folder, whereas 7-Zip creates its -o folder itself.
      fs::create_directories(out / "x");
      // Undoes the packing stages in reverse; the cipher, -pbkdf2 and password have to match those
      // used to encrypt.
      unpacks[2].push_back(Shell("openssl enc -d -aes-256-cbc -pbkdf2 -pass pass:'" + password + "' < '" +
                                 (out / "a.tgz.enc").string() + "' | gzip -d | tar xf - -C '" + (out / "x").string() +
                                 "'"));
      if (!SameTree(src, out / "x" / c.name)) unpacks[2].back().ok = false;
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      rows[r].pack = Median(packs[r]);
      rows[r].unpack = Median(unpacks[r]);
    }
    Print(c.name, input, rows);
    // Shows each finished table at once, even when the output goes to a file or pipe.
    std::fflush(stdout);
    fs::remove_all(out);
    fs::remove_all(src);
  }
  // Only the temporary folder is removed whole; a folder named by the user stays, without the
  // corpora and archives deleted above.
  if (!std::getenv("MRV_BENCH_DIR")) fs::remove_all(base);
  return 0;
}
