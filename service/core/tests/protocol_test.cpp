// The wire records: every field at its offset, and messages built from the
// records compared with bytes written out by hand.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ServiceProtocol.h"

namespace {

// Pins the byte layout of the packed wire records in two ways. The first test walks a table of
// fields and compares the compiler's offsets and sizes with numbers typed in by hand. The second
// builds records, flattens them through Bytes, compares them with literal byte lists, and copies
// one list back into records. A changed field order, width or packing thus shows up as a failing
// row with its name.
struct Field {
  const char* name;
  size_t offset, expectedOffset, size, expectedSize;
};

// The four numbers follow the order of Field's members, because rows are filled by position:
// computed offset, expected offset, computed size, expected size. offsetof and sizeof work on the
// type alone, so no record is created.
#define F(rec, field, off, sz) \
  { #rec "." #field, offsetof(rec, field), off, sizeof(rec::field), sz }

TEST(Protocol, RecordLayouts) {
  const Field fields[] = {
      F(MESSAGE_HEADER, magic, 0, 4),
      F(MESSAGE_HEADER, type, 4, 1),
      F(MESSAGE_HEADER, cookie, 5, 4),
      F(MESSAGE_HEADER, code, 9, 2),
      F(MESSAGE_HEADER, status, 11, 2),
      F(MESSAGE_HEADER, length, 13, 4),
      F(CREATE_DISK_PARAMS, capacityMiB, 0, 4),
      F(CREATE_DISK_PARAMS, name, 4, 24),
      F(CREATE_DISK_PARAMS, hostDrive, 28, 1),
      F(CREATE_DISK_PARAMS, window, 29, 4),
      F(CREATE_DISK_2_PARAMS, hostDrive, 28, 1),
      F(CREATE_DISK_2_PARAMS, fixedDrive, 29, 1),
      F(CREATE_DISK_2_PARAMS, unused1, 30, 4),
      F(CREATE_DISK_2_PARAMS, unused2, 34, 4),
      F(CREATE_DISK_2_PARAMS, window, 38, 4),
      F(RESTORE_KEY_RECORD, record, 0, 180),
      F(RESTORE_KEY_RECORD, description, 180, 48),
      F(RESTORE_KEY_RECORD, password, 228, 48),
      F(SUBKEY_DESC_RECORD, description, 4, 48),
      F(VOLUME_LABEL_PARAMS, name, 4, 24),
      F(VDISK_DRIVE_PARAMS, drive, 4, 1),
      F(MOUNT_BY_INDEX_PARAMS, flag, 4, 4),
      F(KEY_VERSION, minor, 4, 4),
      F(POST_MESSAGE_RECORD, message, 4, 4),
      F(POST_MESSAGE_RECORD, wParam, 8, 4),
      F(POST_MESSAGE_RECORD, lParam, 12, 4),
      F(DISK_ENTRY, szName, 0, 24),
      F(DISK_ENTRY, szImagePath, 24, 270),
      F(DISK_ENTRY, szFolder, 294, 270),
      F(DISK_ENTRY, nStorageDrive, 564, 4),
      F(DISK_ENTRY, nListIndex, 568, 4),
      F(DISK_ENTRY, nSize, 572, 8),
      F(DISK_ENTRY, nDrive, 580, 1),
      F(DISK_ENTRY, bMounted, 581, 1),
      F(DISK_ENTRY, nFixedDrive, 582, 1),
      F(MOUNT_RESULT, index, 0, 4),
      F(MOUNT_RESULT, fixedDrive, 4, 1),
      F(MOUNT_RESULT, mountedDrive, 5, 1),
      F(MOUNT_RESULT, state, 6, 1),
      F(MOUNT_RESULT, name, 7, 24),
      F(MOUNT_FAILED_RECORD, imagePath, 31, 260),
  };
  for (const Field& f : fields) {
    EXPECT_EQ(f.offset, f.expectedOffset) << f.name;
    EXPECT_EQ(f.size, f.expectedSize) << f.name;
  }
}

// Copies the object's raw memory, padding included if a record had any, so an unpacked record
// would no longer match its golden bytes.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

TEST(Protocol, GoldenMessages) {
  struct Case {
    const char* what;
    std::vector<uint8_t> built;
    std::vector<uint8_t> golden;
  };
  const MESSAGE_HEADER arrived = MakeMessageHeader(TYPE_NOTIFY, 0, NOTIFY_KEY_ARRIVED, 0, 0);
  MESSAGE_HEADER version = MakeMessageHeader(TYPE_RESPONSE, 0x11223344, REQUEST_GET_KEY_VERSION, 0, 8);
  KEY_VERSION v{2, 1};
  std::vector<uint8_t> versionMsg = Bytes(&version, sizeof version);
  auto vb = Bytes(&v, sizeof v);
  versionMsg.insert(versionMsg.end(), vb.begin(), vb.end());
  // Code 453 is 0x1C5 and goes out low byte first as C5 01. The length of 36 is just a header
  // value here; no payload is built.
  const MESSAGE_HEADER encrypt = MakeMessageHeader(TYPE_REQUEST, 7, REQUEST_ENCRYPT_DATA, 0, 36);
  CREATE_DISK_2_PARAMS c2{};
  c2.capacityMiB = 0x100;
  std::memcpy(c2.name, "ab", 2);
  c2.hostDrive = 'D';
  c2.fixedDrive = 'G';
  c2.window = 0xA1B2C3D4;
  // 1126 is 0x466, which gives the golden bytes 66 04 00 00.
  POST_MESSAGE_RECORD post{0x10, 1126, 5, 0};

  // The six bytes written here are padded to 28, which zero-fills the rest of the 24-byte name.
  // The 14 bytes added next bring the record to 42, the end of window at 38 + 4.
  std::vector<uint8_t> c2golden = {0x00, 0x01, 0x00, 0x00, 'a', 'b'};
  c2golden.resize(28, 0);
  c2golden.insert(c2golden.end(), {'D', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1});

  const Case cases[] = {
      {"NOTIFY_KEY_ARRIVED",
       Bytes(&arrived, sizeof arrived),
       {'M', 'R', 'V', 'E', 0x03, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}},
      {"version 2.1 response", versionMsg, {'M',  'R', 'V', 'E', 0x02, 0x44, 0x33, 0x22, 0x11, 0x05, 0, 0, 0,
                                            0x08, 0,   0,   0,   2,    0,    0,    0,    1,    0,    0, 0}},
      {"request 453 header",
       Bytes(&encrypt, sizeof encrypt),
       {'M', 'R', 'V', 'E', 0x01, 7, 0, 0, 0, 0xC5, 0x01, 0, 0, 36, 0, 0, 0}},
      {"CREATE_DISK_2_PARAMS", Bytes(&c2, sizeof c2), c2golden},
      {"POST_MESSAGE_RECORD", Bytes(&post, sizeof post), {0x10, 0, 0, 0, 0x66, 0x04, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.golden) << c.what;

  // Parsed back from the golden bytes.
  MESSAGE_HEADER parsed;
  std::memcpy(&parsed, cases[1].golden.data(), sizeof parsed);
  // The unary plus makes a copy of the field: the expectation macros take references, and a packed
  // field cannot be bound to one.
  EXPECT_EQ(+parsed.type, TYPE_RESPONSE);
  EXPECT_EQ(+parsed.cookie, 0x11223344u);
  EXPECT_EQ(+parsed.code, REQUEST_GET_KEY_VERSION);
  EXPECT_EQ(+parsed.length, 8u);
  KEY_VERSION pv;
  // The payload starts right after the 17-byte header, whose last field ends at 13 + 4.
  std::memcpy(&pv, cases[1].golden.data() + 17, sizeof pv);
  EXPECT_EQ(+pv.major, 2u);
  EXPECT_EQ(+pv.minor, 1u);
}

}  // namespace
