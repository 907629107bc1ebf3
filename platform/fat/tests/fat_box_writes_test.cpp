// Writes of every shape into an open box through its drive's folder land whole, in order, byte for byte.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "box_drive_support.h"
#include "fat/drive_hook.h"

using namespace vandu;
using namespace fattest;

namespace {
std::atomic<int> g_slowFd{-1};
}  // namespace

// Writes to the image take a millisecond each while it is slow, so that
// writes wait their turn in the driver long after their calls returned.
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pwrite"));
  if (fd == g_slowFd) usleep(1000);
  return real(fd, buf, n, at);
}
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) { return pwrite(fd, buf, n, at); }

namespace {

constexpr size_t kMiB = 1 << 20;

// Where each write goes and how long it is: whole and partial sectors and
// host pages, the drive's 1 MiB requests and read-ahead chunks crossed,
// the file's end passed, and later writes over parts of earlier ones.
struct Shape {
  size_t at, length;
};
constexpr Shape kShapes[] = {
    {0, kMiB},                        // one whole request
    {1000, 128 << 10},                // inside sectors at both ends
    {4096 - 7, 4096 + 14},            // over a host page, ends in the next ones
    {kMiB - 300, 600},                // across the first chunk's end
    {kMiB - (64 << 10) + 512, kMiB},  // whole sectors across a chunk
    {3 * kMiB + 5, kMiB},             // past the end, a hole before it
    {512, 512},                       // one sector
    {2 * kMiB, 777},                  // a sector and a part, inside the hole's zeros
    {5 * kMiB - 4096, 8192},          // past the end again, page-aligned
    {kMiB / 2, 2 * kMiB + 3},         // over most of what came before
};

void ReadAllDirect(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  void* mem = std::aligned_alloc(4096, kMiB);
  ASSERT_TRUE(mem);
  out->clear();
  for (ssize_t n; (n = ::read(fd, mem, kMiB)) != 0;) {
    ASSERT_GT(n, 0) << std::strerror(errno);
    out->append(static_cast<const char*>(mem), size_t(n));
  }
  std::free(mem);
  ::close(fd);
}

TEST(BoxWrites, EveryShapeLandsInOrderByteForByte) {
  const std::string root = TempRoot() + "/machine";
  std::string data;
  CRYPTO_CONTEXT* ctx = nullptr;
  PFILE_OBJECT control = nullptr;
  OpenBoxOnE(root, "-F 16", &data, &ctx, &control);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fat::FatDriveMounted('E'));
  const std::string path = root + "/drives/E/seams.bin";

  // The writes three times over, each with bytes of its own, so that every
  // overlap tells which of two writes came last.
  std::string want;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  unsigned seed = 100;
  for (int pass = 0; pass < 3; ++pass) {
    for (const Shape& s : kShapes) {
      const std::string bytes = RandomBytes(s.length, ++seed);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(s.at)), ssize_t(bytes.size())) << std::strerror(errno);
      if (want.size() < s.at + s.length) want.resize(s.at + s.length, '\0');
      want.replace(s.at, s.length, bytes);
    }
  }
  // Then a stream of whole-sector writes as a copy makes them, each over
  // half of the one before, faster than the image takes them: many wait
  // their turn in the driver behind the calls (each for the one it
  // overlaps), each with the bytes of its own call.
  const std::string stream = RandomBytes(8 * kMiB, 7);
  g_slowFd = ImageFd(root + "/drives/C/Vandu/BOX1");
  ASSERT_GE(g_slowFd, 0);
  constexpr size_t kCall = 128 << 10, kFrom = 6 * kMiB;
  const int copy = ::open(path.c_str(), O_WRONLY);  // as cp opens
  ASSERT_GE(copy, 0);
  for (size_t k = 0; k < 96; ++k) {
    const size_t at = kFrom + k * kCall / 2;
    const char* bytes = stream.data() + k * 4096 * 3 % (stream.size() - kCall);
    ASSERT_EQ(::pwrite(copy, bytes, kCall, off_t(at)), ssize_t(kCall)) << std::strerror(errno);
    if (want.size() < at + kCall) want.resize(at + kCall, '\0');
    want.replace(at, kCall, bytes, kCall);
  }
  ASSERT_EQ(::fsync(copy), 0);
  ASSERT_EQ(::close(copy), 0);
  ASSERT_EQ(::fsync(fd), 0);
  g_slowFd = -1;
  ASSERT_EQ(::close(fd), 0);

  // Read through the drive past the kernel's pages: what the volume has.
  std::string got;
  ReadAllDirect(path, &got);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);

  // A reader's pages of the file follow what an open for writing only (which
  // goes past them) writes there, and the reader sees the longer file.
  const int reader = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  std::string seen(64 << 10, '\0');
  ASSERT_EQ(::pread(reader, seen.data(), seen.size(), 4096), ssize_t(seen.size()));
  EXPECT_TRUE(seen == want.substr(4096, seen.size()));
  const int writer = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string again = RandomBytes(40000, 8);
  ASSERT_EQ(::pwrite(writer, again.data(), again.size(), 5000), ssize_t(again.size()));
  ASSERT_EQ(::pwrite(writer, again.data(), again.size(), off_t(want.size())), ssize_t(again.size()));
  ASSERT_EQ(::close(writer), 0);
  want.replace(5000, again.size(), again);
  want += again;
  ASSERT_EQ(::pread(reader, seen.data(), seen.size(), 4096), ssize_t(seen.size()));
  EXPECT_TRUE(seen == want.substr(4096, seen.size()));
  std::string tail(again.size() + 10, '\0');
  EXPECT_EQ(::pread(reader, tail.data(), tail.size(), off_t(want.size() - again.size())), ssize_t(again.size()));
  EXPECT_TRUE(tail.substr(0, again.size()) == again);
  ::close(reader);

  // And what the closed box's image holds.
  ASSERT_EQ(UnmountBox(control), 0);
  nt::CloseFile(control);
  const std::string plain = DecryptedImage(ReadHostFile(root + "/drives/C/Vandu/BOX1"), ctx, "box-writes.img");
  crypto_context_free(ctx);
  std::string out;
  EXPECT_TRUE(FsckClean(plain, &out)) << out;
  EXPECT_TRUE(MtoolsRead(plain, "/seams.bin") == want);
}

}  // namespace
