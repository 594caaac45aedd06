#include "core/trust/local_credential_vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "core/base/posix_file.h"
#include "core/trust/credential_vault_error.h"
#include "core/trust/crypto.h"
#include "tests/support/fault_kind.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using VaultKind = CredentialVaultError::Kind;

Bytes vaultBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string contentOf(const fs::path& path) { return test::readFile(path); }

void overwrite(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Every file of the folder with its content, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] =
        entry.is_regular_file() ? contentOf(entry.path()) : std::string("<not a file>");
  }
  return files;
}

std::vector<fs::path> records(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".sealed") found.push_back(entry.path());
  }
  return found;
}

// The name of an account's record file, found by writing the account alone
// in a scratch vault.
fs::path recordFile(const std::string& account) {
  test::TempFolder scratch;
  LocalCredentialVault(scratch.path()).write({}, account);
  return records(scratch.path()).at(0).filename();
}

std::optional<VaultKind> vaultErrorOf(const std::function<void()>& operation) {
  return test::faultKindOf<CredentialVaultError>(operation);
}

// Runs `body` in a child process and returns its exit status.
int inChildProcess(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LocalCredentialVaultTest : public ::testing::Test {
 protected:
  test::TempFolder temp;
  fs::path folder = temp / "org.halvix.app" / "Credentials" / "desktop";
  LocalCredentialVault vault{folder};
};

TEST_F(LocalCredentialVaultTest, ReadingFromNoFolderMakesFolderAndLockButNoKey) {
  EXPECT_EQ(vault.read("relay.v1"), std::nullopt);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(temp / "org.halvix.app"), 0700u);
  EXPECT_EQ(modeOf(folder / "vault.lock"), 0600u);
  EXPECT_EQ(fs::file_size(folder / "vault.lock"), 0u);
  EXPECT_FALSE(fs::exists(folder / "master.key"));
}

TEST_F(LocalCredentialVaultTest, FirstWriteMakesKeyAndOneRecordNamedByTheAccount) {
  vault.write(vaultBytes("secret"), "relay.v1");
  EXPECT_EQ(fs::file_size(folder / "master.key"), 32u);
  EXPECT_EQ(modeOf(folder / "master.key"), 0600u);
  const auto found = records(folder);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(std::regex_match(found[0].filename().string(), std::regex("[0-9a-f]{64}\\.sealed")));
  EXPECT_EQ(modeOf(found[0]), 0600u);
  EXPECT_EQ(fs::file_size(found[0]), 12 + 6 + 16u);
  EXPECT_EQ(vault.read("relay.v1"), vaultBytes("secret"));
  EXPECT_EQ(vault.read("relay.v2"), std::nullopt);
}

TEST_F(LocalCredentialVaultTest, RecordsAreReplacedWholeAndEmptyOnesKept) {
  vault.write(vaultBytes("first"), "a");
  vault.write(vaultBytes("second, longer"), "a");
  vault.write({}, "empty");
  EXPECT_EQ(vault.read("a"), vaultBytes("second, longer"));
  EXPECT_EQ(vault.read("empty"), Bytes{});
  // Two records, the key and the lock: no temporary file is left behind.
  EXPECT_EQ(snapshot(folder).size(), 4u);
  for (const auto& record : records(folder)) EXPECT_EQ(modeOf(record), 0600u);
}

