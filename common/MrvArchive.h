// The archive object interface of the MrvArchive library: backup volume
// sets (.vkb) behind IMrvArchive, the records that cross it, and the key
// provider through which key-protected volumes wrap their data keys.
#pragma once
#include <win32/types.h>
#include <win32/errors.h>
#include <win32/base.h>
#include <win32/files.h>

#include <cstdint>

#include "ArchiveConstants.h"
#include "VanduExport.h"

// The records below stay inside the process: natural layout.

// One entry of an open volume set.
struct ArchiveEntry {
  WCHAR name[260];
  ULONGLONG originalSize;
  ULONGLONG storedSize;
  ULONGLONG dataOffset;
  DWORD nameLength;  // UTF-16 units
  DWORD nameOffset;
  DWORD attributes;
  FILETIME creationTime;
  FILETIME lastWriteTime;
  FILETIME lastAccessTime;
  DWORD crc32;
  BYTE pieceState;
  ULONGLONG volumePosition;  // 1-based, among the open volumes
};

// One file that could not be added (kind 1) or extracted (kind 2).
struct FailureRecord {
  WCHAR path[522];
  DWORD kind;
  DWORD error;
  char message[500];  // GBK
};

// Wraps and unwraps the 32-byte data keys of protection types 2 and 4 with
// the logged-on key item. The service client passes an object of this kind
// that forwards to its Encrypt_Data_Key and Decrypt_Data_Key requests.
class IDataKeyProvider {
 public:
  // in: 32 bytes, out: 32 bytes, length 32. Non-zero on success.
  virtual BOOL Encrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) = 0;
  virtual BOOL Decrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) = 0;

 protected:
  ~IDataKeyProvider() = default;
};

class IEntryList {
 public:
  virtual ~IEntryList() = default;
  // Index at or beyond the count gives a record of zeros.
  virtual void GetAt(ArchiveEntry* out, DWORD index) = 0;
  virtual DWORD GetCount() = 0;
  // Index + 1 of the record with exactly this name, 0 when none; the list
  // must be sorted.
  virtual DWORD Find(LPCWSTR name) = 0;
  virtual void Sort() = 0;
};

class IResultList {
 public:
  virtual ~IResultList() = default;
  virtual DWORD GetCount() = 0;
  // Index below the count; otherwise a record of zeros.
  virtual void GetAt(FailureRecord* out, DWORD index) = 0;
};

// Cancel flags may be set from another thread; non-zero means stop.
typedef volatile LONG* ArchiveCancel;

class IMrvArchive {
 public:
  virtual ~IMrvArchive() = default;
  virtual BOOL GetLastVolumeNumber(ULONGLONG* number) = 0;
  virtual BOOL Open(LPCWSTR path, LPCSTR password, IDataKeyProvider* provider, DWORD* error) = 0;
  virtual void Close() = 0;
  // FALSE when a directory could not be written.
  virtual BOOL Commit() = 0;
  virtual BOOL CreateVolumeSet(LPCWSTR path, DWORD compression, DWORD cryptMode, BYTE protectionType, LPCSTR password,
                               IDataKeyProvider* provider, DWORD splitLow, DWORD splitHigh, DWORD reserved) = 0;
  virtual BOOL ReservedQuery(void* argument) = 0;
  virtual BOOL AddFile(LPCWSTR source, ULONGLONG* progress, ArchiveCancel cancel, FailureRecord* record,
                       LPCWSTR setFolder) = 0;
  virtual BOOL AddFolder(LPCWSTR source, ULONGLONG* progress, ArchiveCancel cancel, LPCWSTR setFolder) = 0;
  virtual BOOL AddFolderEntry(LPCWSTR source, WIN32_FIND_DATAW findData, LPCWSTR setFolder) = 0;
  virtual BOOL DeleteEntry(LPCWSTR name, BOOL flag, DWORD ignored) = 0;
  virtual BOOL Extract(LPCWSTR name, LPCWSTR destination, ULONGLONG* progress, ArchiveCancel cancel, BOOL leaveTimes,
                       DWORD* error, BOOL fullName) = 0;
  virtual BOOL ReservedAction(void* a, void* b, void* c, void* d, void* e) = 0;
  virtual BOOL IsOpen() = 0;
  virtual BOOL ChangeProtection(LPCSTR oldPassword, LPCSTR newPassword, IDataKeyProvider* provider,
                                BYTE newProtectionType, DWORD* error) = 0;
  virtual ULONGLONG GetEntriesSize(LPCWSTR prefix, ArchiveCancel cancel) = 0;
  virtual ULONGLONG GetDiskFolderSize(LPCWSTR path, ArchiveCancel cancel) = 0;
  virtual BOOL GetProtectionType(BYTE* type) = 0;
  virtual IEntryList* GetEntryList() = 0;
  virtual void ReleaseList(IEntryList* list) = 0;
  virtual void ReleaseList(IResultList* list) = 0;
  virtual IResultList* GetFailureList() = 0;
  virtual BOOL ExtractEntry(LPCWSTR name, LPCWSTR destination, ULONGLONG* progress, ArchiveCancel cancel,
                            BOOL leaveTimes, DWORD* error, BOOL fullName) = 0;
  virtual BOOL SortEntries() = 0;
};

