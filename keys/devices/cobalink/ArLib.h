// The Alcor flash-controller command layer inside Cobalink: the one drive
// of the process, its vendor SCSI commands, device password, private area,
// configuration page, areas, secure-area blocks and package files.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

// Error codes (the thread's last-error value).
constexpr DWORD AR_ERR_NOT_FOUND = 0xE000, AR_ERR_PASSWORD_SECTOR = 0xE001, AR_ERR_VENDOR_SECTOR = 0xE002,
                AR_ERR_PASSWORD_ABSENT = 0xE003, AR_ERR_PASSWORD_MISMATCH = 0xE004, AR_ERR_PASSWORD_LONGER = 0xE005;

namespace arlib {
using Cdb10 = std::array<uint8_t, 10>;
// The command forms' CDBs.
Cdb10 PageCdb(uint8_t code);
Cdb10 CdbCommand(const uint8_t first8[8]);
Cdb10 Write10Cdb(uint32_t sector, uint8_t count);
Cdb10 PassThroughWriteCdb(uint32_t sector, uint8_t selector, uint8_t count);
Cdb10 VendorWriteCdb(uint8_t code, uint32_t sector, uint8_t count);
Cdb10 VendorReadCdb(uint8_t code, uint32_t sector, uint8_t count, bool flag51);
Cdb10 Read10Cdb(uint32_t sector, uint8_t count);
// One command to the layer's drive: GOOD status and, for data in, every
// byte asked for. `timeout` in seconds.
bool Transfer(const Cdb10& cdb, bool in, ULONG length, void* data, ULONG timeout);
// Byte m - 1 before the first 0xAA 0x55 becomes the low byte of the sum
// of bytes 0 .. m - 2; false without a marker.
bool ApplyPageChecksum(uint8_t page[512]);
bool PageChecksumHolds(const uint8_t page[512]);
// The user record's checksum (byte 13 of the record at 353).
uint8_t UserRecordChecksum(const uint8_t page[512]);
// A 512-byte security block of three texts under a seed.
void BuildSecurityBlock(const char* text1, const char* text2, const char* text3, uint8_t seed, uint8_t block[512]);
// Whether an interface path marks a drive of the controller; its revision flag.
bool MatchDrivePath(const std::string& lowerPath, int* revisionFlag);
// The MountedDevices name of each present letter, '#' as '\', lower case.
std::vector<std::pair<char, std::string>> MountedNames();

// Writes `count` sectors at `sector` of an area; true on success.
using SectorWriter = std::function<bool(uint32_t sector, uint8_t count, const uint8_t* data)>;

enum class FatType { kFat12, kFat16, kFat32 };
// The public area's FAT behind a CD-ROM image, for n data sectors.
struct CdromFat {
  FatType type;
  uint32_t zeroFirst;   // sectors zeroed before the boot sector
  uint32_t fatSectors;  // each of the two FATs, from sector `reserved`
  uint32_t reserved;    // 1, or 32 for FAT32
  uint32_t rootStart;   // 512 sectors zeroed from here
  uint8_t sectorsPerCluster;
  uint32_t volumeSectors;  // n - 33
};
CdromFat PlanCdromFat(uint32_t n);
// Zeroes, boot sector(s), FATs and root of that file system; 0 or the
// failing step: 0x2A zeroing, codeBase boot sector, codeBase + 1 FATs,
// codeBase + 2 root directory.
int WriteCdromFat(uint32_t n, uint32_t serial, const SectorWriter& write, int codeBase);

// The file system FormatArea lays on an area of `sectors`.
struct AreaFormat {
  bool fat32;
  uint32_t sectorsPerTrack, heads;
  uint8_t sectorsPerCluster;
  uint32_t partitionStart;  // 0 without a partition table
  uint8_t partitionType;    // 0 without a partition table
  uint32_t reserved, fatSectors;
};
AreaFormat PlanAreaFormat(uint32_t sectors, bool partitionTable, bool forceFat32);
// Eight hexadecimal digits; a non-digit counts as 0.
uint32_t ParseHex32(const char* text);
bool FormatAreaWith(const SectorWriter& write, uint32_t sectors, bool partitionTable, bool withLabel, const char* label,
                    uint32_t serial, bool forceFat32);
}  // namespace arlib

// ---- what the plug-in calls: open, device password, private area ----------------
BOOL AR_InitLib(int length, const char* text);
BOOL AR_CheckPassword(int length, const char* text);
BOOL CloseUsbDisk();
BOOL AR_GetSCSIManufactureProductString(char* vendor, char* product);
BOOL AR_SetPassword(const char password[24]);
BOOL AR_ReadPrivateSectors(int first, int count, void* buffer);
BOOL AR_WritePrivateSectors(int first, int count, const void* buffer);
BOOL AR_ReadPrivateFirstSector(void* buffer);
BOOL AR_WritePrivateFirstSector(const void* buffer);
BOOL AR_IsOpened();
int AR_RevisionFlag();