TEST_F(LocalCredentialVaultTest, ALooseFolderModeIsTightenedOnTheNextOperation) {
  vault.write(vaultBytes("x"), "a");
  fs::permissions(folder, fs::perms(0755));
  EXPECT_EQ(vault.read("a"), vaultBytes("x"));
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(LocalCredentialVaultTest, AnotherProcessReadsWhatOneWrote) {
  ASSERT_EQ(inChildProcess([&] {
              LocalCredentialVault(folder).write(vaultBytes("from the child"), "relay.v1");
              return true;
            }),
            0);
  EXPECT_EQ(vault.read("relay.v1"), vaultBytes("from the child"));

  vault.write(vaultBytes("from the parent"), "devices.v1");
  EXPECT_EQ(inChildProcess([&] {
              return LocalCredentialVault(folder).read("devices.v1") == vaultBytes("from the parent");
            }),
            0);
}

// The layout is the contract: an independent program opens a record from the
// files alone (key file, SHA-256 file name, nonce | ciphertext | tag, account as AAD).
TEST_F(LocalCredentialVaultTest, AnIndependentReaderOpensARecordFromTheFiles) {
  const std::string account = "pairing.v2.host-é";
  const Bytes record = vaultBytes(R"({"token":"abc","hostID":"ff00"})");
  vault.write(record, account);
  int status = -1;
  const std::string output =
      test::runCommand("node '" + (test::sourceRoot() / "tests/support/vault_open.mjs").string() +
                           "' '" + folder.string() + "' '" + account + "'",
                       &status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(output, base64Encode(record) + "\n");
}

TEST_F(LocalCredentialVaultTest, AMissingOrMisSizedKeyBreaksTheVaultWithoutOverwritingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& key)> damage;
  };
  const Case cases[] = {
      {"key deleted", [](const fs::path& key) { fs::remove(key); }},
      {"key of 31 bytes", [](const fs::path& key) { fs::resize_file(key, 31); }},
      {"key of 33 bytes", [](const fs::path& key) { fs::resize_file(key, 33); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder dir;
    const LocalCredentialVault broken(dir / "vault");
    broken.write(vaultBytes("kept"), "a");
    c.damage(dir / "vault" / "master.key");
    const auto before = snapshot(dir / "vault");

    EXPECT_EQ(vaultErrorOf([&] { broken.read("a"); }), VaultKind::fileReadCorruptFile);
    EXPECT_EQ(vaultErrorOf([&] { broken.write(vaultBytes("new"), "b"); }), VaultKind::fileReadCorruptFile);
    EXPECT_EQ(vaultErrorOf([&] { broken.write(vaultBytes("new"), "a"); }), VaultKind::fileReadCorruptFile);
    EXPECT_EQ(broken.read("never written"), std::nullopt);
    EXPECT_EQ(snapshot(dir / "vault"), before);
  }
}

TEST_F(LocalCredentialVaultTest, AlteredTruncatedOrSwappedRecordsAreRefusedAndLeftInPlace) {
  vault.write(vaultBytes("record of a"), "a");
  vault.write(vaultBytes("record of b"), "b");
  LocalCredentialVault other(temp / "other");
  other.write(vaultBytes("record of a elsewhere"), "a");
  const fs::path fileA = folder / recordFile("a");
  const fs::path fileB = folder / recordFile("b");
  const std::string originalA = contentOf(fileA);
  const std::string originalB = contentOf(fileB);

  struct Case {
    const char* name;
    std::function<void()> damage;
    bool authentication;  // else the record is too short to hold nonce and tag
  };
  const auto flip = [&](std::size_t at) {
    std::string s = originalA;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    overwrite(fileA, s);
  };
  const Case cases[] = {
      {"nonce altered", [&] { flip(0); }, true},
      {"ciphertext altered", [&] { flip(12); }, true},
      {"tag altered", [&] { flip(originalA.size() - 1); }, true},
      {"truncated to 28 bytes", [&] { overwrite(fileA, originalA.substr(0, 28)); }, true},
      {"truncated to 27 bytes", [&] { overwrite(fileA, originalA.substr(0, 27)); }, false},
      {"emptied", [&] { overwrite(fileA, ""); }, false},
      {"b's record under a's name", [&] { overwrite(fileA, originalB); }, true},
      {"another vault's record",
       [&] { overwrite(fileA, contentOf(records(temp / "other").at(0))); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const auto before = snapshot(folder);
    if (c.authentication) {
      EXPECT_THROW(vault.read("a"), crypto::AuthenticationFailure);
    } else {
      EXPECT_EQ(vaultErrorOf([&] { vault.read("a"); }), VaultKind::incorrectParameterSize);
    }
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_EQ(vault.read("b"), vaultBytes("record of b"));
    overwrite(fileA, originalA);
  }
  EXPECT_EQ(vault.read("a"), vaultBytes("record of a"));
}

TEST_F(LocalCredentialVaultTest, RefusesLinksWhereItsFolderAndFilesShouldBe) {
  const fs::path real = temp / "real";
  LocalCredentialVault(real).write(vaultBytes("x"), "a");
  const auto before = snapshot(real);

  fs::create_directories(folder.parent_path());
  fs::create_directory_symlink(real, folder);
  EXPECT_THROW(vault.read("a"), FileError);
  EXPECT_THROW(vault.write(vaultBytes("y"), "a"), FileError);
  EXPECT_EQ(snapshot(real), before);

  fs::remove(folder);
  vault.write(vaultBytes("x"), "a");
  const fs::path outside = temp / "outside.key";
  overwrite(outside, std::string(32, 'k'));
  fs::remove(folder / "master.key");
  fs::create_symlink(outside, folder / "master.key");
  EXPECT_THROW(vault.read("a"), FileError);

  fs::remove(folder / "vault.lock");
  fs::create_symlink(outside, folder / "vault.lock");
  EXPECT_EQ(vaultErrorOf([&] { vault.read("a"); }), VaultKind::fileWriteNoPermission);
  EXPECT_EQ(contentOf(outside), std::string(32, 'k'));
}

TEST_F(LocalCredentialVaultTest, RefusesAFolderOwnedByAnotherUser) {
  fs::path foreign;
  if (geteuid() == 0) {
    foreign = temp / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    foreign = "/usr/lib";  // owned by root; the check must fire before any change
  }
  try {
    LocalCredentialVault(foreign).read("a");
    FAIL() << "a foreign folder was used";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("another user owns"), std::string::npos) << e.what();
  }
  if (geteuid() == 0) {
    EXPECT_FALSE(fs::exists(foreign / "vault.lock"));
  }
}

TEST_F(LocalCredentialVaultTest, AFailedWriteLeavesTheEarlierRecordAndNoTemporaryFile) {
  vault.write(vaultBytes("kept"), "a");
  // A folder squatting on b's record name makes the final rename fail.
  fs::create_directory(folder / recordFile("b"));
  const auto before = snapshot(folder);
  EXPECT_THROW(vault.write(vaultBytes("lost"), "b"), FileError);
  EXPECT_EQ(snapshot(folder), before);
  EXPECT_EQ(vault.read("a"), vaultBytes("kept"));
}

// Two processes start on an empty folder at once. Without the folder lock both
// could make a master key, and the records sealed under the one replaced
// would be lost.
TEST_F(LocalCredentialVaultTest, ProcessesAndThreadsWritingAtOnceLoseNoRecord) {
  constexpr int perWriter = 25;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const auto writer = [&](const std::string& name) {
    return [&, name] {
      char go;
      if (read(gate[0], &go, 1) != 1) return false;
      const LocalCredentialVault mine(folder);
      for (int i = 0; i < perWriter; ++i) {
        mine.write(vaultBytes(name + std::to_string(i)), name + "-" + std::to_string(i));
      }
      return true;
    };
  };
  std::vector<pid_t> children;
  for (const std::string name : {"p1", "p2"}) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Each process also writes from two threads through two vault objects.
      bool ok1 = false, ok2 = false;
      std::thread t([&] { ok1 = writer(name + "a")(); });
      ok2 = writer(name + "b")();
      t.join();
      _exit(ok1 && ok2 ? 0 : 1);
    }
    children.push_back(pid);
  }
  const std::string go(4, 'g');
  ASSERT_EQ(write(gate[1], go.data(), go.size()), 4);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(gate[0]);
  close(gate[1]);
  for (const std::string name : {"p1a", "p1b", "p2a", "p2b"}) {
    for (int i = 0; i < perWriter; ++i) {
      EXPECT_EQ(vault.read(name + "-" + std::to_string(i)), vaultBytes(name + std::to_string(i)));
    }
  }
  EXPECT_EQ(records(folder).size(), 4u * perWriter);
}

}  // namespace
}  // namespace hx
