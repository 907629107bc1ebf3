// System statistics from the host's /proc counters.
#include "win32/statistics.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "win32/base.h"
#include "win32/errors.h"
#include "win32/process.h"
#include "win32/procfs.h"

namespace {

// Answers Windows statistics calls by parsing the host's /proc text and converting it to Windows
// units and structures. Each query reads its file again, so results are snapshots, while the tick
// rate is looked up once and kept. Times come from clock ticks or seconds since 1970 and are moved
// to the 1601 epoch with this constant. NetStatisticsGet hands out buffers with a size header in
// front of the data, and NetApiBufferSize and NetApiBufferFree step back to that header, so they
// need the exact pointer it returned.
constexpr uint64_t kEpochDiff = 116444736000000000ULL;  // 1601 -> 1970 in 100 ns

bool ReadText(const std::string& path, std::string* out) { return vandu::procfs::Read(path, out) == 0; }

// At 100 ticks a second one tick is 100000 units, so 250 ticks become 25000000, or 2.5 seconds.
uint64_t TicksTo100ns(uint64_t ticks) {
  static const uint64_t hz = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? uint64_t(v) : 100u;
  }();
  return ticks * (10000000 / hz);
}

void Put(LPFILETIME f, uint64_t v) {
  f->dwLowDateTime = DWORD(v);
  f->dwHighDateTime = DWORD(v >> 32);
}

void Put(LARGE_INTEGER* l, uint64_t v) { l->QuadPart = LONGLONG(v); }

// Seconds since 1970 of the host's boot; 0 when unknown.
uint64_t BootTime() {
  std::string s;
  if (!ReadText("/proc/stat", &s)) return 0;
  // The leading newline ties the match to the start of a line, and 7 is the length of the searched
  // text, so parsing starts at the number.
  const size_t at = s.find("\nbtime ");
  return at == std::string::npos ? 0 : std::strtoull(s.c_str() + at + 7, nullptr, 10);
}

struct NetTotals {
  uint64_t rxBytes = 0, rxPackets = 0, rxErrors = 0, txBytes = 0, txPackets = 0, txErrors = 0;
};

// Adds up the counters of every interface listed, loopback included. The sums go on top of what t
// holds, so the caller passes a fresh, zeroed NetTotals.
bool ReadNetTotals(NetTotals* t) {
  std::string s;
  if (!ReadText("/proc/net/dev", &s)) return false;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    std::istringstream f(line.substr(colon + 1));
    // Columns missing from a line stay zero. The first eight are receive counters and the next
    // eight transmit counters, which is why sent bytes are at index 8.
    uint64_t v[16] = {};
    for (auto& x : v) f >> x;
    t->rxBytes += v[0], t->rxPackets += v[1], t->rxErrors += v[2];
    t->txBytes += v[8], t->txPackets += v[9], t->txErrors += v[10];
  }
  return true;
}

// Header placed before each buffer given to a caller. The alignment puts data 16 bytes in, so the
// statistics structures can be laid over it.
struct Buffer {
  DWORD size;
  alignas(16) BYTE data[1];
};

LPBYTE NewBuffer(DWORD size) {
  // calloc zeroes the block, so the statistics fields that NetStatisticsGet doesn't fill read as
  // 0.
  void* p = std::calloc(1, offsetof(Buffer, data) + size);
  if (!p) return nullptr;
  auto* b = static_cast<Buffer*>(p);
  b->size = size;
  return b->data;
}

Buffer* BufferOf(LPVOID data) { return reinterpret_cast<Buffer*>(static_cast<BYTE*>(data) - offsetof(Buffer, data)); }

