// Test helpers: a fresh machine root, a recording progress sink, the plain
// file system of an image, and the outside tools that judge it.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vandu/testing/file_test_support.h"
#include "vandu/testing/outside_run.h"

#include "FatFormat.h"
#include "VolumeCreate.h"
#include "win32/machine.h"
#include <map>

namespace fmt_test {

// The win32 tests' fresh machine root for each test program.
using testroot::Root;

// The parent of the machine root, so work files here stay outside the machine's own drives. When
// the program made its own root, say /tmp/vandu-files-XXXXXX/machine, this is the temporary folder
// that Cleanup removes whole at exit.
inline std::string Scratch() { return std::filesystem::path(Root()).parent_path().string(); }

struct Message {
  uint32_t window, message, wParam, lParam;
};

class RecordingSink : public FORMAT_PROGRESS_SINK {
 public:
  void PostMessage(uint32_t window, uint32_t message, uint32_t wParam, uint32_t lParam) override {
    // The braces fill Message by position, so its fields must keep the order of these parameters.
    // Nothing locks the vector: read it only once the posting thread has finished.
    messages.push_back({window, message, wParam, lParam});
  }
  // The wParam of each message of one kind, in posting order; empty when none came.
  std::vector<uint32_t> Values(uint32_t message) const {
    std::vector<uint32_t> v;
    for (const auto& m : messages)
      if (m.message == message) v.push_back(m.wParam);
    return v;
  }
  std::vector<Message> messages;
};

// Decodes the image with the outside reader (set 1 only: AES through openssl)
// into a plain, sparse file-system image; returns its report lines.
inline std::string OutsideRead(const std::string& image, const std::string& key_text, const std::string& plain,
                               int* status) {
  return Run("python3 " + SourceDir() + "/service/format/tests/image_reader.py '" + image + "' '" + key_text + "' '" +
                 plain + "'",
             status);
}

// fsck.fat -n must find nothing to repair or remark.
inline void ExpectCleanFsck(const std::string& plain) {
  int status = 0;
  std::string out = Run("fsck.fat -n '" + plain + "'", &status);
  EXPECT_EQ(status, 0) << out;
  // Clipped words match either case of the first letter: "nvalid" finds both "Invalid" and
  // "invalid". The tool's output repeats the image path, so the path itself must hold none of
  // these words.
  for (const char* bad : {"differ", "Warning", "warning", "nvalid", "too", "rror", "not "})
    EXPECT_EQ(out.find(bad), std::string::npos) << bad << " in:\n" << out;
}

// mtools reads the volume, takes a file and gives it back; fsck.fat still
// finds the volume clean afterwards.
inline void ExpectMtoolsRoundTrip(const std::string& plain) {
  std::string sample = plain + ".txt";
  {
    // The inner scope closes and flushes the file before mcopy reads it. The 3000 numbered lines
    // make 79,890 bytes, more than one cluster even at 64 KiB, and as no two lines are alike, cmp
    // notices clusters that come back in the wrong order.
    std::ofstream f(sample, std::ios::binary);
    for (int i = 0; i < 3000; ++i) f << "line " << i << " of a sample file\n";
  }
  int status = 0;
  std::string env = "MTOOLS_SKIP_CHECK=0 MTOOLS_NO_VFAT=0 ";
  std::string out = Run(env + "minfo -i '" + plain + "' ::", &status);
  EXPECT_EQ(status, 0) << out;
  out = Run(env + "mcopy -i '" + plain + "' '" + sample + "' ::/SAMPLE.TXT", &status);
  EXPECT_EQ(status, 0) << out;
  out = Run(env + "mdir -i '" + plain + "' ::", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("SAMPLE"), std::string::npos) << out;
  std::string back = plain + ".back";
  // With -n mcopy overwrites an existing host file without stopping to ask.
  out = Run(env + "mcopy -n -i '" + plain + "' ::/SAMPLE.TXT '" + back + "'", &status);
  EXPECT_EQ(status, 0) << out;
  out = Run("cmp '" + sample + "' '" + back + "'", &status);
  EXPECT_EQ(status, 0) << out;
  ExpectCleanFsck(plain);
  unlink(sample.c_str());
  unlink(back.c_str());
}

const char kKey[] = "qWertYuiopAsdfGhjklZxcvBnmQwErTy";  // 32 letters

inline std::string HostOf(const std::string& windows_path) {
  std::string host;
  DWORD error = 0;
  // Widens byte by byte, so the path must be plain ASCII.
  std::u16string w(windows_path.begin(), windows_path.end());
  EXPECT_TRUE(vandu::ResolvePath(w, &host, &error)) << windows_path;
  return host;
}

inline bool Exists(const std::string& windows_path) {
  return GetFileAttributesA(windows_path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline FORMAT_PARAMS Params(const std::string& path, uint64_t mib, RecordingSink* sink, uint32_t set = 1,
                            const char* key = kKey) {
  FORMAT_PARAMS p;
  p.window = 0x1234;
  p.connection = sink;
  p.image_path = path;
  p.size_mib = mib;
  p.size_bytes = mib << 20;
  std::snprintf(p.key_text, sizeof p.key_text, "%s", key);
  // A recognisable filler rather than a really wrapped key: the bytes count up A0, A1, A2 and so
  // on, for the length that belongs to this key text.
  for (uint32_t i = 0; i < WrappedKeyLength(strlen(key)); ++i) p.wrapped_key[i] = static_cast<char>(0xA0 + i);
  p.cipher_set = set;
  return p;
}

inline std::map<std::string, std::string> Parse(const std::string& report) {
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < report.size()) {
    size_t end = report.find('\n', pos);
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(pos, end - pos);
    // Splits at the first '=' only: "a=b=c" gives key "a" with value "b=c". Lines without '=' are
    // skipped, and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return m;
}

inline void ExpectOneEnd(const RecordingSink& sink, uint32_t value) {
  auto ends = sink.Values(WM_FORMAT_THREAD_END);
  // Stops here on a wrong count, which keeps ends[0] and messages.back() below from touching an
  // empty vector.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], value);
  EXPECT_EQ(sink.messages.back().message, static_cast<uint32_t>(WM_FORMAT_THREAD_END));
  for (const auto& m : sink.messages) {
    // The window number that Params puts into every request.
    EXPECT_EQ(m.window, 0x1234u);
    EXPECT_EQ(m.lParam, 0u);
  }
}

class VolumeCreate : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so its tests share these drives and whatever earlier
  // tests left on them.
  static void SetUpTestSuite() {
    ASSERT_TRUE(vandu::EnsureMachineLayout());
    CreateDirectoryA("C:\\Vandu", nullptr);
    // F: a fixed drive formatted FAT32 (full format); E: a removable NTFS drive.
    for (char letter : {'E', 'F'}) {
      std::string host = fmt_test::Scratch() + "/drive" + letter;
      std::filesystem::create_directories(host);
      vandu::DriveInfo d;
      d.letter = letter;
      d.hostRoot = host;
      d.type = letter == 'E' ? DRIVE_REMOVABLE : DRIVE_FIXED;
      d.fsName = letter == 'E' ? "NTFS" : "FAT32";
      ASSERT_TRUE(vandu::AddDrive(d));
    }
  }
};

}  // namespace fmt_test
