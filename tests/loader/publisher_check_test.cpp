/*
 * Checks which files CheckPublisher accepts by their signature, and how the helpers choose issuer
 * names and the file names to be checked. The fixture installs the test roots in a temporary agent
 * folder, and Check writes the bytes of a case there and asks for the verdict. Two tables cover
 * the two forms of signature, Authenticode inside a PE and a detached CMS appended to other
 * content. Many refused cases start from a valid file and damage one place, so that a wrong
 * verdict points to that place.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "loader/appended_signature.h"
#include "loader/publisher_check.h"
#include "support/openssl_handles.h"
#include "tests/loader/loader_test_util.h"
#include "tests/loader/signing_fixtures.h"

namespace ostral::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class PublisherCheckTest : public ::testing::Test {
protected:
  void SetUp() override { fixtures_.InstallRoots(agentDir_.path()); }

  bool Check(const Bytes &file, const std::string &name = "ZELCCARD.dll") const {
    const fs::path path = agentDir_.path() / name;
    WriteBytes(path, file);
    // The agent folder is passed along with the file because the accepted roots are read from
    // resources/publisher-roots.pem inside it.
    return CheckPublisher(path, agentDir_.path());
  }

  // Refers to the one set of fixtures of the process, so the keys and certificates are made once
  // and not for each test.
  const SigningFixtures &fixtures_ = SigningFixtures::Get();
  TempDir agentDir_;
};

// Flipping a bit always yields a different byte, whatever its value was. at() throws for an offset
// outside the file instead of writing past its end.
Bytes Flipped(Bytes bytes, size_t offset) {
  bytes.at(offset) ^= 0x01;
  return bytes;
}

// The count must not exceed the size, since the unsigned subtraction would wrap around.
Bytes Truncated(Bytes bytes, size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

// What follows the CMS at the end of a signed file: first the description, then the marker.
constexpr size_t kTrailerSize = kSignatureDescriptionSize + kAppendedSignatureMarker.size();

// The offset of the last byte of the description's big-endian CMS length.
size_t LengthLowByte(const Bytes &signedFile) {
  // The length fills the last four bytes of the description, right before the marker, so its high
  // byte lies 3 before the one returned here.
  return signedFile.size() - kAppendedSignatureMarker.size() - 1;
}

struct FileCase {
  const char *name;
  // Builds the bytes when the case runs and not when the table is filled, so a signing tool that
  // fails is reported under the name of its case.
  std::function<Bytes(const SigningFixtures &)> make;
  bool accepted;
};

TEST_F(PublisherCheckTest, AuthenticodeSignedPeFiles) {
  const std::vector<FileCase> cases = {
      {"signed, SHA-256 image hash", [](auto &f) { return f.SignPe(Signer::kTrusted); }, true},
      {"signed, SHA-1 image hash", [](auto &f) { return f.SignPe(Signer::kTrusted, "sha1"); }, true},
      {"signed, SHA-512 image hash", [](auto &f) { return f.SignPe(Signer::kTrusted, "sha512"); }, true},
      {"signed through an intermediate", [](auto &f) { return f.SignPe(Signer::kViaIntermediate); }, true},
      {"checksum field changed (outside the image hash)",
       [](auto &f) {
         const Bytes pe = f.SignPe(Signer::kTrusted);
         return Flipped(pe, PeChecksumOffset(pe));
       },
       true},
      {"unsigned", [](auto &f) { return f.UnsignedPe(); }, false},
      {"one byte of the image flipped", [](auto &f) { return Flipped(f.SignPe(Signer::kTrusted), 0x400); },
       false},
      {"one byte of the header flipped", [](auto &f) { return Flipped(f.SignPe(Signer::kTrusted), 0x80); },
       false},
      {"one byte of the signature flipped",
       [](auto &f) {
         const Bytes pe = f.SignPe(Signer::kTrusted);
         // Signing adds the certificate table at the end of the file, so 300 bytes before the end
         // lies in the signature data and not in the image.
         return Flipped(pe, pe.size() - 300);
       },
       false},
      {"table cut short", [](auto &f) { return Truncated(f.SignPe(Signer::kTrusted), 16); }, false},
      {"foreign issuer", [](auto &f) { return f.SignPe(Signer::kForeign); }, false},
      {"forged \"DigiCert Global Root G2\"", [](auto &f) { return f.SignPe(Signer::kForged); }, false},
      {"signer not for code signing", [](auto &f) { return f.SignPe(Signer::kServerOnly); }, false},
      // The magic bytes choose Authenticode, so a CMS appended to a PE is not read.
      {"PE with an appended CMS instead",
       [](auto &f) { return AppendSignature(f.UnsignedPe(), f.SignCms(f.UnsignedPe(), Signer::kTrusted)); },
       false},
  };
  for (const FileCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.make(fixtures_)), c.accepted);
  }
}

TEST_F(PublisherCheckTest, AppendedSignatureFiles) {
  const std::vector<FileCase> cases = {
      {"signed ELF", [](auto &f) { return f.SignElf(Signer::kTrusted); }, true},
      {"signed through an intermediate", [](auto &f) { return f.SignElf(Signer::kViaIntermediate); }, true},
      {"signed without signed attributes",
       [](auto &f) {
         // With -noattr the signature covers the content directly instead of a set of attributes
         // that holds its digest; both forms have to be accepted.
         return AppendSignature(f.UnsignedElf(), f.SignCms(f.UnsignedElf(), Signer::kTrusted, "-noattr"));
       },
       true},
      // The kind follows the content, not the name: any non-PE bytes work.
      {"signed text file",
       [](auto &f) {
         const Bytes text{'h', 'e', 'l', 'l', 'o', '\n'};
         return AppendSignature(text, f.SignCms(text, Signer::kTrusted));
       },
       true},
      {"unsigned ELF", [](auto &f) { return f.UnsignedElf(); }, false},
      {"one byte of the content flipped", [](auto &f) { return Flipped(f.SignElf(Signer::kTrusted), 100); },
       false},
      {"one byte of the signature flipped",
       [](auto &f) {
         const Bytes elf = f.SignElf(Signer::kTrusted);
         // Steps back over the trailer and 40 bytes more, which lands in the signature value at
         // the end of the CMS; for a 2048-bit RSA key that value is 256 bytes long.
         return Flipped(elf, elf.size() - kTrailerSize - 40);
       },
       false},
      {"trailer cut by one byte", [](auto &f) { return Truncated(f.SignElf(Signer::kTrusted), 1); }, false},
      {"marker without a description",
       [](auto &f) {
         Bytes elf = f.UnsignedElf();
         // The bytes before the marker, where a description belongs, are then simply the end of
         // the ELF.
         elf.insert(elf.end(), kAppendedSignatureMarker.begin(), kAppendedSignatureMarker.end());
         return elf;
       },
       false},
      {"length larger than the file",
       [](auto &f) {
         Bytes elf = f.SignElf(Signer::kTrusted);
         // Sets the highest byte of the length, which makes it at least 0x7F000000, about 2.1
         // billion bytes.
         elf[LengthLowByte(elf) - 3] = 0x7F;
         return elf;
       },
       false},
      {"length one byte short",
       [](auto &f) {
         Bytes elf = f.SignElf(Signer::kTrusted);
         // The CMS would then be read one byte off. A low byte of 0 wraps to 0xFF, which is a
         // wrong length too.
         --elf[LengthLowByte(elf)];
         return elf;
       },
       false},
      {"CMS with the content inside (not detached)",
       [](auto &f) {
         // The file layout is correct and the signer is trusted; the only difference is that
         // -nodetach embeds the content in the CMS.
         return AppendSignature(f.UnsignedElf(), f.SignCms(f.UnsignedElf(), Signer::kTrusted, "-nodetach"));
       },
       false},
      {"signature over other bytes",
       [](auto &f) { return AppendSignature(f.UnsignedElf(), f.SignCms(f.UnsignedPe(), Signer::kTrusted)); },
       false},
      {"foreign issuer", [](auto &f) { return f.SignElf(Signer::kForeign); }, false},
      {"forged \"DigiCert Global Root G2\"", [](auto &f) { return f.SignElf(Signer::kForged); }, false},
      {"signer not for code signing", [](auto &f) { return f.SignElf(Signer::kServerOnly); }, false},
  };
  for (const FileCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.make(fixtures_)), c.accepted);
  }
}

TEST_F(PublisherCheckTest, WithoutTheAgentBundleTheSystemRootsDecide) {
  // The test roots are created for the run and known only through this bundle. Once it is gone,
  // even correctly signed files have no trusted root.
  fs::remove(agentDir_.path() / "resources" / "publisher-roots.pem");
  EXPECT_FALSE(Check(fixtures_.SignElf(Signer::kTrusted)));
  EXPECT_FALSE(Check(fixtures_.SignPe(Signer::kTrusted)));
}

TEST_F(PublisherCheckTest, MissingOrEmptyFileIsRefused) {
  EXPECT_FALSE(CheckPublisher(agentDir_.path() / "absent.dll", agentDir_.path()));
  EXPECT_FALSE(Check({}));
  // These two bytes are the magic of a PE, but the file ends before the header field at 0x3C that
  // would lead to the rest.
  EXPECT_FALSE(Check({'M', 'Z'}));
}

TEST_F(PublisherCheckTest, PrintsTheSignerSerialNumberOnceTheSignatureHolds) {
  const Bytes pe = fixtures_.SignPe(Signer::kTrusted);
  const Bytes unsignedPe = fixtures_.UnsignedPe();
  ::testing::internal::CaptureStdout();
  // The results are kept and asserted only after the capture has ended, so that the message of a
  // failed check is not captured as well.
  const bool accepted = Check(pe);
  const bool unsignedAccepted = Check(unsignedPe);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(unsignedAccepted);
  // Two files were checked but one line is expected: the unsigned file must not print anything.
  EXPECT_EQ(printed, kTrustedSerialLine);
}

X509NamePtr MakeName(const std::vector<std::pair<const char *, const char *>> &entries) {
  X509NamePtr name(X509_NAME_new());
  // The length -1 takes the value up to its terminating zero, the location -1 appends, and the set
  // 0 starts a new name component. The entries therefore keep the order of the list, which the
  // case with two common names relies on.
  for (const auto &[field, value] : entries)
    X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(value), -1, -1, 0);
  return name;
}

TEST(SimpleDisplayName, FirstCommonNameElseUnitElseOrganizationElseEmail) {
  struct NameCase {
    std::vector<std::pair<const char *, const char *>> entries;
    std::optional<std::string> expected;
  };
  // The type of the field counts before its position: with O listed ahead of OU, the unit is still
  // chosen. Only between fields of the same type does the first one win. A name with just a
  // country and a locality has no display name.
  const std::vector<NameCase> cases = {
      {{{"C", "US"}, {"O", "DigiCert Inc"}, {"OU", "www.digicert.com"}, {"CN", "DigiCert Global Root G2"}},
       "DigiCert Global Root G2"},
      {{{"CN", "first"}, {"CN", "second"}}, "first"},
      {{{"O", "Org"}, {"OU", "Unit"}, {"emailAddress", "a@b.example"}}, "Unit"},
      {{{"O", "Org"}, {"emailAddress", "a@b.example"}}, "Org"},
      {{{"C", "TW"}, {"emailAddress", "a@b.example"}}, "a@b.example"},
      {{{"CN", "臺灣 測試"}}, "臺灣 測試"},
      {{{"C", "TW"}, {"L", "Taipei"}}, std::nullopt},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.expected.value_or("(none)"));
    EXPECT_EQ(SimpleDisplayName(MakeName(c.entries).get()), c.expected);
  }
  EXPECT_EQ(SimpleDisplayName(nullptr), std::nullopt);
}

TEST(TrustedIssuerName, FragmentsMatchAsCaseSensitiveSubstrings) {
  // A fragment may stand anywhere in the name, so "Test DigiCert Global Root" matches. "DigiCert
  // Global G2" lacks the word "Root", and "Symantec class 3" differs in the case of one letter.
  const std::vector<std::pair<const char *, bool>> cases = {
      {"Symantec Class 3 Public Primary Certification Authority - G5", true},
      {"DigiCert Global Root G2", true},
      {"DigiCert Global Root CA plus more text", true},
      {"GlobalSign", true},
      {"GlobalSign Code Signing Root R45", true},
      {"Test DigiCert Global Root", true},
      {"digicert global root g2", false},
      {"DigiCert Global G2", false},
      {"Global Sign", false},
      {"Symantec class 3", false},
      {"", false},
  };
  for (const auto &[name, trusted] : cases)
    EXPECT_EQ(IsTrustedIssuerName(name), trusted) << name;
}

TEST(PublisherCheckedNames, FiveModuleNamesThenTheConfiguredOnes) {
  const TempDir dir;
  const std::vector<std::string> builtIn = {"ZELCCapiATL", "ZELCPkcs11ATL", "ZELCCARD", "ZELCATM",
                                            "ZELCPKCS11V3"};
  // Without a setting.ini the list holds the built-in names alone.
  EXPECT_EQ(PublisherCheckedNames(dir.path()), builtIn);

  // Covers the edges of the numbering: the empty Name2 is left out, the spaces around Name3's
  // equals sign are dropped, the gap from 4 to 7 does not end the search, and Name9 lies past the
  // last number read.
  const std::string settings = "[Setting]\r\nPort=46100\r\n[PublisherCheck]\r\nName1=ZELCSign\r\nName2=\r\n"
                               "Name3 = Companion\r\nName8=Last\r\nName9=NotRead\r\n";
  WriteTextFile(dir.path() / "setting.ini", settings);
  std::vector<std::string> expected = builtIn;
  expected.insert(expected.end(), {"ZELCSign", "Companion", "Last"});
  EXPECT_EQ(PublisherCheckedNames(dir.path()), expected);
  // Reading the names must leave the settings file as it was.
  EXPECT_EQ(ReadTextFile(dir.path() / "setting.ini"), settings);
}

} // namespace
} // namespace ostral::test
