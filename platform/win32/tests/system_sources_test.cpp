// The system generator and the statistics that entropy polls read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "win32/base.h"
#include "win32/bcrypt.h"
#include "win32/errors.h"
#include "win32/statistics.h"
#include "win32/time.h"
#include "win32/winsock2.h"

namespace {

// Checks the random generator and the network, IP and process counters. The counter tests share
// one shape: read, do some work, read again and expect growth. For the host-wide counters the
// bounds are lower limits, since other activity may add to them. LoopbackTraffic supplies the work
// for the network and IP tests. Ft joins the halves of a FILETIME into one count of 100 ns ticks,
// so that times can be compared and subtracted.
ULONGLONG Ft(const FILETIME& f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

TEST(SystemRandom, FillsLargeBuffersAndRejectsOtherGenerators) {
  std::vector<UCHAR> a(1 << 20), b(1 << 20);
  ASSERT_EQ(BCryptGenRandom(nullptr, a.data(), ULONG(a.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  ASSERT_EQ(BCryptGenRandom(nullptr, b.data(), ULONG(b.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  EXPECT_NE(a, b);
  // Every byte value turns up in a megabyte, and no run of zeros is left
  // where a short read would stop.
  std::vector<int> seen(256);
  for (UCHAR v : a) ++seen[v];
  // A megabyte holds each value 1048576 / 256 = 4096 times on average, with a standard deviation
  // of about 64, so random data practically never falls to 3000.
  for (int n : seen) EXPECT_GT(n, 3000);
  EXPECT_NE(std::vector<UCHAR>(a.end() - 64, a.end()), std::vector<UCHAR>(64, 0));

  UCHAR x[4];
  int dummy;
  // With the system-preferred flag the algorithm handle has to be null, and without the flag a
  // null handle is refused. A null buffer is accepted for a length of 0 but not for 4.
  EXPECT_EQ(BCryptGenRandom(&dummy, x, 4, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptGenRandom(nullptr, x, 4, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 4, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 0, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
}

// Loopback bytes are counted by the host's network statistics.
void LoopbackTraffic(int bytes) {
  SOCKET l = socket(AF_INET, SOCK_STREAM, 0), c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ports in use are skipped. The address keeps the port that was bound, and the client connects
  // to it below.
  for (USHORT port = 42400; port < 42800; ++port) {
    a.sin_port = htons(port);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
  }
  ASSERT_EQ(listen(l, 1), 0);
  // The system completes the handshake for a listening socket, so connect returns before accept is
  // called and one thread can play both ends.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SOCKET s = accept(l, nullptr, nullptr);
  // Chunks small enough for the socket buffers, each read before the next.
  std::vector<char> buf(16384, 'x');
  for (int left = bytes; left > 0;) {
    // 1 << 20 bytes go as 64 chunks of 16384, while 4096 bytes go as a single short one.
    const int chunk = left < int(buf.size()) ? left : int(buf.size());
    ASSERT_EQ(send(c, buf.data(), chunk, 0), chunk);
    for (int got = 0; got < chunk;) {
      // TCP may deliver a chunk in pieces, so reading goes on until all of it has arrived. Each
      // piece overwrites the start of buf, as only the amount matters.
      int n = recv(s, buf.data(), chunk - got, 0);
      ASSERT_GT(n, 0);
      got += n;
    }
    left -= chunk;
  }
  for (SOCKET x : {s, c, l}) closesocket(x);
}

TEST(NetStatistics, WorkstationBlockCountsTrafficAndServerBlockAgrees) {
  LPBYTE block = nullptr;
  ASSERT_EQ(NetStatisticsGet(nullptr, SERVICE_WORKSTATION, 0, 0, &block), NERR_Success);
  DWORD size = 0;
  ASSERT_EQ(NetApiBufferSize(block, &size), NERR_Success);
  EXPECT_EQ(size, sizeof(STAT_WORKSTATION_0));
  STAT_WORKSTATION_0 before;
  // Copied out because the block is freed before the second reading.
  std::memcpy(&before, block, sizeof before);
  NetApiBufferFree(block);

  LoopbackTraffic(1 << 20);
  ASSERT_EQ(NetStatisticsGet(nullptr, u"lanmanworkstation", 0, 0, &block), NERR_Success);
  auto* after = reinterpret_cast<LPSTAT_WORKSTATION_0>(block);
  // The payload is both sent and received on this host, so each direction grows by at least its
  // size; headers and other traffic only add to it.
  EXPECT_GE(after->BytesReceived.QuadPart - before.BytesReceived.QuadPart, 1 << 20);
  EXPECT_GE(after->BytesTransmitted.QuadPart - before.BytesTransmitted.QuadPart, 1 << 20);
  EXPECT_GT(after->SmbsReceived.QuadPart, before.SmbsReceived.QuadPart);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  EXPECT_GT(after->StatisticsStartTime.QuadPart, 0);
  EXPECT_LT(ULONGLONG(after->StatisticsStartTime.QuadPart), Ft(now));
  // Saved before the block is freed, for comparison with the server block.
  const LONGLONG sentBefore = after->BytesTransmitted.QuadPart;
  const LONGLONG started = after->StatisticsStartTime.QuadPart;
  NetApiBufferFree(block);

  ASSERT_EQ(NetStatisticsGet(nullptr, SERVICE_SERVER, 0, 0, &block), NERR_Success);
  ASSERT_EQ(NetApiBufferSize(block, &size), NERR_Success);
  EXPECT_EQ(size, sizeof(STAT_SERVER_0));
  auto* server = reinterpret_cast<LPSTAT_SERVER_0>(block);
  // The server block splits the byte count into 32-bit halves. The high half is widened before the
  // shift, or its bits would be lost.
  const LONGLONG sent = LONGLONG(ULONGLONG(server->sts0_bytessent_high) << 32 | server->sts0_bytessent_low);
  EXPECT_GE(sent, sentBefore);
  // One block counts seconds since 1970, the other 100 ns ticks since 1601. The sum must match
  // exactly, so both have to report the same start, on a whole second.
  EXPECT_EQ(ULONGLONG(server->sts0_start) * 10000000 + 116444736000000000ULL, ULONGLONG(started));
  NetApiBufferFree(block);

  EXPECT_EQ(NetStatisticsGet(u"\\\\OTHER", SERVICE_WORKSTATION, 0, 0, &block), DWORD(ERROR_BAD_NETPATH));
  EXPECT_EQ(NetStatisticsGet(nullptr, u"Browser", 0, 0, &block), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(NetStatisticsGet(nullptr, SERVICE_WORKSTATION, 1, 0, &block), DWORD(ERROR_INVALID_LEVEL));
  EXPECT_EQ(NetStatisticsGet(nullptr, SERVICE_WORKSTATION, 0, 1, &block), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(NetApiBufferSize(nullptr, &size), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(IpStatistics, CountsDeliveredDatagrams) {
  MIB_IPSTATS a, b;
  ASSERT_EQ(GetIpStatistics(&a), DWORD(NO_ERROR));
  EXPECT_GT(a.dwDefaultTTL, 0u);
  LoopbackTraffic(4096);
  ASSERT_EQ(GetIpStatistics(&b), DWORD(NO_ERROR));
  EXPECT_GT(b.dwInDelivers, a.dwInDelivers);
  EXPECT_GT(b.dwOutRequests, a.dwOutRequests);
  EXPECT_EQ(GetIpStatistics(nullptr), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(ProcessStatistics, TimesAndIoCountersGrowWithWork) {
  FILETIME idle, kernel, user;
  ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
  // The kernel time reported by GetSystemTimes includes the idle time, so it cannot be the smaller
  // one.
  EXPECT_GE(Ft(kernel), Ft(idle));

  FILETIME created, ended, k0, u0, k1, u1;
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &ended, &k0, &u0));
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The 20000000 ticks allow the creation time to lie up to two seconds ahead of the clock.
  EXPECT_LE(Ft(created), Ft(now) + 20000000);        // the host counts in clock ticks
  EXPECT_GT(Ft(created) + 36000000000ULL, Ft(now));  // this test started within the hour
  // A process that is still running reports zero as its end time.
  EXPECT_EQ(Ft(ended), 0u);
  // Spinning shows up as CPU time (however busy the machine is, within 10 s).
  const DWORD start = GetTickCount();
  // volatile keeps the compiler from dropping a loop whose result is not read.
  volatile ULONGLONG spin = 0;
  // Runs until user and kernel time together have grown by 500000 ticks, which is 50 ms. The
  // elapsed time is an unsigned difference, so the ten-second limit also holds when GetTickCount
  // wraps.
  do {
    for (int i = 0; i < 1000000; ++i) spin = spin + 1;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &ended, &k1, &u1));
  } while (Ft(u1) + Ft(k1) - Ft(u0) - Ft(k0) < 500000 && GetTickCount() - start < 10000);
  EXPECT_GE(Ft(u1) + Ft(k1) - Ft(u0) - Ft(k0), 500000u);

  IO_COUNTERS before, after;
  ASSERT_TRUE(GetProcessIoCounters(GetCurrentProcess(), &before));
  char path[] = "/tmp/vandu-iocount-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<char> data(300000, 'y');
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  close(fd);
  unlink(path);
  ASSERT_TRUE(GetProcessIoCounters(GetCurrentProcess(), &after));
  EXPECT_GE(after.WriteTransferCount - before.WriteTransferCount, data.size());
  EXPECT_GT(after.WriteOperationCount, before.WriteOperationCount);

  EXPECT_FALSE(GetProcessTimes(reinterpret_cast<HANDLE>(0x1234), &created, &ended, &k1, &u1));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(GetProcessIoCounters(GetCurrentProcess(), nullptr));
}

}  // namespace
