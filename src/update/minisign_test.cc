/*
 * Tests minisign parsing and verification with keys from the test support's MinisignKeys: a signer
 * and a second key, created once per suite. Each case starts from a freshly signed archive and
 * alters the data, the signature file or the key file. It then runs parse_and_verify and checks
 * that the failure message names the expected step. Helpers split and rejoin files on line feeds
 * and re-encode binary lines, so a single decoded byte can be changed while the line stays valid
 * base64.
 */
#include "update/minisign.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <sodium.h>

#include "expect_ok.h"
#include "update/update_test_support.h"

namespace mirtel::update {
namespace {

using testing::base64;
using testing::Bytes;
using testing::MinisignKeys;

// Splits on line feeds without stripping carriage returns; a final line feed adds no empty line,
// so join_lines restores the same text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  // Every line, the last included, ends with a line feed, as signed files do.
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::string decode(const std::string& b64) {
  // A buffer as long as the text always suffices, since decoding shrinks it. Only the padded form
  // is accepted, and bad input throws so a broken fixture stops the test.
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("bad base64 in test data");
  out.resize(len);
  return out;
}

// Decodes line i of a minisign file, lets edit change its bytes, and encodes it again.
void edit_binary_line(std::string& file, std::size_t i, const std::function<void(std::string&)>& edit) {
  auto lines = lines_of(file);
  std::string bytes = decode(lines.at(i));
  edit(bytes);
  lines[i] = base64(bytes);
  file = join_lines(lines);
}

// Edits line i as text without decoding, so prefixes and base64 characters themselves can be
// damaged.
void edit_line(std::string& file, std::size_t i, const std::function<void(std::string&)>& edit) {
  auto lines = lines_of(file);
  edit(lines.at(i));
  file = join_lines(lines);
}

// Both files are held as plain text; parse_and_verify adds the outer base64.
struct Inputs {
  Bytes data;
  std::string signature_file;
  std::string public_key_file;
};

// Key, then signature, then verification: the first failing step decides the error text the cases
// match.
Outcome<void> parse_and_verify(const Inputs& in) {
  auto key = parse_minisign_public_key(base64(in.public_key_file));
  if (!key) return key.failure();
  auto sig = parse_minisign_signature(base64(in.signature_file));
  if (!sig) return sig.failure();
  return verify_minisign(in.data, *sig, *key);
}

class MinisignTest : public ::testing::Test {
 protected:
  // Key generation runs once per suite and the keys are shared by every test; the second key
  // supplies another key id and key bytes.
  static void SetUpTestSuite() {
    signer_ = std::make_unique<MinisignKeys>();
    other_ = std::make_unique<MinisignKeys>();
  }
  static void TearDownTestSuite() {
    signer_.reset();
    other_.reset();
  }

  // The data includes a zero and a 255 byte, so binary content is covered. The trusted comment
  // holds a tab.
  Inputs signed_inputs(bool legacy = false) const {
    Bytes data{'a', 'r', 'c', 'h', 'i', 'v', 'e', 0, 1, 2, 255};
    return Inputs{data, signer_->sign(data, "timestamp:1700000000\tfile:mirtel.tar.gz", legacy),
                  signer_->public_key_file()};
  }

