// The machine's drive table (drives.conf in the machine root) and the layout
// of a new machine root.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "path_internal.h"
#include "win32/hostfile.h"
#include "win32/machine.h"

namespace vandu {
namespace {

// Keeps the list of drives in a text file that several processes can share. Readers go through
// WithTable, which caches the parsed rows and reads the file again when its inode, size or time
// changes. Writers go through Update, which ignores the cache, reads the file under a lock file
// and replaces it; the next reader notices the new stamp. Both paths first call
// EnsureMachineLayout, which creates the folders and a table holding drive C when there is none.
constexpr const char* kTable = "drives.conf";

// Folders of drive C: a new machine gets.
constexpr const char* kWindowsFolders[] = {
    "WINDOWS",
    "WINDOWS/system32",
    "WINDOWS/system32/drivers",
    "WINDOWS/Temp",
    "Program Files",
    "Program Files/Vandu",
    "Documents and Settings",
    "Documents and Settings/Administrator",
    "Documents and Settings/Administrator/Application Data",
    "Documents and Settings/Administrator/Local Settings",
    "Documents and Settings/Administrator/Local Settings/Temp",
    "Documents and Settings/Administrator/My Documents",
    "Documents and Settings/Administrator/Desktop",
};

bool MakeDirs(const std::string& path) { return vandu::MakePrivateFolders(path); }

// Inverse of TypeOf. Both fall back to fixed, so a new type must be added to each or it will turn
// into a fixed drive after one write and read.
const char* TypeName(UINT type) {
  switch (type) {
    case DRIVE_REMOVABLE: return "removable";
    case DRIVE_REMOTE: return "remote";
    case DRIVE_CDROM: return "cdrom";
    case DRIVE_RAMDISK: return "ramdisk";
    default: return "fixed";
  }
}

UINT TypeOf(const std::string& s) {
  if (s == "removable") return DRIVE_REMOVABLE;
  if (s == "remote") return DRIVE_REMOTE;
  if (s == "cdrom") return DRIVE_CDROM;
  if (s == "ramdisk") return DRIVE_RAMDISK;
  return DRIVE_FIXED;
}

// Line: letter TAB type TAB serial(hex) TAB fs TAB rw|ro TAB host TAB label.
// A host path without a leading '/' is relative to the machine root.
std::vector<DriveInfo> Parse(const std::string& text) {
  std::vector<DriveInfo> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t i = 0;
    // Cuts off six fields that each end in a tab; what remains is the label, which may be empty.
    while (f.size() < 6) {
      size_t j = line.find('\t', i);
      if (j == std::string::npos) break;
      f.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    // Rows with too few tabs or a letter field that is not one character are skipped, not
    // reported.
    if (f.size() != 6 || f[0].size() != 1) continue;
    f.push_back(line.substr(i));
    DriveInfo d;
    d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(f[0][0])));
    // Other code relies on this range, for example when a letter is turned into a bit number.
    if (d.letter < 'A' || d.letter > 'Z') continue;
    d.type = TypeOf(f[1]);
    // Text that is not hexadecimal gives serial 0.
    d.serial = static_cast<DWORD>(std::strtoul(f[2].c_str(), nullptr, 16));
    d.fsName = f[3];
    d.readOnly = f[4] == "ro";
    d.hostRoot = f[5].empty() || f[5][0] != '/' ? MachinePath(f[5]) : f[5];
    d.label = f[6];
    out.push_back(d);
  }
  return out;
}