// One file for MrvArchiveAddFiles: its path and the folder inside the set
// (absent: the top). With `known` (its attributes, times and size, as a
// listing of its folder told them just before), the file is not looked up
// again before it is opened.
struct MrvAddItem {
  LPCWSTR source;
  LPCWSTR setFolder;
  const WIN32_FILE_ATTRIBUTE_DATA* known = nullptr;
};
// Told each file's outcome as AddFile would return it, with its record;
// FALSE stops the adding.
typedef BOOL (*MrvAddResult)(void* context, size_t index, BOOL added, const FailureRecord* record);

// Told each record of the open set as GetEntryList would list it (a split
// file once, with its pieces' sizes summed); the name is valid for the call
// only. FALSE stops the visit.
typedef BOOL (*MrvEntryVisit)(void* context, LPCWSTR name, DWORD nameLength, DWORD attributes, ULONGLONG originalSize,
                              ULONGLONG storedSize);

extern "C" {
VANDU_EXPORT IMrvArchive* create_MrvArchive();
VANDU_EXPORT void delete_MrvArchive(IMrvArchive* object);
// Reads the file entry `name` of the open set of an object made by
// create_MrvArchive into `buffer`, without a copy on the disk. `size` gets
// the entry's size; FALSE with ERROR_MORE_DATA when `capacity` is smaller,
// ERROR_FILE_NOT_FOUND when there is no such file entry.
VANDU_EXPORT BOOL MrvArchiveReadEntry(IMrvArchive* archive, LPCWSTR name, BYTE* buffer, size_t capacity, size_t* size,
                                      DWORD* error);
// Stores files of an object made by create_MrvArchive one after the other,
// with the bytes and entries that AddFile calls in that order would make,
// while the files behind the one being stored are read and compressed on
// worker threads. FALSE when the set is not open or `done` stopped it.
VANDU_EXPORT BOOL MrvArchiveAddFiles(IMrvArchive* archive, const MrvAddItem* items, size_t count, ULONGLONG* progress,
                                     ArchiveCancel cancel, MrvAddResult done, void* context);
// Visits the records of the open set of an object made by create_MrvArchive
// in list order without building a list. FALSE when the set is not open or
// `visit` stopped.
// Stores `size` bytes at `data` as the top-level file entry `name` of the
// open set of an object made by create_MrvArchive, with the attributes and
// times of `info` (its size is `size`), as AddFile stores a file of those
// bytes, in one compressed stream; an entry of that name is replaced once
// the new one is stored. The bytes never pass through a file.
VANDU_EXPORT BOOL MrvArchiveAddBytes(IMrvArchive* archive, LPCWSTR name, const BYTE* data, size_t size,
                                     const WIN32_FILE_ATTRIBUTE_DATA* info, FailureRecord* record);
// The same for bytes that `read` hands out, on a thread of the archive's,
// until it gives nothing: up to `capacity` bytes into `buffer` a call, the
// number given returned. The entry's sizes are those read.
typedef size_t (*MrvReadSource)(void* context, BYTE* buffer, size_t capacity);
VANDU_EXPORT BOOL MrvArchiveAddStream(IMrvArchive* archive, LPCWSTR name, const WIN32_FILE_ATTRIBUTE_DATA* info,
                                      MrvReadSource read, void* context, FailureRecord* record);
VANDU_EXPORT BOOL MrvArchiveVisitEntries(IMrvArchive* archive, MrvEntryVisit visit, void* context);
// The same visit of the set at `path`, opened for it alone (whatever set
// the object had open is closed, and none is open afterwards): its
// directories are read a chunk at a time as they are visited, so that a
// large set's records are never held. FALSE with `error` as Open sets it
// when the set cannot be opened, when a directory is damaged (`visit` may
// have been told records before), or when `visit` stopped.
VANDU_EXPORT BOOL MrvArchiveVisitSet(IMrvArchive* archive, LPCWSTR path, LPCSTR password, IDataKeyProvider* provider,
                                     MrvEntryVisit visit, void* context, DWORD* error);
VANDU_EXPORT int MrvArchiveInit();
VANDU_EXPORT void MrvArchiveExit();
}
