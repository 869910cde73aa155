/*
 * Exercises the ini reader and writer, and the settings built on it, against real files in
 * temporary folders. The profile tests compare file contents byte for byte. The settings tests put
 * values into setting.ini, as raw text or through IniProfile, and call ReadSettings, which also
 * writes missing keys back to that file, so a reading can change what the next one finds. The
 * server code depends on a second file as well, the key in the resources folder, and changing
 * either one changes what is read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/ini_profile.h"
#include "support/settings.h"
#include "tests/common/test_env.h"

namespace ostral {
namespace {

using test::ReadTextFile;
using test::WriteTextFile;

TEST(IniProfile, FollowsTheWindowsProfileRules) {
  test::TempDir dir;
  const auto path = dir.path() / "a.ini";
  WriteTextFile(path, "; comment\r\n[Agent]\r\n  PORT  =  46200  \r\nother=x\r\n\r\n[Next]\r\nk=v\r\n");
  const IniProfile profile(path);
  // Names match without regard to case, and the blanks around the key and the value are dropped: "
  // PORT  =  46200  " is found as port with the value 46200.
  EXPECT_EQ(profile.ReadString("agent", "port"), "46200");
  EXPECT_EQ(profile.ReadInt("AGENT", "Port", -1), 46200);
  // A missing key gives the caller's default for a number; for a string it gives no value at all,
  // which differs from an empty one.
  EXPECT_EQ(profile.ReadInt("Agent", "missing", -1), -1);
  EXPECT_FALSE(profile.ReadString("Nope", "port"));

  ASSERT_TRUE(profile.WriteString("agent", "Port", "1"));
  ASSERT_TRUE(profile.WriteString("Agent", "added", "2"));
  ASSERT_TRUE(profile.WriteString("New", "key", "3"));
  // An existing key is replaced where it stands, in the spelling of the writer and without its
  // padding. A new key goes after the last filled line of its section, before the blank line, and
  // a new section goes to the end. The comment and the CRLF endings survive.
  EXPECT_EQ(ReadTextFile(path),
            "; comment\r\n[Agent]\r\nPort=1\r\nother=x\r\nadded=2\r\n\r\n[Next]\r\nk=v\r\n"
            "[New]\r\nkey=3\r\n");
}

TEST(IniProfile, ARewriteKeepsTheByteOrderMarkAndWhatTheLinesMean) {
  test::TempDir dir;
  const auto path = dir.path() / "bom.ini";
  // A second mark keeps "[Agent]" from reading as a section; dropping the
  // first on rewrite would turn "port=00" into the key the write looks for.
  const std::string bom = "\xEF\xBB\xBF";
  WriteTextFile(path, bom + bom + "[Agent]\r\nport=00\r\n");
  const IniProfile profile(path);
  ASSERT_TRUE(profile.WriteString("Agent", "port", "46100"));
  EXPECT_EQ(profile.ReadString("Agent", "port"), "46100");
  // The old "port=00" belongs to no section, so the write leaves it alone and appends a section of
  // its own.
  EXPECT_EQ(ReadTextFile(path), bom + bom + "[Agent]\r\nport=00\r\n[Agent]\r\nport=46100\r\n");

  WriteTextFile(path, bom + "[Agent]\nport=1\n");
  // The same object is used after the file was replaced under it, so it must work from the present
  // contents. With a single mark "[Agent]" is a section again, and the LF endings are kept.
  ASSERT_TRUE(profile.WriteString("Agent", "port", "2"));
  EXPECT_EQ(ReadTextFile(path), bom + "[Agent]\nport=2\n");
}

TEST(IniProfile, CreatesTheFileCutsLongValuesAndReadsLeadingNumbers) {
  test::TempDir dir;
  const IniProfile profile(dir.path() / "new.ini");
  ASSERT_TRUE(profile.WriteString("S", "long", std::string(120, 'a')));
  // The cut is not counted in bytes: this character takes three in UTF-8, so 120 of them come back
  // as 99, which is 297 bytes. Cutting at 99 bytes would leave only 33.
  std::string chinese;
  for (int i = 0; i < 120; ++i)
    chinese += "字";
  ASSERT_TRUE(profile.WriteString("S", "chinese", chinese));
  ASSERT_TRUE(profile.WriteString("S", "port", "abc"));
  ASSERT_TRUE(profile.WriteString("S", "zero", "0"));
  EXPECT_EQ(profile.ReadString("S", "long")->size(), 99u);
  EXPECT_EQ(profile.ReadString("S", "chinese")->size(), 99u * 3);
  // The default -1 stands for a missing key only. A value without leading digits is present and
  // reads as 0, the same as a real "0".
  EXPECT_EQ(profile.ReadInt("S", "port", -1), 0);
  EXPECT_EQ(profile.ReadInt("S", "zero", -1), 0);
}

TEST(IniProfile, OnePairOfMatchingQuotesIsDropped) {
  test::TempDir dir;
  const auto path = dir.path() / "q.ini";
  WriteTextFile(path, "[S]\nd=\"9.9\"\ns='x y'\nmixed=\"a'\nopen=\"a\nempty=\"\"\ninner=a\"b\"\n"
                      "twice=\"\"z\"\"\none=\"\n");
  const IniProfile profile(path);
  // A pair is dropped only if the first and last characters are the same quote: "twice" loses its
  // outer pair and keeps the inner one, and a single quote mark is no pair. Empty quotes give an
  // empty value, not a missing one.
  const std::pair<const char *, const char *> cases[] = {
      {"d", "9.9"},  {"s", "x y"},        {"mixed", "\"a'"},  {"open", "\"a"},
      {"empty", ""}, {"inner", "a\"b\""}, {"twice", "\"z\""}, {"one", "\""},
  };
  for (const auto &[key, value] : cases)
    EXPECT_EQ(profile.ReadString("S", key), value) << key;
}

TEST(IniProfile, ARewriteKeepsTheFileModeAndANewFileIsOwnerOnly) {
  test::TempDir dir;
  const auto modeOf = [](const std::filesystem::path &path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  };
  const IniProfile fresh(dir.path() / "new.ini");
  ASSERT_TRUE(fresh.WriteString("S", "k", "v"));
  EXPECT_EQ(modeOf(fresh.path()), 0600u);
  // The file names carry the mode in decimal: 0600 becomes "384.ini", 0640 "416.ini" and 0644
  // "420.ini".
  for (const mode_t mode : {0600, 0640, 0644}) {
    const IniProfile profile(dir.path() / (std::to_string(mode) + ".ini"));
    WriteTextFile(profile.path(), "[ModuleSecrets]\nDefaultPin=31323334\n");
    // Set explicitly, since the mode a new file gets depends on the umask.
    ASSERT_EQ(::chmod(profile.path().c_str(), mode), 0);
    ASSERT_TRUE(profile.WriteString("Agent", "port", "46100"));
    // A file with secrets must not become readable by others through a write to some unrelated
    // section, nor lose the access its owner granted.
    EXPECT_EQ(modeOf(profile.path()), mode);
  }
}

class SettingsTest : public testing::Test {
protected:
  // Replaces the key as well as creating it. Codes encrypted before the call stay in setting.ini
  // but were made with the old key.
  void WriteKey(const std::string &hex) {
    std::filesystem::create_directories(dir.path() / "resources");
    WriteTextFile(dir.path() / kServerCodeKeyFile, hex + "\n");
  }
  test::TempDir dir;
};

TEST_F(SettingsTest, FirstRunWritesAllSixKeys) {
  const auto settings = ReadSettings(dir.path());
  EXPECT_EQ(settings.port, 46100);
  EXPECT_EQ(settings.productVersion, "1.0.0.1");
  EXPECT_EQ(settings.toolTipPrefix, "Ostral45-MORVOstral45 - 版本 : ");
  EXPECT_EQ(settings.verInfo, "Ostral45 ");
  EXPECT_EQ(settings.installDir, "Basic");
  EXPECT_EQ(settings.serverAuthCode, "QMZR58E2-9D41-4C07-B3F6");
  const IniProfile profile(dir.path() / "setting.ini");
  // Checks presence only, as the stored text can differ from the value returned, above all for the
  // encrypted server code.
  for (const auto &[section, key] : test::kWrittenBackKeys)
    EXPECT_TRUE(profile.ReadString(section, key)) << section << "/" << key;
}

TEST_F(SettingsTest, PortRulesAndIndependentRepairs) {
  const IniProfile profile(dir.path() / "setting.ini");
  profile.WriteString("Agent", "port", "0");
  profile.WriteString("ToolTip", "toolTipPrefix", "mine");
  // 0 is returned as it stands, and "abc" counts as 0 too. Neither is repaired here; which port is
  // listened on is decided later by ListenPortOf.
  EXPECT_EQ(ReadSettings(dir.path()).port, 0);
  profile.WriteString("Agent", "port", "abc");
  EXPECT_EQ(ReadSettings(dir.path()).port, 0);
  profile.WriteString("Agent", "port", "-1");
  // -1 is treated like a missing key: the default is returned and also written to the file.
  EXPECT_EQ(ReadSettings(dir.path()).port, 46100);
  EXPECT_EQ(profile.ReadString("Agent", "port"), "46100");
  const auto settings = ReadSettings(dir.path());
  // Repairing the port leaves the value of another key alone.
  EXPECT_EQ(settings.toolTipPrefix, "mine");
  // Written back as "Ostral45 ", read back trimmed like every profile value.
  EXPECT_EQ(settings.verInfo, "Ostral45");
}

TEST_F(SettingsTest, ServerCodeIsStoredEncryptedAndReadsBackTheSame) {
  WriteKey(std::string(64, 'A'));
  const auto first = ReadSettings(dir.path());
  EXPECT_EQ(first.serverAuthCode, "QMZR58E2-9D41-4C07-B3F6");
  // The settings carry both forms: the plain code and the text that stands in the file.
  EXPECT_NE(first.serverAuthCodeStored, first.serverAuthCode);
  // The first call wrote the encrypted default, so this one has to decrypt it.
  EXPECT_EQ(ReadSettings(dir.path()).serverAuthCode, "QMZR58E2-9D41-4C07-B3F6");

  const IniProfile profile(dir.path() / "setting.ini");
  profile.WriteString("SERVER_AUTH", "TAG_ServerAuthCode", EncryptServerAuthCode(dir.path(), "BANK-CODE-1"));
  EXPECT_EQ(ReadSettings(dir.path()).serverAuthCode, "BANK-CODE-1");
  profile.WriteString("SERVER_AUTH", "TAG_ServerAuthCode", "not hex");
  // Text that cannot be decoded gives an empty code. It does not fall back to the default and is
  // not an error.
  EXPECT_EQ(ReadSettings(dir.path()).serverAuthCode, "");
  WriteKey(std::string(64, 'B'));
  // Encrypted while key B is in place; the key must change only afterwards, or the code would
  // still be readable.
  profile.WriteString("SERVER_AUTH", "TAG_ServerAuthCode", EncryptServerAuthCode(dir.path(), "X"));
  WriteKey(std::string(64, 'C'));
  EXPECT_EQ(ReadSettings(dir.path()).serverAuthCode, "");
}

TEST_F(SettingsTest, QuotedVersionAndTheCapsAreReadButTheCapsNeverWritten) {
  WriteTextFile(dir.path() / "setting.ini", "[StringFileInfo]\nProductVersion=\"9.9\"\n");
  const auto defaults = ReadSettings(dir.path());
  EXPECT_EQ(defaults.productVersion, "9.9");
  EXPECT_EQ(defaults.logBytesPerDay, uint64_t{1} << 30);
  EXPECT_EQ(defaults.servicesPerOrigin, 64u);
  const IniProfile profile(dir.path() / "setting.ini");
  // Looked up after a reading that filled in other missing keys: the caps work from their defaults
  // without appearing in the file.
  EXPECT_FALSE(profile.ReadString("Log", "MaxBytesPerDay"));
  EXPECT_FALSE(profile.ReadString("Agent", "MaxServicesPerOrigin"));

  // 5000000000 is above 4294967295, so the log cap needs 64 bits. Unlike a port, a cap must be a
  // number throughout: "12x" gives the default 64, not 12. Zero, negative and too large values
  // give the default as well.
  const struct {
    const char *logCap;
    const char *serviceCap;
    uint64_t logBytes;
    uint32_t services;
  } cases[] = {
      {"5000000000", "3", 5000000000, 3},
      {"0", "0", uint64_t{1} << 30, 64},
      {"-1", "12x", uint64_t{1} << 30, 64},
      {"abc", "99999999999", uint64_t{1} << 30, 64},
  };
  for (const auto &c : cases) {
    profile.WriteString("Log", "MaxBytesPerDay", c.logCap);
    profile.WriteString("Agent", "MaxServicesPerOrigin", c.serviceCap);
    const auto settings = ReadSettings(dir.path());
    EXPECT_EQ(settings.logBytesPerDay, c.logBytes) << c.logCap;
    EXPECT_EQ(settings.servicesPerOrigin, c.services) << c.serviceCap;
  }
}

TEST_F(SettingsTest, OnlyAPortFrom1To65533IsListenedOn) {
  const IniProfile profile(dir.path() / "setting.ini");
  // Both ends are tried from both sides: 1 and 65533 are taken, 0 and 65534 give the default
  // 46100. So do text and a number too large for a port.
  const std::pair<const char *, int> cases[] = {
      {"abc", 46100}, {"0", 46100},     {"65534", 46100}, {"-7", 46100},
      {"1", 1},       {"65533", 65533}, {"46200", 46200}, {"99999999999", 46100}};
  for (const auto &[text, port] : cases) {
    profile.WriteString("Agent", "port", text);
    const auto settings = ReadSettings(dir.path());
    EXPECT_EQ(ListenPortOf(settings), port) << text;
    // The text of the file is kept even when its number is not used, so the refused value can
    // still be shown.
    EXPECT_EQ(settings.portText, text);
  }
}

TEST_F(SettingsTest, OnlyACodeOfTheInstallationsOwnCountsAsSet) {
  WriteKey(std::string(64, 'A'));
  // A first run stores the default code, so a code that is merely present proves nothing; it must
  // differ from the default.
  EXPECT_FALSE(ServerAuthCodeIsSet(ReadSettings(dir.path()).serverAuthCode))
      << "the default written at first run";
  EXPECT_FALSE(ServerAuthCodeIsSet(""));
  EXPECT_TRUE(ServerAuthCodeIsSet("BANK-CODE-1"));
}

// The -m option changes the modification time alone, and -d accepts fractions down to the
// nanosecond. The ASSERT returns from this helper only, not from the test that called it.
void SetModifiedLongAgo(const std::filesystem::path &file, const char *modified) {
  ASSERT_EQ(test::RunCommand("touch -m -d '" + std::string(modified) + "' '" + file.string() + "'").status,
            0);
}

// Another process rewrites setting.ini in place (same inode) and gives it a
// modification time long past, to the nanosecond, so that the reading made
// before is one the agent keeps.
void EditInPlace(const std::filesystem::path &file, const std::string &text, const char *modified) {
  // The redirection truncates and refills an existing file instead of replacing it. The text
  // stands between single quotes in the shell command, so it must not contain one.
  const auto result = test::RunCommand("printf '%s' '" + text + "' > '" + file.string() + "'");
  ASSERT_EQ(result.status, 0) << result.output;
  SetModifiedLongAgo(file, modified);
}

TEST_F(SettingsTest, AnEditBetweenTwoCallsIsSeenByTheSecond) {
  WriteKey(std::string(64, 'A'));
  // The key file is dated back too, so that the change of key at the end also meets a reading that
  // was kept.
  SetModifiedLongAgo(dir.path() / kServerCodeKeyFile, "2020-01-01");
  const auto ini = dir.path() / "setting.ini";
  const std::string code =
      "[SERVER_AUTH]\nTAG_ServerAuthCode=" + EncryptServerAuthCode(dir.path(), "BANK-1") + "\n";
  // After the first, each edit differs from the one before in either time or size, not both: 46201
  // and 46202 are equally long but 100 nanoseconds apart, while 4620 keeps the time and is one
  // byte shorter. Comparing whole seconds, or the time alone, would miss one of them.
  const struct {
    const char *what;
    const char *port;
    const char *modified;
  } edits[] = {
      {"first reading", "46201", "2020-01-01 00:00:00.000000100"},
      {"same size, same second, other nanoseconds", "46202", "2020-01-01 00:00:00.000000200"},
      {"same time, other size", "4620", "2020-01-01 00:00:00.000000200"},
  };
  for (const auto &edit : edits) {
    // Every key present: the reading writes nothing back.
    EditInPlace(ini,
                "[StringFileInfo]\nProductVersion=1\n[ToolTip]\ntoolTipPrefix=t\n[verInfo]\nverInfo=v\n"
                "[NSIS_INSTALLER_FILE_INFO]\nInstallDir=Basic\n[Agent]\nport=" +
                    std::string(edit.port) + "\n" + code,
                edit.modified);
    // The second call may be answered from the reading the first one made, and has to give the
    // same port.
    for (int call = 0; call < 2; ++call)
      EXPECT_EQ(ReadSettings(dir.path()).port, std::stoi(edit.port)) << edit.what << ", call " << call;
  }
  EXPECT_EQ(ReadSettings(dir.path()).serverAuthCode, "BANK-1");
  // Another server-code key makes the stored code unreadable at once.
  WriteKey(std::string(64, 'B'));
  // The new key is as long as the old one, so the size cannot give the change away; the date does.
  SetModifiedLongAgo(dir.path() / kServerCodeKeyFile, "2020-01-02");
  EXPECT_NE(ReadSettings(dir.path()).serverAuthCode, "BANK-1");
}

} // namespace
} // namespace ostral
