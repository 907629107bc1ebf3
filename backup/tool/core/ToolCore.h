// The backup tool's pieces below its dialogs: the command line, the
// last-backup record on a safe box, the key provider from the service, the
// ".ibp" file type and the small shared utilities.
#pragma once
#include <BackupEngine.h>
#include <ClipboardText.h>
#include <RemoteService.h>

#include <string>

// The open backup project, copied into the run dialogs and their jobs.
struct ProjectInfo {
  std::u16string path;      // the ".ibp" file
  std::u16string name;      // its file name without folder and ".ibp"
  std::u16string password;  // the one that opened it; empty for types 1 and 2
  char description[260] = {};
  char guid[100] = {};
  char16_t source[260] = {};
  BYTE protectionType = 1;
  BYTE openFlag = 1;
};

// ---- command line ----

enum BackupToolMode : DWORD { MODE_BACKUP = 1, MODE_RESTORE = 2, MODE_MANAGER = 3 };

struct BackupCommandLine {
  DWORD mode = MODE_MANAGER;
  char driveLetter = 0;
  std::u16string boxName;
};

// Splits an ANSI command line into tokens as the tool reads it: blanks
// separate, a token opened by a double quote ends at a quote followed by
// white space or the end of the line.
void SplitBackupCommandLine(const std::string& line, std::string tokens[], int capacity, int* count);
// Fills mode, drive letter and box name from an ANSI command line.
void ParseBackupCommandLine(const std::string& line, BackupCommandLine* out);
// The same from the process command line.
void ParseBackupCommandLine(BackupCommandLine* out);

// ---- last-backup record (hidden folder at the root of a safe box) ----

class CLastBackupRecord {
 public:
  virtual ~CLastBackupRecord() = default;
  // The thread's last error tells why it failed (ERROR_DISK_FULL for a full box).
  BOOL WriteLastBackupRecord(const std::u16string& drive, const std::u16string& guid, const std::u16string& path);
  BOOL ReadLastBackupRecord(const std::u16string& drive, std::u16string* guid, std::u16string* path);
  // Every drive that holds the project at the same path with the same GUID.
  BOOL FindLastBackupDrive(const std::u16string& path, const std::u16string& guid, std::u16string* found,
                           DWORD capacity, DWORD* count);
  BOOL RecordNamesProject(const std::u16string& drive, const std::u16string& guid);
};

// ---- service readiness and the key provider ----

// A fresh connection to the service with a key item present and logged on;
// the caller owns one reference. Shows 59483, 59472 or 59473 and returns
// FALSE otherwise.
BOOL CheckServiceReady(IRemoteService** out);

// The archive library's key provider over the service's Encrypt_Data_Key and
// Decrypt_Data_Key requests. Holds no reference of its own.
class ServiceKeyProvider final : public IDataKeyProvider {
 public:
  explicit ServiceKeyProvider(IRemoteService* remote = nullptr) : remote_(remote) {}
  BOOL Encrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) override;
  BOOL Decrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) override;
  IRemoteService* remote() const { return remote_; }

 private:
  IRemoteService* remote_;
};

// One reference to the service for one operation: taken by Acquire for
// protection types 2 and 4 only, released once when the object goes (after
// the engine object that used it).
class KeyProviderRef {
 public:
  KeyProviderRef() = default;
  ~KeyProviderRef() { Reset(); }
  KeyProviderRef(const KeyProviderRef&) = delete;
  KeyProviderRef& operator=(const KeyProviderRef&) = delete;
  static bool Needed(DWORD protectionType) { return protectionType == 2 || protectionType == 4; }
  // TRUE when no provider is needed or one is held now (CheckServiceReady).
  BOOL Acquire(DWORD protectionType);
  // The provider for the engine; null when none is held.
  IDataKeyProvider* get() { return provider_.remote() ? &provider_ : nullptr; }
  void Reset();

 private:
  ServiceKeyProvider provider_;
};

// ---- ".ibp" file type ----

class CIbpAssociation {
 public:
  virtual ~CIbpAssociation() = default;
  BOOL Register();
  BOOL IsInPlace(const std::u16string& extension, const std::u16string& programPath);
  BOOL Write(const std::u16string& extension, const std::u16string& programPath);
  // The running program's folder followed by "VanduBackup.exe".
  static std::u16string ProgramPath();
};

// ---- small utilities ----

// FALSE when the ANSI text holds a character that names cannot carry.
BOOL IsTextAllowed(const char* ansi);
bool IsForbiddenNameChar(char16_t c);
// The position of the first character outside U+0030..U+012F, or npos.
size_t FirstDisallowedPasswordChar(const std::u16string& text);
// The long form of an existing path: every component that is a short (8.3)
// alias becomes the long name it stands for, the others stay as written.
// FALSE when a component does not exist or holds a wildcard, or the long
// form does not fit in MAX_PATH characters.
BOOL LongFormOfPath(const std::u16string& path, std::u16string* out);
// TRUE when `path` begins with the drive text ("E:"), its letter in either
// case: the path lies on that drive.
bool IsOnDrive(const std::u16string& path, const std::u16string& drive);
// Boxprobe's IsSafeBox for drive number 0 (A) to 25 (Z).
BOOL IsSafeBoxDrive(int drive);
// "DelNumInfo.ini" in the project file's folder: one or two digits.
BOOL ReadDelNumThreshold(const std::u16string& projectFile, std::string* out);
// TRUE when the project's threshold file holds a number N from 0 to 99 and
// the project has more than N points: the point manager is offered then.
BOOL PointsOverThreshold(const std::u16string& projectFile, DWORD pointCount);

// A name of one folder inside another: not empty of everything but dots and
// blanks, and free of separators and the characters no file name holds.
BOOL IsPlainFolderName(const std::u16string& name);

// Texts of the string table; the message boxes of the tool.
std::u16string ToolString(UINT id);
int ToolMessage(UINT id, UINT type, UINT captionId = 0);

// UTF-16 and the ANSI code page.
std::string ToAnsi(const std::u16string& s);
std::u16string FromAnsi(const std::string& s);