  static std::unique_ptr<MinisignKeys> signer_;
  static std::unique_ptr<MinisignKeys> other_;
};

std::unique_ptr<MinisignKeys> MinisignTest::signer_;
std::unique_ptr<MinisignKeys> MinisignTest::other_;

TEST_F(MinisignTest, AcceptsASignatureMadeByMinisign) {
  auto result = parse_and_verify(signed_inputs());
  EXPECT_OK(result);
}

// The key comes from public_key_base64 rather than from encoding the file. Every signature line
// ends in CRLF, which split_lines strips, so verification still passes.
TEST_F(MinisignTest, AcceptsTheConfiguredFormWithoutFillAndFilesWithCarriageReturns) {
  Inputs in = signed_inputs();
  auto key = parse_minisign_public_key(signer_->public_key_base64());
  ASSERT_OK(key);
  std::string crlf;
  for (const auto& line : lines_of(in.signature_file)) crlf += line + "\r\n";
  auto sig = parse_minisign_signature(base64(crlf));
  ASSERT_OK(sig);
  EXPECT_OK(verify_minisign(in.data, *sig, *key));
}

// apply alters the inputs, and expected_error must appear in the resulting failure message.
struct Tamper {
  const char* name;
  std::function<void(Inputs&, const MinisignKeys& other)> apply;
  const char* expected_error;
};

TEST_F(MinisignTest, RefusesEveryTamperedInput) {
  // Byte offsets refer to the decoded line: 0 and 1 are the tag, 2 to 9 the key id, and 10 onward
  // the signature. So b[4] lands in the key id and b[40] in the signature, while b[1] changes the
  // tag.
  const Tamper cases[] = {
      {"altered archive", [](Inputs& in, auto&) { in.data[3] ^= 1; }, "does not match the update"},
      {"archive with a byte appended", [](Inputs& in, auto&) { in.data.push_back(0); },
       "does not match the update"},
      {"another key with the signer's key id",
       [](Inputs& in, const MinisignKeys& other) {
         // Copying the signer's id into the other key lets the id check pass, leaving only the
         // signature check to catch the wrong key.
         std::string signer_id = decode(lines_of(in.public_key_file)[1]).substr(2, 8);
         in.public_key_file = other.public_key_file();
         edit_binary_line(in.public_key_file, 1, [&](std::string& b) { b.replace(2, 8, signer_id); });
       },
       "does not match the update"},
      {"another key",
       [](Inputs& in, const MinisignKeys& other) { in.public_key_file = other.public_key_file(); },
       "different key"},
      {"key id changed in the signature",
       [](Inputs& in, auto&) { edit_binary_line(in.signature_file, 1, [](std::string& b) { b[4] ^= 1; }); },
       "different key"},
      {"altered trusted comment",
       [](Inputs& in, auto&) { edit_line(in.signature_file, 2, [](std::string& l) { l += "x"; }); },
       "trusted comment"},
      {"altered global signature",
       [](Inputs& in, auto&) { edit_binary_line(in.signature_file, 3, [](std::string& b) { b[0] ^= 1; }); },
       "trusted comment"},
      {"altered signature bytes",
       [](Inputs& in, auto&) { edit_binary_line(in.signature_file, 1, [](std::string& b) { b[40] ^= 1; }); },
       "does not match the update"},
      {"unknown algorithm",
       [](Inputs& in, auto&) { edit_binary_line(in.signature_file, 1, [](std::string& b) { b[1] = 'X'; }); },
       "unknown algorithm"},
      {"signature line one byte short",
       [](Inputs& in, auto&) {
         // 73 bytes fail the size check before the tag is read.
         edit_binary_line(in.signature_file, 1, [](std::string& b) { b.pop_back(); });
       },
       "malformed signature line"},
      {"signature line truncated text",
       [](Inputs& in, auto&) { edit_line(in.signature_file, 1, [](std::string& l) { l.resize(50); }); },
       "malformed signature line"},
      {"global signature one byte short",
       [](Inputs& in, auto&) {
         // 63 bytes instead of the 64 the global signature needs.
         edit_binary_line(in.signature_file, 3, [](std::string& b) { b.pop_back(); });
       },
       "malformed global signature"},
      {"global signature missing",
       [](Inputs& in, auto&) {
         // With three lines the count check fails before anything is decoded.
         auto lines = lines_of(in.signature_file);
         lines.pop_back();
         in.signature_file = join_lines(lines);
       },
       "not a minisign signature"},
      {"untrusted comment prefix without its space",
       [](Inputs& in, auto&) { edit_line(in.signature_file, 0, [](std::string& l) { l.erase(18, 1); }); },
       "not a minisign signature"},
      {"trusted comment prefix in capitals",
       [](Inputs& in, auto&) { edit_line(in.signature_file, 2, [](std::string& l) { l[0] = 'T'; }); },
       "not a minisign signature"},
      {"an extra line", [](Inputs& in, auto&) { in.signature_file += "more\n"; }, "not a minisign signature"},
      {"public key line truncated",
       [](Inputs& in, auto&) { edit_line(in.public_key_file, 1, [](std::string& l) { l.resize(40); }); },
       "malformed key line"},
      {"public key of another algorithm",
       [](Inputs& in, auto&) { edit_binary_line(in.public_key_file, 1, [](std::string& b) { b[1] = 'D'; }); },
       "not an Ed25519 key"},
      {"public key without its comment line",
       [](Inputs& in, auto&) { in.public_key_file = lines_of(in.public_key_file)[1] + "\n"; },
       "not a minisign public key"},
  };
  // Every case gets fresh inputs, so one alteration never carries into the next. ASSERT stops at
  // the first case that is wrongly accepted.
  for (const auto& c : cases) {
    Inputs in = signed_inputs();
    c.apply(in, *other_);
    auto result = parse_and_verify(in);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_NE(result.error().find(c.expected_error), std::string::npos) << c.name << ": " << result.error();
  }
}

// The legacy signature is refused while parsing, before the key or data matter.
TEST_F(MinisignTest, RefusesTheLegacyAlgorithm) {
  Inputs in = signed_inputs(/*legacy=*/true);
  auto result = parse_and_verify(in);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("legacy"), std::string::npos) << result.error();
}

// The first two texts fail decoding at the space or the '!'. The empty text decodes to zero lines
// and fails the line count instead.
TEST_F(MinisignTest, RefusesTextThatIsNotBase64) {
  EXPECT_FALSE(parse_minisign_signature("not base64!").ok());
  EXPECT_FALSE(parse_minisign_public_key("not base64!").ok());
  EXPECT_FALSE(parse_minisign_signature("").ok());
}

}  // namespace
}  // namespace mirtel::update