// ---- drive discovery -----------------------------------------------------------
BOOL FindAlcorDrivePath(const GUID* interfaceClass, int n, char path[260]);
HANDLE OpenAlcorDrive(int n);
HANDLE OpenAlcorDriveByIndex(int n);
BOOL AR_InitLibByIndex(int n);
int CountAlcorDrives();
BOOL IsAutorunCdDrive(const char* root);

// ---- drive preparation ---------------------------------------------------------
int AR_LoadCdromImage(const char* path);
int AR_LoadCdromImageHalf(const char* path);
// On a controller that keeps a loader in front of the CD-ROM image the
// loader is saved to c:\loader.tmp and written back after the layout
// change; the image goes into the private area from its sector 0.
int AR_LoadCdromImageKeepLoader(const char* path);
// A file into the CD-ROM area from its sector 0 (0xF9), or into the private
// area from its sector 0 (0xF7, over what a key keeps there).
BOOL WriteImageToCdArea(const char* path);
BOOL WriteFileToPrivateArea(const char* path);
// Sectors of the flash (0xF6, addresses relative to the flash) into a new file.
BOOL SaveAreaToFile(uint32_t first, uint32_t count, const char* path);
BOOL FormatArea(uint32_t first, uint32_t sectors, BOOL partitionTable, BOOL withLabel, const char* label,
                BOOL serialGiven, const char* serialText, BOOL forceFat32, uint8_t selector);
// The three texts the set-up puts into the security block (six, ten and
// six characters): settings of the set-up.
struct SecureDriveTexts {
  const char* text1;
  const char* text2;
  const char* text3;
};
extern const SecureDriveTexts kFactoryTexts;
// Last-error 0xFFF0 not opened, 0xFFF1 not of revision 8.07, 0xFFF2 no area sizes.
BOOL AR_SetupSecureDrive(uint32_t driveSize, const char* sourceFolder, const SecureDriveTexts& texts = kFactoryTexts);
BOOL AR_SetAreaLayout(uint32_t cdrom, uint32_t firstPublic, uint32_t secondPublic, uint32_t privateBase,
                      uint32_t privateSize);

// ---- configuration page, security area, packages --------------------------------
int AR_SetSCSIManufactureProductString(const char* vendor, const char* product);
BOOL AR_GetUsbStrings(char* manufacturer, char* product);
int AR_SetUsbStrings(const char* manufacturer, const char* product);
BOOL AR_GetDescriptorString(char* out);
BOOL AR_SetDescriptorString(const char* text);
BOOL AR_GetPassword(char out[24]);
uint32_t AR_GetDeviceId();
int AR_SetDeviceId(uint32_t id);
BOOL AR_WriteUserData(int length, const void* data);
BOOL AR_ReadUserData(int length, void* out);
BOOL AR_CheckUserRecord();
BOOL AR_ReadPage83();
// The u32 at 381 of the buffered page; the flash kind (2 or 4) from the
// first of blocks 4 to 127 that ends in 0x55 0xAA.
BOOL AR_GetFlashInfo(uint32_t* value, int* kind);
BOOL AR_GetAreaSizes(uint32_t* cdrom, uint32_t* firstPublic, uint32_t* secondPublic, uint32_t* privateBase,
                     uint32_t* privateSize);
BOOL AR_IsAreaFlagSet();
uint16_t AR_GetAreaWord();
int AR_SetMode9B(BOOL flag);
BOOL AR_SetMode9BPage(BOOL flag);
DWORD AR_SetFlashMode(int kind);
BOOL SendSecurityBlock(const char* text1, const char* text2, const char* text3, uint8_t code);
BOOL AR_SetSecurity(const char* text1, const char* text2, const char* text3);
BOOL AR_VerifySecurity(const char* text1, const char* text2);
int AR_ReadSecurityStatus(char* text);
struct AREA_RECORD {
  int32_t kind;    // 0 CD-ROM area, 1 first public, 2 second public, 3 private
  int32_t letter;  // 0 when none
  int32_t sectors;
};
BOOL AR_GetAreaMap(AREA_RECORD areas[4]);
BOOL AR_GetInquiryTexts(char vendor[9], char product[17], char revision[5]);
int ListDriveLettersByPath(const char* t1, const char* t2, const char* t3, char* letters);
// Letter masks (bit n for 'A' + n). The removable volumes whose parent
// device's id holds the text (lower case).
uint32_t GetDeviceDriveLetters(const char* idText);
// The volumes of the node's first child and that child's next sibling; on
// version 6 and later, when they have none, the letters whose name holds
// the instance text less its last character.
uint32_t GetNodeDriveLetters(DWORD node, const char* instanceText);
uint32_t GetNodeDriveLetters2(DWORD node);
// The letters of the disk interfaces whose path holds the three texts,
// through GetDeviceDriveLetters on each path's instance part.
int ListDriveLettersByText(const char* t1, const char* t2, const char* t3, char* letters);
void AR_GetDiskSpace(const char* drive, double* total, double* free);
int ReadPackageDirectory(HANDLE package, std::vector<std::string>* names);
BOOL ExtractPackageEntry(HANDLE package, const char* name, const char* outputPath, BOOL overwrite);
BOOL ExtractPackage(const char* packagePath, const char* folder, BOOL overwrite);
