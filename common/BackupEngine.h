// The backup engine Vandu_Backup: backup projects of a source folder kept in
// volume sets, behind the IBC interface, with its lists and error codes.
#pragma once
#include "MrvArchive.h"

// Error codes reported through the error pointers of IBC. Codes above 200
// come from the archive library (ARCHIVE_ERR_*).
enum BackupError : DWORD {
  BACKUP_ERR_PROJECT_EXISTS = 11,
  BACKUP_ERR_CREATE_PROJECT = 12,
  BACKUP_ERR_CREATE_DESCRIPTION = 13,
  BACKUP_ERR_CREATE_FILELIST = 14,
  BACKUP_ERR_CREATE_GUID = 15,
  BACKUP_ERR_CREATE_SNAPSHOT = 16,
  BACKUP_ERR_WRITE_SOURCE = 17,
  BACKUP_ERR_CREATE_PROJECT_FILE = 18,
  BACKUP_ERR_WRITE_VERSION = 19,
  BACKUP_ERR_NO_PROJECT = 21,
  BACKUP_ERR_READ_DESCRIPTION = 22,
  BACKUP_ERR_READ_GUID = 23,
  BACKUP_ERR_READ_SOURCE = 24,
  BACKUP_ERR_READ_PROTECTION = 25,
  BACKUP_ERR_READ_VERSION = 26,
  BACKUP_ERR_EXTRACT_SNAPSHOT = 31,
  BACKUP_ERR_READ_SNAPSHOT = 32,
  BACKUP_ERR_EXTRACT_FILELIST = 41,
  BACKUP_ERR_READ_FILELIST = 42,
  BACKUP_ERR_COPY_PROJECT_FILE = 51,
  BACKUP_ERR_CREATE_POINT_FOLDER = 52,
  BACKUP_ERR_FULL_BACKUP = 53,
  BACKUP_ERR_INCREMENTAL_BACKUP = 54,
  BACKUP_ERR_POINT_FILES = 55,
  BACKUP_ERR_STAMP_USED = 56,
  BACKUP_ERR_OLD_PASSWORD = 61,
  BACKUP_ERR_CHANGE_PASSWORD = 62,
  BACKUP_ERR_DELETE_POINT = 71,
  BACKUP_ERR_RESTORE_FOLDER = 81,
  BACKUP_ERR_POINT_LIST = 101,
  BACKUP_ERR_POINT_SNAPSHOT = 102,
  BACKUP_ERR_NO_POINT = 103,
  BACKUP_ERR_SORT = 104,
  BACKUP_ERR_STRING = 105,
  BACKUP_ERR_BAD_NAME = 106,
  BACKUP_ERR_OPEN_ARCHIVE = 107,
  BACKUP_ERR_EXTRACT_ARCHIVE = 108,
  BACKUP_ERR_ADD_FOLDER = 109,
  BACKUP_ERR_ADD_FILE = 110,
  BACKUP_ERR_CREATE_ARCHIVE = 111,
  BACKUP_ERR_NO_KEY_PROVIDER = 113,
};

// One backup point, oldest first in a project.
struct BackupPoint {
  char stamp[16];  // YYYYMMDDhhmmss and two zero bytes
  ULONGLONG volumeCount;
  char* note;  // GBK, owned by the list holding the record
};

// One file or folder (name ending in a backslash) of a point.
struct PointFileRecord {
  WCHAR stamp[15];  // point whose archive holds the data; all '0' for a folder
  ULONGLONG storedSize;
  ULONGLONG originalSize;
  WCHAR* name;  // relative to the source folder, owned by the list
};

class IBrokenPointList {
 public:
  virtual ~IBrokenPointList() = default;
  virtual DWORD GetCount() = 0;
  virtual DWORD GetAt(DWORD index) = 0;
};

class IPointList {
 public:
  virtual ~IPointList() = default;
  virtual DWORD GetCount() = 0;
  virtual BackupPoint* GetAt(BackupPoint* out, DWORD index) = 0;
};

class IPointFileList {
 public:
  virtual ~IPointFileList() = default;
  virtual DWORD GetCount() = 0;
  virtual PointFileRecord* GetAt(PointFileRecord* out, DWORD index) = 0;
};

// Cancel flags may be set from another thread; non-zero asks to stop.
typedef volatile LONG* BackupCancel;

class IBC {
 public:
  virtual ~IBC() = default;
  virtual BOOL ReadProjectHeader(LPCWSTR projectFile, BYTE* protectionType, LPSTR guid, DWORD guidLength) = 0;
  virtual IBrokenPointList* GetBrokenPoints() = 0;
  virtual BOOL Backup(LPCWSTR source, DWORD splitLow, DWORD splitHigh, BackupCancel cancel, ULONGLONG* progress,
                      DWORD compression, DWORD cryptMode, LPCSTR note, DWORD* error) = 0;
  virtual BOOL RestorePoint(LPCWSTR destination, LPCWSTR stamp, BackupCancel cancel, ULONGLONG* progress,
                            BOOL intoDestination, DWORD* error, LPCWSTR subFolder) = 0;
  virtual BOOL OpenProject(LPCWSTR projectFile, LPCSTR password, IDataKeyProvider* provider, BYTE* protectionType,
                           LPSTR guid, DWORD guidLength, LPWSTR source, DWORD sourceLength, LPSTR description,
                           DWORD descriptionLength, DWORD* error) = 0;
  virtual IPointList* GetPointList(DWORD* unused) = 0;
  virtual IPointFileList* GetPointFileList(LPCWSTR stamp, void* unused) = 0;
  virtual BOOL CreateProject(LPCWSTR folder, LPCSTR description, LPCSTR guid, LPCWSTR source, LPCSTR password,
                             IDataKeyProvider* provider, BYTE protectionType, DWORD* error) = 0;
  virtual BOOL DeletePoint(LPCWSTR stamp, BackupCancel cancel, ULONGLONG* progress, DWORD* error) = 0;
  virtual BOOL ChangePassword(LPCSTR oldPassword, LPCSTR newPassword, IDataKeyProvider* provider,
                              BYTE newProtectionType, DWORD* error) = 0;
  virtual BOOL ExtractFiles(LPCWSTR stamp, LPCWSTR name, LPCWSTR destination, BackupCancel cancel, ULONGLONG* progress,
                            DWORD* error) = 0;
  virtual BOOL GetErrorText(DWORD code, LPSTR buffer, DWORD length) = 0;
  virtual BOOL GetBackupSize(LPCWSTR source, ULONGLONG* size) = 0;
  virtual BOOL GetRestoreSize(LPCWSTR stamp, ULONGLONG* size) = 0;
  virtual BOOL GetDeleteSize(LPCWSTR stamp, ULONGLONG* size) = 0;
  virtual BOOL GetExtractSize(LPCWSTR stamp, LPCWSTR prefix, ULONGLONG* size) = 0;
  virtual void ReleasePointFileList(IPointFileList* list) = 0;
  virtual void ReleasePointList(IPointList* list) = 0;
  virtual void ReleaseBrokenPoints(IBrokenPointList* list) = 0;
  virtual IResultList* GetFailureList() = 0;
  virtual void ReleaseFailureList(IResultList* list) = 0;
  virtual void Release() = 0;
};

extern "C" {
VANDU_EXPORT IBC* CreateIBC();
VANDU_EXPORT int BackupInit();
VANDU_EXPORT void BackupExit();
}
