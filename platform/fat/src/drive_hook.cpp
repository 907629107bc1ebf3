// Drive letters of FAT volumes: mounting, locking and dismounting the FUSE drive behind each letter.
#include "fat/drive_hook.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "fat/fuse_drive.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/machine.h"
#include <windows.h>

namespace vandu::fat {
namespace {

std::mutex g_mu;
std::map<char, std::unique_ptr<FuseDrive>>& Drives() {
  static auto* m = new std::map<char, std::unique_ptr<FuseDrive>>;
  return *m;
}

char Up(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

}  // namespace

BOOL MountFatDrive(std::shared_ptr<SectorDevice> device, char letter) {
  letter = Up(letter);
  if (letter < 'A' || letter > 'Z') return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  std::lock_guard<std::mutex> lock(g_mu);
  if (Drives().count(letter)) return SetLastError(ERROR_ALREADY_EXISTS), FALSE;
  int err = 0;
  std::shared_ptr<Volume> vol = Volume::Mount(std::move(device), &err);
  if (!vol) return SetLastError(err == -EINVAL ? ERROR_UNRECOGNIZED_VOLUME : ERROR_NOT_READY), FALSE;
  std::optional<DriveInfo> known = FindDrive(letter);
  DriveInfo d = known ? *known : DriveInfo{};
  if (!known) {
    d.letter = letter;
    d.hostRoot = MachinePath(std::string("drives/") + letter);
    d.type = DRIVE_FIXED;
  }
  ::mkdir(d.hostRoot.c_str(), 0700);
  auto drive = FuseDrive::Start(vol, d.hostRoot, &err);
  if (!drive) return SetLastError(ERROR_NOT_READY), FALSE;
  d.fsName = vol->FsName();
  d.label = vol->Label();
  d.serial = vol->Serial();
  if (!AddDrive(d)) {
    DWORD e = GetLastError();
    drive->Stop();
    return SetLastError(e), FALSE;
  }
  Drives()[letter] = std::move(drive);
  return TRUE;
}

BOOL LockFatDrive(char letter) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = Drives().find(Up(letter));
  if (it == Drives().end()) return SetLastError(ERROR_INVALID_DRIVE), FALSE;
  FuseDrive& d = *it->second;
  d.SetLocked(true);
  // A closed host file is released by the kernel shortly after close().
  for (int i = 0; i < 50 && d.volume().OpenCount(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (d.volume().OpenCount()) {
    d.SetLocked(false);
    return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  }
  if (d.volume().Flush()) {
    d.SetLocked(false);
    return SetLastError(ERROR_WRITE_FAULT), FALSE;
  }
  return TRUE;
}

BOOL UnlockFatDrive(char letter) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = Drives().find(Up(letter));
  if (it == Drives().end()) return SetLastError(ERROR_INVALID_DRIVE), FALSE;
  it->second->SetLocked(false);
  return TRUE;
}

BOOL DismountFatDrive(char letter) {
  std::unique_ptr<FuseDrive> d;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = Drives().find(Up(letter));
    if (it == Drives().end()) return SetLastError(ERROR_INVALID_DRIVE), FALSE;
    d = std::move(it->second);
    Drives().erase(it);
  }
  return d->Stop() == 0 ? TRUE : (SetLastError(ERROR_WRITE_FAULT), FALSE);
}

BOOL SetFatDriveLabel(char letter, const std::string& label) {
  letter = Up(letter);
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = Drives().find(letter);
  if (it == Drives().end()) return SetLastError(ERROR_INVALID_DRIVE), FALSE;
  Volume& vol = it->second->volume();
  switch (vol.SetLabel(label)) {
    case 0: break;
    case -EINVAL:
    case -ENAMETOOLONG: return SetLastError(ERROR_INVALID_NAME), FALSE;
    case -EROFS: return SetLastError(ERROR_WRITE_PROTECT), FALSE;
    case -ENOSPC: return SetLastError(ERROR_DISK_FULL), FALSE;
    default: return SetLastError(ERROR_WRITE_FAULT), FALSE;
  }
  std::optional<DriveInfo> d = FindDrive(letter);
  if (!d) return SetLastError(ERROR_INVALID_DRIVE), FALSE;
  d->label = vol.Label();
  return AddDrive(*d) ? TRUE : FALSE;
}

bool FatDriveMounted(char letter) {
  std::lock_guard<std::mutex> lock(g_mu);
  return Drives().count(Up(letter)) != 0;
}

}  // namespace vandu::fat
