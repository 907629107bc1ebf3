// Data protection: the AEAD against RFC 8439 and OpenSSL; round trips; what
// must not open: another user's or another machine's blob, a changed byte,
// other entropy; the key files' modes; host faults on the key store.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "win32/base.h"
#include "win32/dpapi.h"
#include "win32/hostfile.h"
#include "win32/process.h"

// Seals and opens secrets through the data protection calls on a temporary machine root, checking
// results, error codes and the key files left on disk. The root's path goes into VANDU_MACHINE
// before any fixture test runs, and all fixture tests share the key store under it. To act as
// another user or machine, a test starts this same program again with a changed environment; the
// initializer of kChild does the work there and exits before any test can run. Blobs pass between
// processes as files, and the answer comes back as an exit code.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, so "1ae1" gives 0x1a, 0xe1. A leftover odd digit is ignored, and
// std::stoi throws on a pair that does not start with a hex digit.
Bytes FromHex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// A file that cannot be opened gives an empty vector, not an error.
Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
// The stream is a temporary, so the file is flushed and closed when the statement ends; a child
// started right after reads the whole blob.
void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The call allocates the output, so it is copied and then freed with LocalFree. A failed call is
// recorded by EXPECT_TRUE without stopping, and the zeroed out then gives an empty vector.
Bytes Protect(const std::string& secret, const DATA_BLOB* entropy = nullptr) {
  DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))}, out{};
  EXPECT_TRUE(CryptProtectData(&in, u"autorun", const_cast<DATA_BLOB*>(entropy), nullptr, nullptr,
                               CRYPTPROTECT_UI_FORBIDDEN, &out));
  Bytes b(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return b;
}

// The error of opening (0 on success); the secret goes to *secret.
DWORD Unprotect(Bytes blob, std::string* secret = nullptr, const DATA_BLOB* entropy = nullptr,
                std::u16string* description = nullptr) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()}, out{};
  LPWSTR desc = nullptr;
  // On failure nothing is written to *secret or *description, so a string reused by the caller
  // still holds its earlier value.
  if (!CryptUnprotectData(&in, &desc, const_cast<DATA_BLOB*>(entropy), nullptr, nullptr, 0, &out))
    return GetLastError();
  // The length comes from cbData, as the secret has no terminator; an empty secret clears the
  // string.
  if (secret) secret->assign(reinterpret_cast<char*>(out.pbData), out.cbData);
  if (description && desc) *description = desc;
  LocalFree(out.pbData);
  LocalFree(desc);
  return 0;
}

// A child of this test that opens (VANDU_DPAPI_OPEN=<file>) or seals
// (VANDU_DPAPI_SEAL=<file>) a blob as whoever its environment makes it,
// answering through its exit code: 0 opened, 1 sealed, 2 refused with
// NTE_BAD_KEY_STATE, 3 other errors.
const int kChild = [] {
  // This runs during static initialization, before main, so a child needs no test filter. _exit
  // ends it at once without running destructors or exit handlers. With neither variable set, as in
  // the normal run, the tests go on.
  if (const char* f = std::getenv("VANDU_DPAPI_OPEN")) {
    std::string secret;
    DWORD e = Unprotect(ReadFile(f), &secret);
    // A blob that opens to any text other than "child secret" counts as 3, not as opened.
    _exit(e == 0 && secret == "child secret" ? 0 : e == NTE_BAD_KEY_STATE ? 2 : 3);
  }
  if (const char* f = std::getenv("VANDU_DPAPI_SEAL")) {
    WriteFile(f, Protect("child secret"));
    _exit(1);
  }
  return 0;
}();

