#include "minisign.hpp"
#include "kit/minisign_key.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ombrix::testing {
namespace {

using MinisignTest = TempDirTest;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

TEST_F(MinisignTest, SignaturesOfTheMinisignProgramVerifyAndItsLegacyOnesAreRefused) {
  ASSERT_EQ(run("minisign -G -W -p " + q(tmp / "k.pub") + " -s " + q(tmp / "k.key")), 0);
  write_file(tmp / "update.tar.gz", std::string(100000, 'u') + "end");
  ASSERT_EQ(run("minisign -S -s " + q(tmp / "k.key") + " -m " + q(tmp / "update.tar.gz") + " -t 'version 1.3.0'"), 0);
  ASSERT_EQ(run("minisign -S -l -s " + q(tmp / "k.key") + " -x " + q(tmp / "legacy.minisig") + " -m " +
                q(tmp / "update.tar.gz")),
            0);

  auto key = minisign::parse_public_key(read_file(tmp / "k.pub"));
  ASSERT_TRUE(key) << key.error();
  std::string sig = read_file(tmp / "update.tar.gz.minisig");
  Status ok = minisign::verify_file(*key, sig, (tmp / "update.tar.gz").string());
  EXPECT_TRUE(ok) << ok.error();
  auto parsed = minisign::parse_signature(sig);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->trusted_comment, "version 1.3.0");

  Status legacy = minisign::verify_file(*key, read_file(tmp / "legacy.minisig"), (tmp / "update.tar.gz").string());
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().find("legacy"), std::string::npos) << legacy.error();
}

TEST_F(MinisignTest, OurSignaturesPassTheMinisignProgram) {
  servicekit::MinisignKey key;
  write_file(tmp / "k.pub", key.public_file());
  const std::string data = "archive bytes\n" + std::string(70000, '\x01');
  write_file(tmp / "update.tar.gz", data);
  write_file(tmp / "update.minisig", key.sign(data, "timestamp:1 file:update.tar.gz"));
  // -H: the program insists on the prehashed form.
  EXPECT_EQ(run("minisign -V -H -q -p " + q(tmp / "k.pub") + " -x " + q(tmp / "update.minisig") + " -m " +
                q(tmp / "update.tar.gz")),
            0);
  // The Base64 form of the public key, as the build settings hold it, names the same key.
  auto parsed = minisign::parse_public_key_base64(key.public_base64());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->key_id, key.key_id());
  EXPECT_TRUE(minisign::verify_file(*parsed, read_file(tmp / "update.minisig"), (tmp / "update.tar.gz").string()));
}

TEST_F(MinisignTest, TamperedFilesSignaturesAndKeysAreRefused) {
  servicekit::MinisignKey key;
  servicekit::MinisignKey other;
  const std::string data(4096, 'a');
  const std::string good = key.sign(data, "trusted");
  auto pub = minisign::parse_public_key(key.public_file());
  ASSERT_TRUE(pub);

  std::string flipped = data;
  flipped[1234] ^= 0x01;
  std::string edited_comment = good;
  edited_comment.replace(edited_comment.find("trusted comment: trusted"), 24, "trusted comment: trustee");
  std::string untrusted_edited = good;
  untrusted_edited.replace(0, untrusted_edited.find('\n'), "untrusted comment: anything at all");
  // The same key under another key id.
  auto other_id = *pub;
  other_id.key_id[0] ^= 0xff;

  struct Case {
    const char* what;
    minisign::PublicKey key;
    std::string signature;
    std::string data;
    bool accepted;
  } cases[] = {
      {"intact", *pub, good, data, true},
      {"untrusted comment edited", *pub, untrusted_edited, data, true},
      {"CRLF line ends", *pub, [&] {
         std::string s;
         for (char c : good) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(), data, true},
      {"one byte of the file flipped", *pub, good, flipped, false},
      {"signed by another key", *pub, other.sign(data, "trusted"), data, false},
      {"key with another id", other_id, good, data, false},
      {"trusted comment edited", *pub, edited_comment, data, false},
      {"legacy form", *pub, key.sign(data, "trusted", true), data, false},
      {"truncated", *pub, good.substr(0, good.size() / 2), data, false},
      {"not Base64", *pub, "untrusted comment: x\n!!!!\ntrusted comment: t\n!!!!\n", data, false},
      {"empty", *pub, "", data, false},
  };
  for (const Case& c : cases) {
    write_file(tmp / "f", c.data);
    Status s = minisign::verify_file(c.key, c.signature, (tmp / "f").string());
    EXPECT_EQ(s.ok(), c.accepted) << c.what << ": " << (s ? "" : s.error());
  }
}

TEST(MinisignKeys, MalformedPublicKeysAreRefused) {
  servicekit::MinisignKey key;
  std::string file = key.public_file();
  std::string not_ed = file;
  // "RWQ" encodes "Ed"; "RUQ" encodes "ED", which no public key uses.
  not_ed.replace(not_ed.find("\nRW") + 1, 2, "RU");
  for (const std::string& bad : {std::string(""), std::string("untrusted comment: x\n"), file.substr(file.find('\n') + 1),
                                 not_ed, std::string("untrusted comment: x\nAAAA\n")}) {
    EXPECT_FALSE(minisign::parse_public_key(bad)) << bad;
  }
  EXPECT_TRUE(minisign::parse_public_key(file));
  EXPECT_FALSE(minisign::parse_public_key_base64("not base64!"));
}

}  // namespace
}  // namespace ombrix::testing