// Folds only the ASCII letters a to z. The final comparison makes both strings end together, so
// "ab" equals "AB" but not "ABC".
bool SameText(LPCWSTR a, const char16_t* b) {
  for (; *a && *b; ++a, ++b) {
    char16_t x = *a >= u'a' && *a <= u'z' ? char16_t(*a - 32) : *a;
    char16_t y = *b >= u'a' && *b <= u'z' ? char16_t(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// /proc/<pid>/<name> of a process handle, or false with the last error set.
bool ProcFile(HANDLE process, const char* name, std::string* out) {
  // The current-process handle is matched by value and gets the caller's own id, without a call to
  // GetProcessId.
  const DWORD pid = process == GetCurrentProcess() ? GetCurrentProcessId() : GetProcessId(process);
  if (!pid) return false;  // GetProcessId set the error
  if (!ReadText("/proc/" + std::to_string(pid) + "/" + name, out)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  return true;
}

}  // namespace

NET_API_STATUS NetStatisticsGet(LPCWSTR server, LPCWSTR service, DWORD level, DWORD options, LPBYTE* buffer) {
  // A null or empty server name means this machine. The order of these checks decides which error
  // is reported when several arguments are bad, and errors are returned directly, not through the
  // last error.
  if (server && *server) return ERROR_BAD_NETPATH;
  if (!buffer || !service || options != 0) return ERROR_INVALID_PARAMETER;
  const bool workstation = SameText(service, SERVICE_WORKSTATION);
  if (!workstation && !SameText(service, SERVICE_SERVER)) return ERROR_INVALID_PARAMETER;
  if (level != 0) return ERROR_INVALID_LEVEL;
  NetTotals t;
  if (!ReadNetTotals(&t)) return ERROR_NOT_SUPPORTED;
  const uint64_t boot = BootTime();
  if (workstation) {
    auto* s = reinterpret_cast<LPSTAT_WORKSTATION_0>(NewBuffer(sizeof(STAT_WORKSTATION_0)));
    if (!s) return ERROR_NOT_ENOUGH_MEMORY;
    // An unknown boot time stays 0 instead of turning into the date 1970.
    Put(&s->StatisticsStartTime, boot ? boot * 10000000 + kEpochDiff : 0);
    Put(&s->BytesReceived, t.rxBytes);
    Put(&s->SmbsReceived, t.rxPackets);
    Put(&s->BytesTransmitted, t.txBytes);
    Put(&s->SmbsTransmitted, t.txPackets);
    s->NetworkErrors = DWORD(t.rxErrors + t.txErrors);
    *buffer = reinterpret_cast<LPBYTE>(s);
  } else {
    auto* s = reinterpret_cast<LPSTAT_SERVER_0>(NewBuffer(sizeof(STAT_SERVER_0)));
    if (!s) return ERROR_NOT_ENOUGH_MEMORY;
    s->sts0_start = DWORD(boot);
    s->sts0_serrorout = DWORD(t.rxErrors + t.txErrors);
    // Byte totals are split over two 32-bit fields: 4294967301 is stored as high 1 and low 5.
    s->sts0_bytessent_low = DWORD(t.txBytes);
    s->sts0_bytessent_high = DWORD(t.txBytes >> 32);
    s->sts0_bytesrcvd_low = DWORD(t.rxBytes);
    s->sts0_bytesrcvd_high = DWORD(t.rxBytes >> 32);
    *buffer = reinterpret_cast<LPBYTE>(s);
  }
  return NERR_Success;
}

NET_API_STATUS NetApiBufferSize(LPVOID buffer, LPDWORD byteCount) {
  if (!buffer || !byteCount) return ERROR_INVALID_PARAMETER;
  *byteCount = BufferOf(buffer)->size;
  return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  // A null buffer counts as success. Otherwise the header address is freed, since that is what
  // calloc returned.
  if (buffer) std::free(BufferOf(buffer));
  return NERR_Success;
}

ULONG GetIpStatistics(PMIB_IPSTATS st) {
  if (!st) return ERROR_INVALID_PARAMETER;
  std::string s;
  if (!ReadText("/proc/net/snmp", &s)) return ERROR_NOT_SUPPORTED;
  // Two "Ip:" lines: the field names, then their values.
  std::istringstream in(s);
  std::string line, names;
  // Values are paired with the names in the heading line, so the lookups below don't depend on
  // column order.
  std::map<std::string, uint64_t> v;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "Ip:") != 0) continue;
    if (names.empty()) {
      names = line.substr(3);
      continue;
    }
    std::istringstream n(names), x(line.substr(3));
    std::string name;
    uint64_t value;
    while (n >> name && x >> value) v[name] = value;
    break;
  }
  // Checked before st is touched, so a failed call leaves the caller's structure as it was.
  if (v.empty()) return ERROR_NOT_SUPPORTED;
  // A counter the host doesn't list becomes 0, and larger values keep their low 32 bits.
  auto get = [&](const char* name) { return DWORD(v.count(name) ? v[name] : 0); };
  std::memset(st, 0, sizeof *st);
  st->dwForwarding = get("Forwarding");
  st->dwDefaultTTL = get("DefaultTTL");
  st->dwInReceives = get("InReceives");
  st->dwInHdrErrors = get("InHdrErrors");
  st->dwInAddrErrors = get("InAddrErrors");
  st->dwForwDatagrams = get("ForwDatagrams");
  st->dwInUnknownProtos = get("InUnknownProtos");
  st->dwInDiscards = get("InDiscards");
  st->dwInDelivers = get("InDelivers");
  st->dwOutRequests = get("OutRequests");
  st->dwOutDiscards = get("OutDiscards");
  st->dwOutNoRoutes = get("OutNoRoutes");
  st->dwReasmTimeout = get("ReasmTimeout");
  st->dwReasmReqds = get("ReasmReqds");
  st->dwReasmOks = get("ReasmOKs");
  st->dwReasmFails = get("ReasmFails");
  st->dwFragOks = get("FragOKs");
  st->dwFragFails = get("FragFails");
  st->dwFragCreates = get("FragCreates");
  return NO_ERROR;
}

