// Images made by mkfs.fat, checked with fsck.fat and mtools.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fattest {

inline const std::string& TempRoot() {
  static const std::string root = [] {
    char t[] = "/tmp/vandu-fat-XXXXXX";
    if (!mkdtemp(t)) std::abort();
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    return std::string(t);
  }();
  return root;
}

class Cleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(TempRoot(), ec);
  }
};
inline const bool kInstalled = [] {
  ::testing::AddGlobalTestEnvironment(new Cleanup);
  return true;
}();

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; returns its exit status, output in *out.
inline int Sh(const std::string& cmd, std::string* out = nullptr) {
  std::string full = "LC_ALL=C.UTF-8 " + cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A fresh image of `bytes` (sparse) formatted by mkfs.fat with `args`.
inline std::string MakeImage(const std::string& name, uint64_t bytes, const std::string& args) {
  std::string path = TempRoot() + "/" + name;
  std::filesystem::remove(path);
  { std::ofstream f(path); }
  std::filesystem::resize_file(path, bytes);
  std::string out;
  if (Sh("mkfs.fat " + args + " " + Quote(path), &out) != 0) ADD_FAILURE() << out;
  return path;
}

inline bool FsckClean(const std::string& image, std::string* out) {
  return Sh("fsck.fat -n " + Quote(image), out) == 0 && out->find("differ") == std::string::npos &&
         out->find("Wrong") == std::string::npos && out->find("wrong") == std::string::npos;
}

// fsck.fat -n lines that mean a repair losing no fsynced file: the dirty
// flag, clusters taken but not yet named, chains longer than a size not yet
// written, free-cluster hints, a second FAT copy behind the first, and a
// file renamed in the interval seen under both its names (fsck keeps the
// data under the first and truncates the second).
inline bool HarmlessFsckLine(const std::string& line) {
  static const char* const kHarmless[] = {
      "fsck.fat ",
      "Leaving filesystem unchanged.",
      "Dirty bit is set. Fs was not properly unmounted",
      " Automatically removing dirty bit.",
      "Free cluster summary wrong",
      "Free cluster summary uninitialized",
      "  Auto-correcting.",
      "  Auto-setting.",
      "Reclaimed ",
      "FATs differ but appear to be intact.",
      "  Using first FAT.",
      "  Truncating file to ",
      "  Truncating second to 0 bytes.",
      "Orphaned long file name part ",
      "  Auto-deleting.",
      // FAT32's boot sector and its backup between their dirty-flag writes
      "There are differences between boot sector and its backup.",
      "This is mostly harmless. Differences: (offset:original/backup)",
      "  65:00/01",
      "  65:01/00",
      "  Not automatically fixing this.",
  };
  if (line.empty()) return true;
  for (const char* h : kHarmless)
    if (line.rfind(h, 0) == 0) return true;
  // "<image>: N files, a/b clusters"
  return line.find(" files, ") != std::string::npos && line.find(" clusters") != std::string::npos;
}

// fsck.fat 4.2 calls every label byte past 0x7F invalid, whatever the code
// page; clean apart from that one notice.
inline bool FsckCleanButOemLabel(const std::string& image, std::string* out) {
  Sh("fsck.fat -n " + Quote(image), out);
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
        line.rfind(image + ": ", 0) == 0 || line == "  Auto-removing label.")
      continue;
    if (line.rfind("Volume label '", 0) == 0 && line.size() > 40 &&
        line.compare(line.size() - 40, 40, "' stored in root directory is not valid.") == 0)
      continue;
    return false;
  }
  return true;
}

// The volume label mlabel reads (code page 936), trailing blanks dropped;
// empty when it finds none.
inline std::string MtoolsLabel(const std::string& image) {
  const std::string rc = TempRoot() + "/mtoolsrc";
  if (!std::filesystem::exists(rc)) std::ofstream(rc) << "default_codepage=936\n";
  std::string out;
  Sh("MTOOLSRC=" + Quote(rc) + " mlabel -s -i " + Quote(image) + " ::", &out);
  const std::string is = " Volume label is ";
  if (out.rfind(is, 0) != 0) return out.find("has no label") != std::string::npos ? "" : "<" + out + ">";
  out = out.substr(is.size());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Every path mtools lists, folders with a trailing '/', without the "::" prefix.
inline std::set<std::string> MtoolsPaths(const std::string& image) {
  std::string out;
  Sh("mdir -/ -b -i " + Quote(image) + " ::/", &out);
  std::set<std::string> paths;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("::", 0) == 0) paths.insert(line.substr(2));
  return paths;
}

inline std::string MtoolsRead(const std::string& image, const std::string& path) {
  std::string out;
  if (Sh("mtype -i " + Quote(image) + " " + Quote("::" + path), &out) != 0) return "<mtype failed>";
  return out;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

inline std::string ReadHostFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteHostFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

}  // namespace fattest
