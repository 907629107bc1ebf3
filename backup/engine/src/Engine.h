// The backup engine object behind IBC. Its operations live in one file per
// concern: BackupEngine.cpp (projects, lists, work folder), EngineProject.cpp
// (project files), EngineBackup.cpp (backup runs), EngineRestore.cpp
// (restore) and EngineDeletion.cpp (point deletion).
#pragma once
#include "EngineSupport.h"
#include <win32/memory.h>

namespace backup::engine {

class BackupEngine final : public IBC {
 public:
  BackupEngine();
  ~BackupEngine() override;

  BOOL ReadProjectHeader(LPCWSTR projectFile, BYTE* protectionType, LPSTR guid, DWORD guidLength) override;

  IBrokenPointList* GetBrokenPoints() override;

  BOOL Backup(LPCWSTR sourceArg, DWORD, DWORD, BackupCancel cancel, ULONGLONG* progress, DWORD compression,
              DWORD cryptMode, LPCSTR note, DWORD* error) override;

  BOOL RestorePoint(LPCWSTR destination, LPCWSTR stampArg, BackupCancel cancel, ULONGLONG* progress,
                    BOOL intoDestination, DWORD* error, LPCWSTR subFolder) override;

  BOOL OpenProject(LPCWSTR projectFile, LPCSTR password, IDataKeyProvider* provider, BYTE* protectionType, LPSTR guid,
                   DWORD guidLength, LPWSTR source, DWORD sourceLength, LPSTR description, DWORD descriptionLength,
                   DWORD* error) override;

  IPointList* GetPointList(DWORD*) override;

  IPointFileList* GetPointFileList(LPCWSTR stamp, void*) override;

  BOOL CreateProject(LPCWSTR folderArg, LPCSTR description, LPCSTR guid, LPCWSTR source, LPCSTR password,
                     IDataKeyProvider* provider, BYTE protectionType, DWORD* error) override;

  BOOL DeletePoint(LPCWSTR stampArg, BackupCancel cancel, ULONGLONG* progress, DWORD* error) override;

  BOOL ChangePassword(LPCSTR oldPassword, LPCSTR newPassword, IDataKeyProvider* provider, BYTE newType,
                      DWORD* error) override;

  BOOL ExtractFiles(LPCWSTR stampArg, LPCWSTR nameArg, LPCWSTR destination, BackupCancel cancel, ULONGLONG* progress,
                    DWORD* error) override;

  BOOL GetErrorText(DWORD code, LPSTR buffer, DWORD length) override;

  BOOL GetBackupSize(LPCWSTR sourceArg, ULONGLONG* size) override;

  BOOL GetRestoreSize(LPCWSTR stamp, ULONGLONG* size) override { return SnapshotSize(stamp, nullptr, size); }

  BOOL GetDeleteSize(LPCWSTR stampArg, ULONGLONG* size) override;

  BOOL GetExtractSize(LPCWSTR stamp, LPCWSTR prefix, ULONGLONG* size) override;

  void ReleasePointFileList(IPointFileList* list) override { delete list; }
  void ReleasePointList(IPointList* list) override { delete list; }
  void ReleaseBrokenPoints(IBrokenPointList* list) override { delete list; }

  IResultList* GetFailureList() override;
  void ReleaseFailureList(IResultList* list) override { delete list; }
  void Release() override { delete this; }

 private:
  // Leaves no extracted or prepared copies behind when an operation ends.
  struct Scope {
    BackupEngine* e;
    explicit Scope(BackupEngine* engine) : e(engine) {}
    ~Scope() { e->ClearWork(); }
  };

  // The project's work folder, with one sub-folder per engine object so
  // that engines working at once never empty each other's copies. Working
  // copies are the source's plaintext: they stay on the source's drive (an
  // open box), in a hidden folder at its root; the temporary folder serves
  // only while the source is not known yet.
  std::u16string WorkBase(bool temporary = false);

  std::u16string WorkPath(bool temporary = false);