// Entries in env replace inherited ones of the same name. The compared part includes the '=', so
// VANDU_USER= does not also remove a variable whose name merely starts that way.
int RunChild(const std::vector<std::string>& env) {
  std::vector<std::string> all = env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    bool replaced = false;
    for (const std::string& mine : env)
      replaced = replaced || kv.substr(0, kv.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    if (!replaced) all.push_back(kv);
  }
  // The array points into the strings of all, so all must not change from here until the spawn.
  std::vector<char*> envp;
  for (std::string& s : all) envp.push_back(s.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that could not be started or died by a signal gives -1, which matches none of the
  // expected codes 0 to 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Dpapi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vandu-dpapi-XXXXXX";
    // mkdtemp writes the final name into its argument, so tmpl has to be a writable array and not
    // a pointer to a literal.
    root_ = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    ASSERT_EQ(vandu::hostfile::PrepareFaults(root_), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }
  static std::string root_;
};
std::string Dpapi::root_;

TEST(Aead, MatchesTheRfcVectorAndOpenSsl) {
  // RFC 8439, 2.8.2.
  const Bytes key = FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = FromHex("070000004041424344454647");
  const Bytes aad = FromHex("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  // Seal writes the ciphertext, as long as the text, followed by the 16-byte tag. That is why the
  // tag is looked for in the last 16 bytes.
  Bytes sealed(text.size() + 16);
  vandu::aead::Seal(key.data(), nonce.data(), aad.data(), aad.size(), reinterpret_cast<const uint8_t*>(text.data()),
                    text.size(), sealed.data());
  EXPECT_EQ(Bytes(sealed.end() - 16, sealed.end()), FromHex("1ae10b594f09e26a7e902ecbd0600691"));
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 8), FromHex("d31a8d34648e60db"));

  // Every length around the block sizes, against OpenSSL, both ways.
  std::mt19937 rng(7);
  // The sizes sit on and beside the 16-byte Poly1305 block and the 64-byte ChaCha20 block. The
  // extra data varies along with them through size % 23: size 0 has none, 63 has 17 bytes, 1000
  // has 11. The fixed seed makes a failure repeatable.
  for (size_t size : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u}) {
    Bytes k(32), n(12), a(size % 23), plain(size);
    for (auto* v : {&k, &n, &a, &plain})
      for (auto& b : *v) b = static_cast<uint8_t>(rng());
    Bytes ours(size + 16);
    vandu::aead::Seal(k.data(), n.data(), a.data(), a.size(), plain.data(), size, ours.data());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes theirs(size + 16);
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, k.data(), n.data()), 1);
    if (!a.empty()) EVP_EncryptUpdate(c, nullptr, &len, a.data(), static_cast<int>(a.size()));
    if (size) EVP_EncryptUpdate(c, theirs.data(), &len, plain.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(c, theirs.data() + size, &len);
    // OpenSSL has the tag ready only after the final call, so this order matters. It is placed
    // behind the ciphertext to match the layout of Seal.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, theirs.data() + size);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(ours, theirs) << size;
    Bytes back(size);
    EXPECT_TRUE(vandu::aead::Open(k.data(), n.data(), a.data(), a.size(), ours.data(), ours.size(), back.data()));
    EXPECT_EQ(back, plain);
    // One flipped bit anywhere in ciphertext or tag must be refused. The buffer holds at least the
    // tag, so the modulus is never zero.
    ours[rng() % ours.size()] ^= 0x10;
    EXPECT_FALSE(vandu::aead::Open(k.data(), n.data(), a.data(), a.size(), ours.data(), ours.size(), back.data()));
  }
}

