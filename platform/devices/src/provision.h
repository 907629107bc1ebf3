// What a key's factory writes: its root key, identity and capability block.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "devices/simdevice.h"
#include "key_engine.h"
#include "key_format.h"
#include "win32/codepage.h"
#include <win32/memory.h>

namespace vandu::devices {

// The device's own random numbers (its controller's generator).
inline void DeviceRandom(void* out, size_t n) {
  std::random_device rd;
  auto* p = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = rd();
    std::memcpy(p + i, &v, n - i < 4 ? n - i : 4);
  }
}

struct KeyData {
  char rootKey[48] = {};
  char identity[48] = {};
  uint8_t capability[32] = {};
};

// --rootkey (default: 40 random letters), --identity (default: the device
// id), --cipher (capability byte 3, default 1), --network (byte 4 bit 0,
// default 1). Texts longer than 47 characters are refused.
inline bool ProvisionKeyData(const Options& o, const std::string& id, KeyData* k, std::string* error) {
  // Texts come from the command line (UTF-8); the key keeps them in the system's code page.
  std::string root = Utf8ToGbk(Option(o, "rootkey")), identity = Utf8ToGbk(Option(o, "identity", id));
  if (root.empty()) {
    uint8_t r[40];
    DeviceRandom(r, sizeof r);
    for (uint8_t b : r) root += static_cast<char>((b % 52) < 26 ? 'a' + b % 26 : 'A' + b % 26);
  }
  if (root.size() > 47 || identity.size() > 47) {
    *error = "--rootkey and --identity take at most 47 characters";
    return false;
  }
  std::memcpy(k->rootKey, root.data(), root.size());
  std::memcpy(k->identity, identity.data(), identity.size());
  k->capability[3] = static_cast<uint8_t>(std::stoi(Option(o, "cipher", "1")));
  k->capability[4] = static_cast<uint8_t>(std::stoi(Option(o, "network", "1")) & 1);
  return true;
}

// The key password as every client sends it (at most 8 characters,
// blank-padded to exactly 8): the factory makes the key under that form,
// so that the password given here is the one a user types at logon.
inline bool KeyPassword(const Options& o, std::string* password, std::string* error) {
  std::string p = Utf8ToGbk(Option(o, "password", "12345678"));
  if (p.size() > 8) {
    *error = "--password takes at most 8 characters";
    return false;
  }
  p.resize(8, ' ');
  *password = p;
  return true;
}

// Puts bytes into the device's memory and through to its file; on a
// failed write the memory keeps what it held. False then.
inline bool WriteMemory(SimDevice& d, size_t offset, const void* data, size_t n) {
  char* at = d.memory().data() + offset;
  const std::string before(at, n);
  std::memcpy(at, data, n);
  if (d.Persist(offset, n)) return true;
  std::memcpy(at, before.data(), n);
  return false;
}

// A line of a device's request trace, ID.trace beside its memory file.
inline void AppendTrace(const SimDevice& d, const char* line) {
  const std::string& mem = d.memoryFile();
  if (FILE* f = std::fopen((mem.substr(0, mem.size() - 4) + ".trace").c_str(), "a")) {
    std::fputs(line, f);
    std::fclose(f);
  }
}

// The key area a key's factory writes: the magic, root key, identity and
// capability block.
inline void KeyArea(const KeyData& k, uint8_t area[kAreaBytes]) {
  std::memset(area, 0, kAreaBytes);
  std::memcpy(area + kAreaCheck, kFlashKeyMagic, 16);
  std::memcpy(area + kAreaRoot, k.rootKey, 48);
  std::memcpy(area + kAreaIdentity, k.identity, 48);
  std::memcpy(area + kAreaCapability, k.capability, 32);
}

inline std::string Hex(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<const uint8_t*>(p)[i];
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}
inline bool Unhex(const std::string& s, void* p, size_t n) {
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    auto v = [](char c) { return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0'; };
    static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(v(s[2 * i]) << 4 | v(s[2 * i + 1]));
  }
  return true;
}

// A private area of `sectors` 512-byte sectors at `area`, as the factory
// leaves it: the key sector under --password (default 12345678) in the
// copies asked for (--copies, default 0,200,400,1600); --damage S spoils
// the copy at S. `device` gets the 24-character device password.
inline bool ProvisionPrivateArea(const Options& o, const std::string& id, uint32_t sectors, char* area, char device[25],
                                 std::string* error) {
  KeyData k;
  if (!ProvisionKeyData(o, id, &k, error)) return false;
  uint8_t keyText[16];
  std::string password;
  if (!KeyPassword(o, &password, error)) return false;
  KeyTexts(password.c_str(), device, keyText);
  uint8_t plain[kAreaBytes];
  KeyArea(k, plain);
  uint8_t sector[kSectorBytes];
  MakeKeySector(keyText, plain, sector);
  SecureWipe(plain, sizeof plain);
  SecureWipe(keyText, sizeof keyText);
  const std::string copies = Option(o, "copies", "0,200,400,1600");
  for (size_t at = 0; at < copies.size();) {
    size_t comma = copies.find(',', at);
    std::string word = copies.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? copies.size() : comma + 1;
    if (word.empty()) continue;
    const uint32_t s = static_cast<uint32_t>(std::stoul(word));
    if (s >= sectors) {
      *error = "copy sector " + word + " lies beyond the private area";
      return false;
    }
    std::memcpy(area + size_t{s} * 512, sector, 512);
  }
  // --damage S: the copy at sector S gets a flipped byte (its CRC no longer holds).
  if (o.count("damage")) {
    const uint32_t s = static_cast<uint32_t>(std::stoul(Option(o, "damage")));
    if (s >= sectors) {
      *error = "--damage lies beyond the private area";
      return false;
    }
    area[size_t{s} * 512 + 100] ^= 0x5A;
  }
  return true;
}

}  // namespace vandu::devices
