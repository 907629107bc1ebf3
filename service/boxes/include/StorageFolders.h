// The storage folders "_MRVFile", "Nimbra" and "Vandu" at the root of every
// real drive: where they are looked for, how a new "Vandu" folder is set up,
// image-file naming and the list file of a key identity.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "BoxList.h"
#include "ServiceProtocol.h"
#include "ServiceUtil.h"  // ClearCompressAttribute, ClearDirCompressAttribute

inline constexpr const char* STORAGE_FOLDER_NAMES[3] = {"_MRVFile", "Nimbra", "Vandu"};
inline constexpr const char* NEW_BOX_FOLDER = "Vandu";
inline constexpr const char* IMAGE_PREFIX = "IMAGE";
inline constexpr const char* FOLDER_RESOURCE_TYPE = "DB_RES";
inline constexpr WORD RES_DESKTOP_INI = 4031;
inline constexpr WORD RES_FOLDER_ICON = 4032;
inline constexpr WORD RES_FOLDER_NOTE = 4033;

// An identity names a list file inside a storage folder, so it must be one
// plain file name: not empty, at most 63 bytes, not "." or "..", and without
// '\', '/', ':' or control characters (GBK trail bytes are not separators),
// and not the name of an image ("IMAGE" and digits) or of a folder file.
bool IsValidIdentity(const char* identity);

// Fills table[d] with 1 for each present drive that is no CD-ROM and on
// which `isBoxDrive` (may be empty) reports no mounted safe box; else 0.
void GetRealLogicalDrives(uint8_t table[26], const std::function<bool(int drive)>& isBoxDrive);

// Loads the list file of `identity` in `folder` on drive `drive` (0 = A).
// FALSE when the file does not exist (the list remembers its path and a save
// creates it) or when the identity is refused (ERROR_INVALID_NAME; the list
// then has no path and cannot be saved).
BOOL LoadDiskListFile(DISK_LIST& list, uint32_t drive, const char* folder, const char* identity);

// Makes sure drive `root` ("X:") has a "Vandu" folder and picks the path of
// the next new image: the lowest number whose file does not exist and that
// no list file of the folder (of any identity) still names. `created` tells
// whether the folder was made now (hidden and system, with its three files).
// FALSE when a new folder's compression cannot be cleared, and (with the
// last error) when the drive is missing or a CD-ROM or has no folder "Vandu"
// after the attempt to make it. `isTaken` (may be empty) names paths that are
// not free although no file has them yet (creations under way).
BOOL GetFreeFileName(const char* root, std::string* path, uint32_t* number, bool* created,
                     const std::function<bool(const std::string& path)>& isTaken = nullptr);

// A new image is made as "IMAGE<n>" IMAGE_MAKING_SUFFIX (a name no list or
// identity can have) and gets its own name only after the list that records
// it is saved, so a creation cut short (the service killed) never leaves an
// image that looks like a box.
inline constexpr const char* IMAGE_MAKING_SUFFIX = LIST_SAVE_SUFFIX;
// At service start, before any creation: an unfinished image that a list of
// the folder names (the list was saved, the rename did not happen) gets its
// name; any other is deleted. Returns how many were finished or deleted.
int RecoverUnfinishedImages(uint32_t drive, const char* folder);

// TRUE when a list file of another identity in that folder names the image
// number: the image may then be that identity's box.
bool IsImageClaimedByOtherIdentity(uint32_t drive, const char* folder, int32_t imageNumber, const char* identity);

// Deletes a box's image file and its record in the identity's list file,
// which is then saved. The record is found by the image path, not by a list
// position that may be stale. Refused, with nothing changed, when the
// identity is refused (ERROR_INVALID_NAME), when no record of the list names
// the image (ERROR_FILE_NOT_FOUND), when another identity's list in the
// folder names it too (ERROR_ACCESS_DENIED: it may be that identity's box) or
// when the image cannot be deleted (DeleteFile's error). An image that is
// already gone only loses its record.
BOOL DeleteBoxFiles(const DISK_ENTRY& entry, const char* identity);
// The checks of DeleteBoxFiles alone: TRUE when it would go on to delete.
BOOL CanDeleteBoxFiles(const DISK_ENTRY& entry, const char* identity);

// Writes one of the program's own resources to a file.
BOOL SaveResourceToFile(const char* path, WORD id, const char* type);
