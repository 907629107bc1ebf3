// Constants of the archive formats (.vk single-file archives and .vkb volume
// sets). Files already written depend on every value here: never change them.
#pragma once
#include <cstdint>

namespace mrv {

// "vkff" followed by the u16 0x6AAA.
inline constexpr uint8_t kArchiveMagic[6] = {'v', 'k', 'f', 'f', 0xAA, 0x6A};
inline constexpr uint32_t kArchiveMagicSize = 6;

inline constexpr uint32_t kArchiveHeaderSize = 40;   // ArchiveHeader
inline constexpr uint32_t kVolumeHeaderSize = 105;   // VolumeHeader
inline constexpr uint32_t kSingleDirEntrySize = 36;  // SingleDirEntry
inline constexpr uint32_t kVolumeDirEntrySize = 65;  // VolumeDirEntry
inline constexpr uint32_t kArchiveBlockSize = 16;

inline constexpr uint8_t kKindSingleFile = 0;
inline constexpr uint8_t kKindVolume = 1;
inline constexpr uint8_t kFormatByteSingleFile = 2;
inline constexpr uint8_t kFormatByteVolume = 0;

inline constexpr uint32_t kCompressionStored = 1;
inline constexpr uint32_t kCompressionZlib = 3;
inline constexpr uint32_t kCryptNone = 1;
inline constexpr uint32_t kCryptAes256 = 2;

// Protection types of a volume's data key.
inline constexpr uint8_t kProtectPlain = 1;
inline constexpr uint8_t kProtectKeyItem = 2;
inline constexpr uint8_t kProtectPassword = 3;
inline constexpr uint8_t kProtectPasswordAndKeyItem = 4;

// Piece states of a volume directory entry.
inline constexpr uint8_t kPieceWhole = 1;
inline constexpr uint8_t kPieceFirst = 2;
inline constexpr uint8_t kPieceMiddle = 3;
inline constexpr uint8_t kPieceLast = 4;

inline constexpr uint32_t kDataKeySize = 32;
inline constexpr uint32_t kWrappedKeySize = 48;
// Third block of a type-4 wrapped key, enciphered under the password key.
inline constexpr char kWrapCheckText[17] = "MRV-VKB-CHECK-01";
static_assert(sizeof(kWrapCheckText) == 17);

inline constexpr uint32_t kMaxNameUnits = 259;
inline constexpr uint32_t kMaxPasswordBytes = 10;
inline constexpr uint32_t kChunkSize = 4096;
// A volume is full when this much room or less is left before the split size.
inline constexpr uint64_t kVolumeRoomReserve = 4096;

// Volume N of a split set is stem + kVolumeNameInfix + N + ".vkb".
inline constexpr char16_t kVolumeNameInfix[] = u"_morvane";
inline constexpr char16_t kVolumeSetExtension[] = u".vkb";

// Error numbers reported by the archive object.
inline constexpr uint32_t ARCHIVE_ERR_BAD_PASSWORD = 201;
inline constexpr uint32_t ARCHIVE_ERR_WRONG_KEY = 202;
inline constexpr uint32_t ARCHIVE_ERR_DAMAGED = 203;
inline constexpr uint32_t ARCHIVE_ERR_DISK_FULL = 204;

// Errors of the block-file layer when opening a .vk archive.
inline constexpr uint32_t kErrNoArchiveHeader = 1629;
inline constexpr uint32_t kErrBadCryptMode = 1;

// Failure kinds of a FailureRecord.
inline constexpr uint32_t kFailureNone = 0;
inline constexpr uint32_t kFailureAdd = 1;
inline constexpr uint32_t kFailureExtract = 2;

// Fixed GBK messages of add failures: "文件不存在或过长", "文件名或扩展名过长".
inline constexpr char kMsgSourceMissing[] = "\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA\xBB\xF2\xB9\xFD\xB3\xA4";
inline constexpr char kMsgNameTooLong[] = "\xCE\xC4\xBC\xFE\xC3\xFB\xBB\xF2\xC0\xA9\xD5\xB9\xC3\xFB\xB9\xFD\xB3\xA4";

}  // namespace mrv