  // The drive of the backup source ("G:"), where working copies go.
  void NoteSource(const std::u16string& source);

  // The project's own bookkeeping entries (never the box's files) may go to
  // the temporary folder while the source's drive is not there (the box is
  // closed); everything else waits for the source's drive.
  bool GetWorkFolder(std::u16string* out, bool bookkeeping = false);

  void ClearWork();

  void ResetRun();

  // Moves the archive object's failure records into `out`.
  void Harvest(std::vector<FailureRecord>* out);

  std::u16string PointFolder(const std::string& stamp) { return projectFolder_ + u"\\" + W(stamp) + W(guid_); }
  std::u16string BackupArchive(const std::string& stamp);

  // --- Project files ---------------------------------------------------------

  // Reading entries of one volume set, opened once: each entry is read
  // into memory, with no copy on the disk.
  bool OpenForReading(const std::u16string& set, DWORD* error);
  bool ReadEntry(const char16_t* entry, Bytes* out);
  void EndReading();

  // One entry read that way.
  bool ExtractEntryBytes(const std::u16string& set, const char16_t* entry, Bytes* out, DWORD* error);

  // Stores `data` as the top-level entry `entry` of the single-volume set
  // `set`: the change is made on a side copy that replaces the set only
  // once it is committed, and once `first` (when given) has succeeded. It
  // uses an archive object of its own.
  // With `copy`, a copy of the new set is made and flushed first and takes
  // that name beside the set's own, both made durable by one flush of their
  // folders; `copied` tells whether it was.
  bool ReplaceEntry(const std::u16string& set, const char16_t* entry, const void* data, size_t size,
                    std::future<bool>* first = nullptr, const std::u16string* copy = nullptr, bool* copied = nullptr);

  bool CreateProjectFile(const std::u16string& work);

  // With `source`, "backupsource.txt" is read in the same pass (`haveSource`
  // tells whether it could be).
  bool LoadPointList(Bytes* source = nullptr, bool* haveSource = nullptr);

  bool RewritePointList(std::future<bool>* first = nullptr, const std::u16string* copy = nullptr,
                        bool* copied = nullptr);

  // Records the point once its files are on the disk: `pending` are the
  // flushes of the point's files still under way.
  bool AppendPoint(const std::string& note, uint64_t volumes, std::vector<std::shared_future<bool>> pending = {});

  bool LoadPointSnapshot(const std::string& stamp, std::vector<SnapRecord>* records);
  bool LoadPointSnapshot(const std::string& stamp, SnapshotRecords* records);

  // A snapshot given a record at a time: `record` tells the record at
  // position i (0 to `positions`), false when that position has none. It
  // is asked twice for each position, and must answer the same.
  struct SnapshotSource {
    size_t positions = 0;
    std::function<bool(size_t, SnapRecordRef*)> record;
  };

  // With `stored`, the set is made and flushed on a thread of its own and
  // `stored` tells when it is on the disk. The snapshot is `encoded`, or
  // `source`, or else snapshot_; a source is read on that thread.
  bool StoreSnapshot(const std::u16string& pointFolder, BackupCancel cancel, std::shared_future<bool>* stored = nullptr,
                     Bytes* encoded = nullptr, std::shared_ptr<SnapshotSource> source = nullptr);

  bool CheckPoint(const PointLine& p);

  bool DeletePointFolder(const std::string& stamp);

  // --- Backup runs -------------------------------------------------------

  bool SourceExists(const std::u16string& source);

  bool CreateBackupArchive(const std::u16string& folder, DWORD compression, DWORD cryptMode);

  // Takes a failed addition into `failures_`; false when it must end the run.
  bool AbsorbAddFailure(const FailureRecord& r);

  // After a failed run: when no failure tells why, a fault of the project's
  // folder (missing, not writable, full) goes into `failures_` as a record
  // of the folder.
  void NoteDestinationFault();

  bool RunFullBackup(const std::u16string& source, const std::u16string& folder, const std::string& note,
                     DWORD compression, DWORD cryptMode, BackupCancel cancel, ULONGLONG* progress);

