// System statistics that entropy polls read: the network statistics of the
// NetAPI (lmstats), the IP statistics of the IP Helper, and the system's and
// a process's times and I/O counters. Values are the host's counters; fields
// with no host counterpart are 0.
#pragma once
#include "win32/types.h"

typedef DWORD NET_API_STATUS;
#define NERR_Success 0
#define SERVICE_WORKSTATION u"LanmanWorkstation"
#define SERVICE_SERVER u"LanmanServer"

typedef struct _STAT_WORKSTATION_0 {
  LARGE_INTEGER StatisticsStartTime;  // FILETIME of the host's boot
  LARGE_INTEGER BytesReceived;
  LARGE_INTEGER SmbsReceived;  // packets received
  LARGE_INTEGER PagingReadBytesRequested;
  LARGE_INTEGER NonPagingReadBytesRequested;
  LARGE_INTEGER CacheReadBytesRequested;
  LARGE_INTEGER NetworkReadBytesRequested;
  LARGE_INTEGER BytesTransmitted;
  LARGE_INTEGER SmbsTransmitted;  // packets sent
  LARGE_INTEGER PagingWriteBytesRequested;
  LARGE_INTEGER NonPagingWriteBytesRequested;
  LARGE_INTEGER CacheWriteBytesRequested;
  LARGE_INTEGER NetworkWriteBytesRequested;
  DWORD InitiallyFailedOperations;
  DWORD FailedCompletionOperations;
  DWORD ReadOperations;
  DWORD RandomReadOperations;
  DWORD ReadSmbs;
  DWORD LargeReadSmbs;
  DWORD SmallReadSmbs;
  DWORD WriteOperations;
  DWORD RandomWriteOperations;
  DWORD WriteSmbs;
  DWORD LargeWriteSmbs;
  DWORD SmallWriteSmbs;
  DWORD RawReadsDenied;
  DWORD RawWritesDenied;
  DWORD NetworkErrors;  // receive and send errors
  DWORD Sessions;
  DWORD FailedSessions;
  DWORD Reconnects;
  DWORD CoreConnects;
  DWORD Lanman20Connects;
  DWORD Lanman21Connects;
  DWORD LanmanNtConnects;
  DWORD ServerDisconnects;
  DWORD HungSessions;
  DWORD UseCount;
  DWORD FailedUseCount;
  DWORD CurrentCommands;
} STAT_WORKSTATION_0, *LPSTAT_WORKSTATION_0;

typedef struct _STAT_SERVER_0 {
  DWORD sts0_start;  // seconds since 1970 of the host's boot
  DWORD sts0_fopens;
  DWORD sts0_devopens;
  DWORD sts0_jobsqueued;
  DWORD sts0_sopens;
  DWORD sts0_stimedout;
  DWORD sts0_serrorout;  // receive and send errors
  DWORD sts0_pwerrors;
  DWORD sts0_permerrors;
  DWORD sts0_syserrors;
  DWORD sts0_bytessent_low;
  DWORD sts0_bytessent_high;
  DWORD sts0_bytesrcvd_low;
  DWORD sts0_bytesrcvd_high;
  DWORD sts0_avresponse;
  DWORD sts0_reqbufneed;
  DWORD sts0_bigbufneed;
} STAT_SERVER_0, *LPSTAT_SERVER_0;

// This machine only (server NULL, else ERROR_BAD_NETPATH); service
// SERVICE_WORKSTATION or SERVICE_SERVER (else ERROR_INVALID_PARAMETER); level
// 0 (else ERROR_INVALID_LEVEL); options 0. *buffer is freed with
// NetApiBufferFree. ERROR_NOT_SUPPORTED when the host has no network counters.
NET_API_STATUS NetStatisticsGet(LPCWSTR server, LPCWSTR service, DWORD level, DWORD options, LPBYTE* buffer);
NET_API_STATUS NetApiBufferSize(LPVOID buffer, LPDWORD byteCount);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

typedef struct _MIB_IPSTATS {
  DWORD dwForwarding;
  DWORD dwDefaultTTL;
  DWORD dwInReceives;
  DWORD dwInHdrErrors;
  DWORD dwInAddrErrors;
  DWORD dwForwDatagrams;
  DWORD dwInUnknownProtos;
  DWORD dwInDiscards;
  DWORD dwInDelivers;
  DWORD dwOutRequests;
  DWORD dwRoutingDiscards;
  DWORD dwOutDiscards;
  DWORD dwOutNoRoutes;
  DWORD dwReasmTimeout;
  DWORD dwReasmReqds;
  DWORD dwReasmOks;
  DWORD dwReasmFails;
  DWORD dwFragOks;
  DWORD dwFragFails;
  DWORD dwFragCreates;
  DWORD dwNumIf;
  DWORD dwNumAddr;
  DWORD dwNumRoutes;
} MIB_IPSTATS, *PMIB_IPSTATS;

// NO_ERROR, ERROR_INVALID_PARAMETER for a null record, ERROR_NOT_SUPPORTED
// when the host has no IP counters.
ULONG GetIpStatistics(PMIB_IPSTATS statistics);

// Idle, kernel (idle included, as on Windows) and user time of all
// processors, in 100 ns.
BOOL GetSystemTimes(LPFILETIME idleTime, LPFILETIME kernelTime, LPFILETIME userTime);

// A running process of this machine, or GetCurrentProcess(). Creation and
// exit times are FILETIMEs (exit is 0 while it runs); kernel and user
// times count 100 ns.
BOOL GetProcessTimes(HANDLE process, LPFILETIME creationTime, LPFILETIME exitTime, LPFILETIME kernelTime,
                     LPFILETIME userTime);

typedef struct _IO_COUNTERS {
  ULONGLONG ReadOperationCount;
  ULONGLONG WriteOperationCount;
  ULONGLONG OtherOperationCount;
  ULONGLONG ReadTransferCount;
  ULONGLONG WriteTransferCount;
  ULONGLONG OtherTransferCount;
} IO_COUNTERS, *PIO_COUNTERS;

BOOL GetProcessIoCounters(HANDLE process, PIO_COUNTERS counters);