BOOL GetSystemTimes(LPFILETIME idle, LPFILETIME kernel, LPFILETIME user) {
  std::string s;
  // The space after "cpu" selects the line that sums all processors, not "cpu0" and its like.
  if (!ReadText("/proc/stat", &s) || s.compare(0, 4, "cpu ") != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::istringstream in(s.substr(4));
  uint64_t usr = 0, nice = 0, sys = 0, idl = 0, iowait = 0, irq = 0, softirq = 0;
  in >> usr >> nice >> sys >> idl >> iowait >> irq >> softirq;
  const uint64_t idleTicks = idl + iowait;
  if (idle) Put(idle, TicksTo100ns(idleTicks));
  // Windows counts idle time as kernel time, and callers subtract it again. With 33 system and
  // interrupt ticks and 500 idle ones, kernel covers 533 ticks and idle 500.
  if (kernel) Put(kernel, TicksTo100ns(sys + irq + softirq + idleTicks));
  if (user) Put(user, TicksTo100ns(usr + nice));
  return TRUE;
}

BOOL GetProcessTimes(HANDLE process, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel, LPFILETIME user) {
  // Unlike in GetSystemTimes, all four outputs are required.
  if (!creation || !exit || !kernel || !user) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string s;
  if (!ProcFile(process, "stat", &s)) return FALSE;
  // Fields after the parenthesised name, which may hold spaces: state is 3.
  const size_t close = s.rfind(')');
  if (close == std::string::npos) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::istringstream in(s.substr(close + 1));
  std::vector<std::string> f(1, std::string());  // f[1] is field 3
  for (std::string w; in >> w;) f.push_back(w);
  // Field 22, the last one needed, sits at f[20], so at least 21 entries must be present.
  if (f.size() < 21) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Field n is at index n - 2: num(14) reads f[12].
  auto num = [&](size_t field) { return std::strtoull(f[field - 2].c_str(), nullptr, 10); };
  Put(user, TicksTo100ns(num(14)));
  Put(kernel, TicksTo100ns(num(15)));
  // The start time is given in ticks since boot, so the boot time is added to make it absolute.
  Put(creation, BootTime() * 10000000 + kEpochDiff + TicksTo100ns(num(22)));
  Put(exit, 0);
  return TRUE;
}

BOOL GetProcessIoCounters(HANDLE process, PIO_COUNTERS counters) {
  if (!counters) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string s;
  if (!ProcFile(process, "io", &s)) return FALSE;
  std::istringstream in(s);
  // Keys keep their colon because the extraction splits at white space. A name that is absent
  // reads as 0 through operator[].
  std::map<std::string, uint64_t> v;
  std::string name;
  uint64_t value;
  while (in >> name >> value) v[name] = value;
  std::memset(counters, 0, sizeof *counters);
  counters->ReadOperationCount = v["syscr:"];
  counters->WriteOperationCount = v["syscw:"];
  counters->ReadTransferCount = v["rchar:"];
  counters->WriteTransferCount = v["wchar:"];
  return TRUE;
}