std::string Format(const std::vector<DriveInfo>& drives) {
  std::string s = "# letter\ttype\tserial\tfs\trw|ro\thost folder\tlabel\n";
  // The slash keeps a sibling folder from matching: with root "/m/box", "/m/box2/x" stays absolute
  // while "/m/box/drives/C" is written as "drives/C". Parse adds the root back, so such rows stay
  // valid when the machine root moves.
  const std::string prefix = MachineRoot() + "/";
  for (const auto& d : drives) {
    std::string host = d.hostRoot;
    if (host.compare(0, prefix.size(), prefix) == 0) host = host.substr(prefix.size());
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", d.serial);
    s += std::string(1, d.letter) + "\t" + TypeName(d.type) + "\t" + serial + "\t" + d.fsName + "\t" +
         (d.readOnly ? "ro" : "rw") + "\t" + host + "\t" + d.label + "\n";
  }
  return s;
}

bool ReadFileText(const std::string& path, std::string& out) { return hostfile::ReadWhole(path, &out) == 0; }

bool WriteAtomically(const std::string& path, const std::string& text) {
  return hostfile::ReplaceWhole(path, text) == 0;
}

// Exclusive lock on a machine-root lock file for the life of the object.
class RootLock {
 public:
  explicit RootLock(const char* name) {
    // A lock file apart from the table is used, since the table itself gets replaced while the
    // lock is held.
    fd_ = open(MachinePath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Waits until the holder is done. Each object opens the file anew, so the lock also excludes
    // other threads of this process, and taking it twice in one thread would block forever.
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~RootLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The parsed rows with the stamp of the file they came from. A size of -1 matches no real file, so
// the first use always reads.
struct TableCache {
  std::mutex mutex;
  std::vector<DriveInfo> drives;
  struct timespec mtime {};
  ino_t ino = 0;
  off_t size = -1;
};

TableCache& Cache() {
  // Allocated once and never deleted, so it can still be used while static objects are destroyed
  // at exit.
  static TableCache* c = new TableCache;
  return *c;
}

// Runs `use` on the drive table under its lock, the table read again first
// when its file changed.
template <class Use>
auto WithTable(Use use) {
  EnsureMachineLayout();
  TableCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  struct stat st;
  std::string path = MachinePath(kTable);
  // A missing table counts as no drives, and resetting the size forces a read once the file is
  // back.
  if (stat(path.c_str(), &st) != 0) {
    c.drives.clear();
    c.size = -1;
  } else if (st.st_ino != c.ino || st.st_size != c.size || st.st_mtim.tv_sec != c.mtime.tv_sec ||
             st.st_mtim.tv_nsec != c.mtime.tv_nsec) {
    std::string text;
    if (ReadFileText(path, text)) c.drives = Parse(text);
    c.ino = st.st_ino;
    c.size = st.st_size;
    c.mtime = st.st_mtim;
  }
  // Still under the mutex, which is not recursive: `use` must not call FindDrive or ListDrives,
  // and must return copies, not references into the rows.
  return use(static_cast<const std::vector<DriveInfo>&>(c.drives));
}

std::vector<DriveInfo> Load() {
  return WithTable([](const std::vector<DriveInfo>& drives) { return drives; });
}

bool Update(const std::function<void(std::vector<DriveInfo>&)>& change) {
  if (!EnsureMachineLayout()) return false;
  // Held from the read through the write; otherwise two processes could start from the same rows
  // and the later write would lose the other's change.
  RootLock lock(".drives.lock");
  if (!lock.ok()) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  std::string text;
  ReadFileText(MachinePath(kTable), text);
  // The file is rewritten from the parsed rows, so comments and rows that Parse skips do not
  // survive an update.
  std::vector<DriveInfo> drives = Parse(text);
  // `change` must not call AddDrive or RemoveDrive, which would wait for the lock held here.
  change(drives);
  if (!WriteAtomically(MachinePath(kTable), Format(drives))) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  return true;
}

// Runs under the mutex of EnsureMachineLayout, so it writes the table itself: Update would call
// back into that function and deadlock.
bool LayOut() {
  const std::string& root = MachineRoot();
  if (!MakeDirs(root)) return false;
  // The machine is its owner's: no other Linux user looks inside.
  struct stat rs;
  // Permissions are tightened only on a root owned by the current user and open to group or
  // others.
  if (stat(root.c_str(), &rs) == 0 && rs.st_uid == geteuid() && (rs.st_mode & 077)) chmod(root.c_str(), 0700);
  std::string cdrive = MachinePath("drives/C");
  for (const char* f : kWindowsFolders)
    if (!MakeDirs(cdrive + "/" + f)) return false;
  RootLock lock(".drives.lock");
  if (!lock.ok()) return false;
  struct stat st;
  // Checked under the lock, so of two processes starting together only one writes the first table.
  // An existing table is kept as it is.
  if (stat(MachinePath(kTable).c_str(), &st) == 0) return true;
  DriveInfo c;
  c.letter = 'C';
  c.hostRoot = cdrive;
  c.type = DRIVE_FIXED;
  c.fsName = "NTFS";
  c.serial = 0x1C2D3E4F;
  return WriteAtomically(MachinePath(kTable), Format({c}));
}

}  // namespace

bool EnsureMachineLayout() {
  static std::mutex m;
  static std::atomic<bool> done{false};
  if (done.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(m);
  // Checked again because another thread may have finished the work while this one waited for the
  // mutex.
  if (done.load(std::memory_order_relaxed)) return true;
  const bool made = LayOut();
  if (!made) SetLastError(ErrnoToWin32(errno));
  // Only success is remembered; after a failure the next call tries again.
  done.store(made, std::memory_order_release);
  return made;
}

const std::string& ProgramHostDir() {
  // Worked out once, on first use, so later changes to VANDU_BIN have no effect. The variable wins
  // over the built-in folder, and with neither the result is empty.
  static const std::string dir = [] {
    std::string d;
    if (const char* b = std::getenv("VANDU_BIN"); b && *b) {
      d = b;
    } else {
#ifdef VANDU_BUILD_BIN_DIR
      d = VANDU_BUILD_BIN_DIR;
#endif
    }
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
  }();
  return dir;
}

bool AddDrive(const DriveInfo& drive) {
  DriveInfo d = drive;
  d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(d.letter)));
  // A tab or newline in one of these texts would shift the fields or split the row when the table
  // is read back.
  if (d.letter < 'A' || d.letter > 'Z' || d.hostRoot.empty() || d.hostRoot.find_first_of("\t\n") != std::string::npos ||
      d.label.find_first_of("\t\n") != std::string::npos || d.fsName.find_first_of("\t\n") != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  while (d.hostRoot.size() > 1 && d.hostRoot.back() == '/') d.hostRoot.pop_back();
  return Update([&](std::vector<DriveInfo>& drives) {
    // Removing the old row first makes this both add and replace, and keeps one row per letter.
    // Row order does not matter, since ListDrives sorts.
    std::erase_if(drives, [&](const DriveInfo& x) { return x.letter == d.letter; });
    drives.push_back(d);
  });
}

bool RemoveDrive(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  bool found = false;
  bool ok = Update([&](std::vector<DriveInfo>& drives) {
    found = std::erase_if(drives, [&](const DriveInfo& x) { return x.letter == letter; }) > 0;
  });
  // The table has been rewritten by now even when the letter was not in it; that case is still
  // reported as an error.
  if (ok && !found) {
    SetLastError(ERROR_INVALID_DRIVE);
    return false;
  }
  return ok;
}

std::optional<DriveInfo> FindDrive(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return WithTable([letter](const std::vector<DriveInfo>& drives) -> std::optional<DriveInfo> {
    for (const auto& d : drives)
      if (d.letter == letter) return d;
    return std::nullopt;
  });
}

std::vector<DriveInfo> ListDrives() {
  std::vector<DriveInfo> d = Load();
  // Rows are stored in the order they were added, so sorting here is what gives callers the drives
  // by letter.
  std::sort(d.begin(), d.end(), [](const DriveInfo& a, const DriveInfo& b) { return a.letter < b.letter; });
  return d;
}

}  // namespace vandu
