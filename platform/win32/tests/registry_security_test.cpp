// A registry key's own access list: the rights it grants replace the hive's
// rule for that key alone, its owners can always change it, and it goes with
// the key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <windows.h>

namespace {

const char kKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{TEST}";

// The list the uninstaller sets: INTERACTIVE, then the Administrators.
std::vector<BYTE> TwoGroups(DWORD mask) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID interactive = nullptr, admins = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive));
  EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                       &admins));
  // Room for exactly two entries: the 8-byte list header plus 8 bytes of header and mask for each
  // entry make 24, then come the SIDs of 12 and 16 bytes, 52 in all. The third add below must fail
  // for want of space.
  DWORD size = 24 + GetLengthSid(interactive) + GetLengthSid(admins);
  std::vector<BYTE> acl(size);
  EXPECT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl.data()), size, ACL_REVISION));
  EXPECT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, mask, interactive));
  EXPECT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, mask, admins));
  EXPECT_FALSE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, mask, admins)) << "list is full";
  // The list holds its own copies of the SIDs, so both can be freed before it is returned.
  FreeSid(interactive);
  FreeSid(admins);
  return acl;
}

// Puts the list on kKey, or a NULL list if acl is null. The key is opened for WRITE_DAC alone, a
// right its owners keep even when the current list refuses them the data.
LONG SetList(const std::vector<BYTE>* acl) {
  HKEY k = nullptr;
  LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, WRITE_DAC, &k);
  if (r != ERROR_SUCCESS) return r;
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  // The descriptor only points at the list's bytes, so acl must stay alive until RegSetKeySecurity
  // has returned.
  SetSecurityDescriptorDacl(&sd, TRUE, acl ? reinterpret_cast<PACL>(const_cast<BYTE*>(acl->data())) : nullptr, FALSE);
  r = RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd);
  RegCloseKey(k);
  return r;
}

// Asks for the rights in sam and returns the answer. The handle is closed at once, so no probe
// affects the next one.
LONG Open(REGSAM sam, const char* sub = kKey) {
  HKEY k = nullptr;
  LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub, 0, sam, &k);
  if (r == ERROR_SUCCESS) RegCloseKey(k);
  return r;
}

class RegistrySecurity : public ::testing::Test {
 protected:
  // Each test gets a fresh machine folder, so no list survives from one test to the next.
  // VANDU_MACHINE must be set before the layout is made, as that is where it goes. Creating "\Sub"
  // also creates kKey, the level above it.
  void SetUp() override {
    char tmpl[] = "/tmp/vandu-regsec-XXXXXX";
    // mkdtemp fills in the X's in place, which is why tmpl is an array.
    root_ = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    ASSERT_TRUE(vandu::EnsureMachineLayout());
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kKey) + "\\Sub").c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(RegistrySecurity, WriteOnlyListKeepsTheKeyUnreadable) {
  ASSERT_EQ(Open(KEY_READ), ERROR_SUCCESS) << "the hive's rule before any list";
  auto acl = TwoGroups(KEY_WRITE);
  ASSERT_EQ(SetList(&acl), ERROR_SUCCESS);
  // KEY_WRITE covers setting values, creating subkeys and READ_CONTROL, but not querying values.
  // KEY_READ needs that too, so both opens for reading fail.
  EXPECT_EQ(Open(KEY_READ), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(KEY_QUERY_VALUE), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(KEY_SET_VALUE), ERROR_SUCCESS);
  EXPECT_EQ(Open(WRITE_DAC | READ_CONTROL), ERROR_SUCCESS) << "its owners may change the list";
  EXPECT_EQ(Open(KEY_READ, (std::string(kKey) + "\\Sub").c_str()), ERROR_SUCCESS) << "subkeys keep the hive's rule";

  // Read back as the documented self-relative layout.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, READ_CONTROL, &k), ERROR_SUCCESS);
  DWORD size = 0;
  // A first call without a buffer fetches the size needed for the second.
  EXPECT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> sd(size);
  ASSERT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, reinterpret_cast<PSECURITY_DESCRIPTOR>(sd.data()), &size),
            ERROR_SUCCESS);
  RegCloseKey(k);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  // dacl points into sd, so the vector has to outlive every check below.
  ASSERT_TRUE(GetSecurityDescriptorDacl(reinterpret_cast<PSECURITY_DESCRIPTOR>(sd.data()), &present, &dacl, nullptr));
  ASSERT_TRUE(present && dacl);
  EXPECT_EQ(dacl->AceCount, 2);
  EXPECT_EQ(dacl->AclSize, 24 + 12 + 16);
  const BYTE want[2][16] = {{1, 1, 0, 0, 0, 0, 0, 5, 4, 0, 0, 0}, {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}};
  for (DWORD i = 0; i < 2; ++i) {
    auto* ace = static_cast<BYTE*>(nullptr);
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<LPVOID*>(&ace)));
    EXPECT_EQ(ace[0], ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace[1], 0) << "no inheritance flags";
    DWORD mask;
    std::memcpy(&mask, ace + 4, 4);
    EXPECT_EQ(mask, KEY_WRITE);
    // The SID starts at byte 8 of an entry, after a 4-byte header and the 4-byte mask. It takes 8
    // bytes plus 4 for each subauthority: 12 for the first, 16 for the second.
    EXPECT_EQ(std::memcmp(ace + 8, want[i], i ? 16 : 12), 0) << "S-1-5-4, then S-1-5-32-544";
  }

  // Opened up for the run of a command, then closed again.
  auto all = TwoGroups(KEY_ALL_ACCESS);
  ASSERT_EQ(SetList(&all), ERROR_SUCCESS);
  EXPECT_EQ(Open(KEY_READ), ERROR_SUCCESS);
  ASSERT_EQ(SetList(nullptr), ERROR_SUCCESS);
  EXPECT_EQ(Open(KEY_READ), ERROR_SUCCESS) << "a NULL list leaves the hive's rule";
}

TEST_F(RegistrySecurity, TheListGoesWithTheKey) {
  auto acl = TwoGroups(KEY_ALL_ACCESS);
  ASSERT_EQ(SetList(&acl), ERROR_SUCCESS);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k), ERROR_SUCCESS);
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
  // The rights are those the handle was opened with, not what the caller could have had. The same
  // list went through in SetList, which asks for WRITE_DAC.
  EXPECT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd), ERROR_ACCESS_DENIED) << "no WRITE_DAC on the handle";
  RegCloseKey(k);
  // The subkey goes first, since a key with subkeys cannot be deleted.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(kKey) + "\\Sub").c_str()), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
  // A mask of 0 still makes two entries, so the key has a list, unlike the NULL list that brings
  // back the hive's rule.
  auto none = TwoGroups(0);
  EXPECT_EQ(Open(KEY_READ), ERROR_SUCCESS) << "a new key of the same name has no list";
  // A list that grants nothing shuts even the owners out of the data.
  ASSERT_EQ(SetList(&none), ERROR_SUCCESS);
  EXPECT_EQ(Open(KEY_SET_VALUE), ERROR_ACCESS_DENIED);
  // This right stays open so that the owners can replace a list that shuts them out.
  EXPECT_EQ(Open(WRITE_DAC), ERROR_SUCCESS);
}

}  // namespace