  bool RunIncrementalBackup(const std::u16string& source, const std::u16string& folder, const std::string& note,
                            DWORD compression, DWORD cryptMode, BackupCancel cancel, ULONGLONG* progress);

  // Every file of the last snapshot must be held by the archive its record
  // names; previousAttributes_ gets the attributes each holds it with.
  bool CheckSnapshotChain();

  bool ChangedFilesSize(const std::u16string& folder, const std::u16string& rel, const ChangedSince& since,
                        NameLookup* last, uint64_t* sum);

  // Folder entries of the whole tree; a failure in the source folder itself
  // fails the run.
  bool AddTreeFolders(const std::u16string& source);

  // The archive is committed and closed on a thread of its own once its
  // files are in; `committed` tells when it is on the disk, and archive_
  // is not used before.
  // `chained` is the check of the last point's archives, which tells their
  // attributes.
  bool WriteIncrementalArchive(const std::u16string& source, const std::u16string& folder, DWORD compression,
                               DWORD cryptMode, BackupCancel cancel, ULONGLONG* progress,
                               const std::shared_future<bool>& chained, uint64_t* volumes,
                               std::shared_future<bool>* committed);

  // Marks the items of tree_ that this run's archive holds (`added`: those
  // stored, in order) with their sizes in storedInRun_.
  bool MatchStored(const std::vector<uint32_t>& added);

  // The sizes this run's archive holds the tree item with, or null.
  const EntrySizes* StoredSizes(size_t item) const;

  // Builds and stores the point's snapshot from the walk in tree_: the
  // changed files that this run's archive really holds (a file that
  // appeared during the run is left for the next one), the others with
  // their record of the last point.
  bool WriteSnapshot(const std::u16string& source, const std::u16string& folder, BackupCancel cancel,
                     std::shared_future<bool>* stored = nullptr);

  bool WriteIncrementalSnapshot(const std::u16string& source, const std::u16string& folder, BackupCancel cancel,
                                const std::set<std::u16string>& failed, std::shared_future<bool>* stored);

  // --- Restore -----------------------------------------------------------

  bool CommonStart(LPCWSTR stampArg, size_t* chosen, DWORD* error);

  bool OpenPointArchive(const std::string& stamp, DWORD* error);

  BOOL SnapshotSize(LPCWSTR stamp, LPCWSTR prefix, ULONGLONG* size);

  // --- Point deletion ------------------------------------------------------

  bool CarryFilesToNextPoint(const std::vector<SnapRecord>& carry, const std::string& next, const std::string& d,
                             BackupCancel cancel, ULONGLONG* progress, uint64_t* volumes);

  bool RestampLaterSnapshots(size_t from, const std::string& d);

  IMrvArchive* archive_;
  std::u16string projectFolder_, projectFile_, projectName_;
  std::string password_, stamp_, guid_, workTag_;
  std::u16string workDrive_;  // the source's drive, once known
  BYTE type_ = 0;
  IDataKeyProvider* provider_ = nullptr;
  std::vector<PointLine> points_;
  std::vector<SnapRecord> snapshot_;
  SnapshotRecords previous_;               // the last point's, in an incremental run
  std::vector<DWORD> previousAttributes_;  // per record of previous_: as its archive holds the file
  Tree tree_;                              // the run's walk of the source
  // The tree items stored, in the order they went in: those of the first
  // pass ([0, addedFirst_)), then the others, each of the two in walk order.
  std::vector<uint32_t> added_;
  size_t addedFirst_ = 0;
  std::vector<EntrySizes> storedInRun_;  // per item of added_: as this run's archive holds it
  std::vector<FailureRecord> failures_;
  // The copy of the project file a run leaves once its point is listed
  // (".bak"), made with the new list when the list is the run's last change.
  std::u16string listCopy_;
  bool listCopied_ = false;
  Shredder shredder_;  // working copies being shredded
};

}  // namespace backup::engine