TEST_F(Dpapi, RoundTripWithDescriptionAndEntropy) {
  const Bytes blob = Protect("口令 secret");
  EXPECT_EQ(blob.size() > 16 + 11, true);
  EXPECT_EQ(std::search(blob.begin(), blob.end(), std::begin("secret"), std::end("secret") - 1), blob.end())
      << "the secret is not in the blob in the clear";
  std::string secret;
  std::u16string description;
  ASSERT_EQ(Unprotect(blob, &secret, nullptr, &description), 0u);
  EXPECT_EQ(secret, "口令 secret");
  EXPECT_EQ(description, u"autorun");
  EXPECT_NE(Protect("口令 secret"), blob) << "every blob has a nonce of its own";
  // secret still holds the previous text here, so the check for "" also shows that an empty secret
  // was really delivered.
  ASSERT_EQ(Unprotect(Protect(""), &secret), 0u);
  EXPECT_EQ(secret, "");

  uint8_t salt[] = {1, 2, 3, 4};
  DATA_BLOB entropy{sizeof salt, salt};
  const Bytes salted = Protect("with entropy", &entropy);
  EXPECT_EQ(Unprotect(salted, &secret, &entropy), 0u);
  EXPECT_EQ(Unprotect(salted, &secret), static_cast<DWORD>(ERROR_INVALID_DATA));
  // entropy points at salt, so this changes the entropy of the next call without touching the
  // structure.
  salt[0] = 9;
  EXPECT_EQ(Unprotect(salted, &secret, &entropy), static_cast<DWORD>(ERROR_INVALID_DATA));
  DATA_BLOB none{0, nullptr};
  DATA_BLOB in{1, salt}, out{};
  EXPECT_FALSE(CryptProtectData(&in, nullptr, &none, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(Dpapi, ChangedOrCutBlobsDoNotOpen) {
  const Bytes blob = Protect("secret text");
  // Every byte matters: header (machine, user, description, nonce),
  // ciphertext and tag.
  for (size_t i = 0; i < blob.size(); ++i) {
    Bytes bad = blob;
    bad[i] ^= 0x01;
    // Only some error is asked for, as the code may depend on which field was hit; cut and
    // lengthened blobs below must give ERROR_INVALID_DATA.
    EXPECT_NE(Unprotect(bad), 0u) << "byte " << i;
  }
  for (size_t n : {size_t(1), size_t(7), blob.size() - 1}) {
    Bytes cut(blob.begin(), blob.begin() + static_cast<long>(n));
    EXPECT_EQ(Unprotect(cut), static_cast<DWORD>(ERROR_INVALID_DATA)) << n;
  }
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_EQ(Unprotect(longer), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(Dpapi, KeysStayPrivateToTheUserAndTheMachine) {
  // Makes sure the store and this user's key exist, also when this test runs alone.
  Protect("x");
  const std::string dir = root_ + "/protect";
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int keys = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    if (e.path().extension() == ".key") {
      ++keys;
      EXPECT_EQ(st.st_size, 32);
      // A key file whose mode was widened is put back to 0600.
      chmod(e.path().c_str(), 0644);
      Protect("y");
      ASSERT_EQ(stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  // One user has sealed so far, so there is one key. The count must come before the children below
  // seal as bob.
  EXPECT_EQ(keys, 1);

  // Another user of this machine: cannot open this user's blob; its own
  // opens for it and not for this user.
  const std::string mine = root_ + "/mine.blob", bobs = root_ + "/bob.blob";
  {
    // 12 is the length of "child secret" without its terminator; the child compares against
    // exactly this text.
    DATA_BLOB in{12, reinterpret_cast<BYTE*>(const_cast<char*>("child secret"))}, out{};
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    WriteFile(mine, Bytes(out.pbData, out.pbData + out.cbData));
    LocalFree(out.pbData);
  }
  EXPECT_EQ(RunChild({"VANDU_DPAPI_OPEN=" + mine}), 0) << "a child of the same user opens the blob";
  EXPECT_EQ(RunChild({"VANDU_USER=bob", "VANDU_ADMIN=0", "VANDU_DPAPI_OPEN=" + mine}), 2);
  EXPECT_EQ(RunChild({"VANDU_USER=bob", "VANDU_ADMIN=0", "VANDU_DPAPI_SEAL=" + bobs}), 1);
  EXPECT_EQ(RunChild({"VANDU_USER=bob", "VANDU_ADMIN=0", "VANDU_DPAPI_OPEN=" + bobs}), 0);
  // Someone else's blob is told apart from a damaged one: NTE_BAD_KEY_STATE here,
  // ERROR_INVALID_DATA there.
  EXPECT_EQ(Unprotect(ReadFile(bobs)), static_cast<DWORD>(NTE_BAD_KEY_STATE));

  // Another machine (another root), even for the same user.
  char other[] = "/tmp/vandu-dpapi-other-XXXXXX";
  const std::string otherRoot = mkdtemp(other);
  EXPECT_EQ(RunChild({"VANDU_MACHINE=" + otherRoot, "VANDU_DPAPI_OPEN=" + mine}), 2);
  std::filesystem::remove_all(otherRoot);
}

// Each fault on the key store from each of its first operations on, while
// the keys are made: sealing fails or gives a blob that opens afterwards, and
// a key file is whole or absent, never cut.
TEST_F(Dpapi, AHostFaultOnTheKeyStoreIsAnAnswer) {
  namespace hf = vandu::hostfile;
  const std::string dir = root_ + "/protect";
  for (hf::Fault f : {hf::Fault::kNoSpace, hf::Fault::kIo, hf::Fault::kShortWrite, hf::Fault::kVanish}) {
    for (uint32_t after = 0; after < 10; ++after) {
      SCOPED_TRACE(std::string(hf::FaultName(f)) + " after " + std::to_string(after));
      // Without the store the sealing has to create its keys again, so the fault falls into their
      // creation.
      std::filesystem::remove_all(dir);
      ASSERT_EQ(hf::SetFault(root_, dir, f, after), 0);
      DATA_BLOB in{6, reinterpret_cast<BYTE*>(const_cast<char*>("sealed"))}, out{};
      const bool sealed = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
      // Faults end before the results are examined, so opening the blob below tests what was
      // stored and not the fault again.
      ASSERT_EQ(hf::ClearFaults(root_), 0);
      if (after == 0) {
        EXPECT_FALSE(sealed) << "the store's fault was not met";
      }
      std::error_code ec;
      // The error_code form gives an empty range when the fault kept the folder from being made,
      // where the plain form would throw.
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string ext = e.path().extension();
        if (ext == ".key" || ext == ".id") {
          EXPECT_EQ(std::filesystem::file_size(e.path()), ext == ".key" ? 32u : 16u) << e.path();
        }
      }
      if (sealed) {
        std::string secret;
        EXPECT_EQ(Unprotect(Bytes(out.pbData, out.pbData + out.cbData), &secret), 0u);
        EXPECT_EQ(secret, "sealed");
        LocalFree(out.pbData);
      }
    }
  }
}

}  // namespace
