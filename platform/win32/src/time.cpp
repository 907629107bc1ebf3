// Tick counts, system and local time, FILETIME and SYSTEMTIME conversions, the performance counter.
#include "win32/time.h"

#include <time.h>

#include "win32/base.h"

namespace {

constexpr int64_t kEpochDiff = 116444736000000000LL;  // 1601 -> 1970 in 100 ns
constexpr int64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFLL;

int64_t Get(const FILETIME* f) { return static_cast<int64_t>((uint64_t(f->dwHighDateTime) << 32) | f->dwLowDateTime); }
void Put(LPFILETIME f, int64_t v) {
  f->dwLowDateTime = static_cast<DWORD>(uint64_t(v));
  f->dwHighDateTime = static_cast<DWORD>(uint64_t(v) >> 32);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

void ToSystemTime(int64_t ft, LPSYSTEMTIME st) {
  int64_t ms = ft / 10000;
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days - 134774, &y, &m, &d);  // 134774 days from 1601 to 1970
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = static_cast<WORD>(rest / 3600000);
  st->wMinute = static_cast<WORD>(rest / 60000 % 60);
  st->wSecond = static_cast<WORD>(rest / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(rest % 1000);
}

int64_t NowFileTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kEpochDiff + int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// The zone's current offset from UTC, in 100 ns.
int64_t LocalBias() {
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  return int64_t(local.tm_gmtoff) * 10000000;
}

BOOL Bad() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace

ULONGLONG GetTickCount64() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ULONGLONG(ts.tv_sec) * 1000 + ULONGLONG(ts.tv_nsec) / 1000000;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void GetSystemTimeAsFileTime(LPFILETIME t) { Put(t, NowFileTime()); }

void GetSystemTime(LPSYSTEMTIME st) { ToSystemTime(NowFileTime(), st); }

void GetLocalTime(LPSYSTEMTIME st) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  ToSystemTime(NowFileTime() + int64_t(local.tm_gmtoff) * 10000000, st);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st || Get(ft) < 0) return Bad();
  ToSystemTime(Get(ft), st);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft) return Bad();
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned y = st->wYear, m = st->wMonth, d = st->wDay;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1601 || y > 30827 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap) || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
    return Bad();
  int64_t days = DaysFromCivil(y, m, d) + 134774;
  int64_t ms = ((days * 24 + st->wHour) * 60 + st->wMinute) * 60000 + st->wSecond * 1000 + st->wMilliseconds;
  Put(ft, ms * 10000);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  if (!ft || !local) return Bad();
  int64_t v = Get(ft) + LocalBias();
  if (v < 0 || Get(ft) < 0) return Bad();
  Put(local, v);
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft) {
  if (!ft || !local) return Bad();
  int64_t v = Get(local) - LocalBias();
  if (v < 0 || Get(local) < 0 || v > kMaxFileTime) return Bad();
  Put(ft, v);
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return Bad();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  count->QuadPart = LONGLONG(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return Bad();
  frequency->QuadPart = 1000000000;
  return TRUE;
}
