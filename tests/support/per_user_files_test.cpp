/*
 * Checks which settings, certificate and key files are used when the account running the agent
 * cannot write the agent folder. A test first fills the agent folder with its normal rights, then
 * seals it, and only then runs its expectations through RunUnprivileged, because the steps before
 * that need the write permission the callback must lack. After the callback the tests look at the
 * agent folder again to see that nothing in it was touched. One test leaves the folder writable
 * and expects the per-user files to be ignored.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/ini_profile.h"
#include "support/per_user_files.h"
#include "support/settings.h"
#include "tests/common/test_env.h"

namespace ostral::test {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path &path) {
  // Zeroed, so that a failed stat yields mode 0 instead of garbage: the EXPECT below records the
  // failure but does not return.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Drops the file type and keeps the setuid, setgid and sticky bits, so a folder with st_mode
  // 040700 compares equal to 0700.
  return info.st_mode & 07777;
}

// An agent folder beside a home of the unprivileged account, with the XDG
// folders pointed into that home.
class PerUserFilesTest : public testing::Test {
protected:
  void SetUp() override {
    // The other account needs search permission here to reach both folders below.
    fs::permissions(root.path(), fs::perms(0755));
    fs::create_directories(agent());
    fs::create_directories(home());
    // The folder was created by the account running the test; the config and data folders are made
    // inside it later by the unprivileged one.
    GiveToUnprivileged(home());
  }
  // Runs before the members are destroyed. In a folder left at 0555 an account other than root
  // could not remove the entries.
  void TearDown() override { fs::permissions(agent(), fs::perms(0755)); }

  // As a system installation: nobody but root may change the folder or its setting.ini.
  void SealAgentFolder() {
    // Some tests seal a folder that has no settings file, and fs::permissions throws on a missing
    // path.
    if (fs::exists(agent() / kSettingsFileName))
      fs::permissions(agent() / kSettingsFileName, fs::perms(0444));
    // Read and search stay allowed, so the file can still be opened, but no entry can be created,
    // renamed or removed. The mode of the file alone would not prevent its replacement.
    fs::permissions(agent(), fs::perms(0555));
  }
  fs::path agent() const { return root.path() / "agent"; }
  fs::path home() const { return root.path() / "home"; }
  fs::path userCopy() const { return home() / "config/Ostral" / kSettingsFileName; }
  fs::path userData() const { return home() / "data/Ostral"; }

  // Declared first because the variables below take their values from it through home() and
  // agent(). Members are destroyed in reverse order, so the folder outlives them.
  TempDir root;
  ScopedEnv homeVariable{"HOME", home().string()};
  ScopedEnv configVariable{"XDG_CONFIG_HOME", (home() / "config").string()};
  ScopedEnv dataVariable{"XDG_DATA_HOME", (home() / "data").string()};
  ScopedEnv agentVariable{"OSTRAL45_AGENT_DIR", agent().string()};
};

// Only two keys, so that a reading has missing ones to fill in. The port differs from the default
// 46100, which shows where a value came from.
constexpr char kInstalledSettings[] = "[Agent]\r\nport=4242\r\n[PublisherCheck]\r\nName1=ZELCSign\r\n";

TEST_F(PerUserFilesTest, TheFirstWriteCopiesTheAgentFolderFileAndLaterReadsUseTheCopy) {
  WriteTextFile(agent() / kSettingsFileName, kInstalledSettings);
  SealAgentFolder();
  const auto asUser = [&] {
    EXPECT_TRUE(UsesPerUserFiles(agent()));
    // Nothing written yet: the agent folder's file is read.
    EXPECT_EQ(SettingsFileToRead(agent()), agent() / kSettingsFileName);
    EXPECT_EQ(ReadSettings(agent()).port, 4242); // and its missing keys are written: to the copy
    const std::string copy = ReadTextFile(userCopy());
    // The first two come from the installed file and the last two from the defaults: the copy
    // starts from the installed text and is then completed.
    for (const char *expected : {"port=4242", "Name1=ZELCSign", "InstallDir=Basic", "TAG_ServerAuthCode="})
      EXPECT_NE(copy.find(expected), std::string::npos) << expected << "\n" << copy;
    EXPECT_EQ(ModeOf(userCopy().parent_path()), 0700u);

    EXPECT_TRUE(WriteSetting(agent(), "Agent", "port", "4343"));
    // The lookup has changed sides: it gave the agent folder's file until the copy existed.
    EXPECT_EQ(SettingsFileToRead(agent()), userCopy());
    const AgentSettings again = ReadSettings(agent());
    EXPECT_EQ(again.port, 4343);
    EXPECT_EQ(again.installDir, "Basic");
  };
  EXPECT_TRUE(RunUnprivileged(asUser));
  // Compared byte for byte, so not even a missing key may have been added here.
  EXPECT_EQ(ReadTextFile(agent() / kSettingsFileName), kInstalledSettings);
}

TEST_F(PerUserFilesTest, AReadOnlyAgentFolderWithoutSettingsGetsACopyMadeFromDefaults) {
  SealAgentFolder();
  const auto asUser = [&] {
    EXPECT_EQ(ReadSettings(agent()).port, 46100);
    EXPECT_NE(ReadTextFile(userCopy()).find("port=46100"), std::string::npos);
  };
  EXPECT_TRUE(RunUnprivileged(asUser));
  EXPECT_FALSE(fs::exists(agent() / kSettingsFileName));
}

// Development and test installations: everything stays in the agent folder,
// even when a per-user copy exists.
TEST_F(PerUserFilesTest, AWritableAgentFolderKeepsItsOwnFiles) {
  WriteTextFile(agent() / kSettingsFileName, kInstalledSettings);
  fs::create_directories(userCopy().parent_path());
  WriteTextFile(userCopy(), "[Agent]\r\nport=5555\r\n");
  // Gives the user's data folder a certificate and a key of its own, so that the last two lookups
  // have something to pass over.
  ProvisionAgentDir(userData());
  EXPECT_FALSE(UsesPerUserFiles(agent()));
  // 4242 is from the agent folder; 5555 would mean the user's copy was read.
  EXPECT_EQ(ReadSettings(agent()).port, 4242);
  EXPECT_NE(ReadTextFile(agent() / kSettingsFileName).find("InstallDir=Basic"), std::string::npos);
  EXPECT_EQ(ReadTextFile(userCopy()), "[Agent]\r\nport=5555\r\n");
  EXPECT_EQ(CertificateFolder(agent()), agent());
  EXPECT_EQ(ServerCodeKeyFile(agent()), agent() / kServerCodeKeyFile);
}

struct UserProvisionCase {
  const char *name;
  bool agentHasServerCodeKey; // one code for every user of the installation
};

class UserProvisionTest : public PerUserFilesTest, public testing::WithParamInterface<UserProvisionCase> {};

TEST_P(UserProvisionTest, TheUserFolderIsProvisionedPrivatelyAndLookedUpFirst) {
  if (GetParam().agentHasServerCodeKey) {
    ProvisionAgentDir(agent());
    // Provisioning makes the key readable by its owner only; the unprivileged account has to read
    // it in this case.
    fs::permissions(agent() / kServerCodeKeyFile, fs::perms(0644));
  }
  SealAgentFolder();
  const fs::path tool = fs::path(OSTRAL45_BIN_DIR) / "ostral45-provision";
  const auto asUser = [&] {
    const fs::path expectedCodeKey =
        GetParam().agentHasServerCodeKey ? agent() / kServerCodeKeyFile : userData() / kServerCodeKeyFile;
    // Holds in both cases, whether or not the agent folder has been provisioned.
    EXPECT_EQ(CertificateFolder(agent()), agent());
    const CommandResult run = RunCommand(ShellQuoted(tool.string()) + " --user");
    // An ASSERT in a lambda leaves only the lambda; the checks after RunUnprivileged still run.
    ASSERT_EQ(run.status, 0) << run.output;
    // The user's certificates win even when the agent folder has its own, whereas an existing
    // server-code key of the agent folder wins over the user's.
    EXPECT_EQ(CertificateFolder(agent()), userData());
    EXPECT_EQ(ServerCodeKeyFile(agent()), expectedCodeKey);
    // No second key is made beside a shared one, as a code encrypted with one key is not readable
    // with another.
    EXPECT_EQ(fs::exists(userData() / kServerCodeKeyFile), !GetParam().agentHasServerCodeKey);
    EXPECT_EQ(ModeOf(userData()), 0700u);
    EXPECT_EQ(ModeOf(userData() / "resources"), 0700u);
    for (const auto &entry : fs::recursive_directory_iterator(userData())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
      }
    }

    // The code goes to the user's copy, under the key the lookup finds.
    const CommandResult stored =
        RunCommand(ShellQuoted(tool.string()) + " --user --server-auth-code 'BANK-7'");
    ASSERT_EQ(stored.status, 0) << stored.output;
    EXPECT_EQ(ReadSettings(agent()).serverAuthCode, "BANK-7");
    // The code may be in the file only in encrypted form.
    EXPECT_EQ(ReadTextFile(userCopy()).find("BANK-7"), std::string::npos);
  };
  EXPECT_TRUE(RunUnprivileged(asUser));
  EXPECT_FALSE(fs::exists(agent() / kSettingsFileName));
}

INSTANTIATE_TEST_SUITE_P(ServerCodeKey, UserProvisionTest,
                         testing::Values(UserProvisionCase{"per_user", false},
                                         UserProvisionCase{"shared_by_the_installation", true}),
                         [](const auto &tested) { return std::string(tested.param.name); });

TEST(ProvisionUserArguments, AnAgentFolderBesideUserIsRefused) {
  // With --user the destination follows from the user's environment, so a folder given as well is
  // a mistake in the arguments, answered with status 2.
  const CommandResult result = RunCommand("'" OSTRAL45_BIN_DIR "/ostral45-provision' --user /tmp/x");
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.output.find("--user takes no AGENT_DIR"), std::string::npos) << result.output;
}

} // namespace
} // namespace ostral::test
