/*
 * Parses minisign public-key and signature files, each given as the base64 of the whole file, and
 * verifies signatures with libsodium. Both parsers decode the outer base64, split the text into
 * lines, check line count and comment prefixes, then decode the inner base64 lines into fixed-size
 * fields. verify_minisign works only on the parsed structures. It compares key ids, checks the
 * Ed25519 signature over a BLAKE2b-512 digest of the data, then checks the global signature over
 * the signature bytes followed by the trusted comment.
 */
#include "update/minisign.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <sodium.h>

namespace mirtel::update {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Two-byte algorithm tags at the start of the decoded binary lines; the public key must carry the
// legacy tag while a signature must carry the prehashed one.
constexpr std::string_view prehashed_algorithm = "ED";
constexpr std::string_view legacy_algorithm = "Ed";

// Standard base64, padded or not; the whole text must decode.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Each 4 characters give at most 3 bytes, plus 3 spare for an unpadded tail; e.g. 56 characters
  // leave room for 45 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  // The padded form is tried first, then the unpadded one. A decode that stops before the end of
  // the text counts as a failure, so trailing characters are refused.
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant) ==
            0 &&
        end == text.data() + text.size()) {
      out.resize(len);
      return out;
    }
  }
  return std::nullopt;
}

// Splits a file into its lines; a final line feed and carriage returns before line feeds are
// dropped, so files written on any system read the same.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only one carriage return directly before the line feed is stripped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Outcome<std::string> decode_file(std::string_view file_base64, std::string_view what) {
  // Line breaks after the outer base64 are trimmed; any break inside it still makes decoding fail.
  while (!file_base64.empty() && (file_base64.back() == '\n' || file_base64.back() == '\r'))
    file_base64.remove_suffix(1);
  auto bytes = decode_base64(file_base64);
  if (!bytes) return fail(std::string(what) + " is not base64");
  return std::string(bytes->begin(), bytes->end());
}

// sodium_init returns 0 on first success and 1 when already initialised, so both count as ready;
// it runs on every verification.
bool sodium_ready() { return sodium_init() >= 0; }

}  // namespace

Outcome<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64) {
  auto file = decode_file(file_base64, "the public key");
  if (!file) return file.failure();
  auto lines = split_lines(*file);
  // Exactly two lines, the untrusted comment and the key line; a missing comment line fails here.
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
    return fail("the public key is not a minisign public key");
  auto line = decode_base64(lines[1]);
  // Key line layout is a 2-byte tag, an 8-byte key id and a 32-byte Ed25519 key, 42 bytes in all.
  if (!line || line->size() != 2 + 8 + 32) return fail("the public key has a malformed key line");
  if (std::string_view(reinterpret_cast<const char*>(line->data()), 2) != legacy_algorithm)
    return fail("the public key is not an Ed25519 key");
  MinisignPublicKey key;
  std::copy_n(line->begin() + 2, 8, key.key_id.begin());
  std::copy_n(line->begin() + 10, 32, key.key.begin());
  return key;
}

Outcome<MinisignSignature> parse_minisign_signature(std::string_view file_base64) {
  auto file = decode_file(file_base64, "the signature");
  if (!file) return file.failure();
  auto lines = split_lines(*file);
  // Four lines in fixed order: untrusted comment, signature line, trusted comment, global
  // signature.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return fail("the signature is not a minisign signature");
  auto sig_line = decode_base64(lines[1]);
  // Signature line layout is a 2-byte tag, an 8-byte key id and a 64-byte signature, 74 bytes in
  // all.
  if (!sig_line || sig_line->size() != 2 + 8 + 64)
    return fail("the signature has a malformed signature line");
  std::string_view algorithm(reinterpret_cast<const char*>(sig_line->data()), 2);
  // The legacy tag gets its own message, so a signature made without prehashing is told apart from
  // an unknown tag.
  if (algorithm == legacy_algorithm) return fail("the signature uses the legacy non-prehashed algorithm");
  if (algorithm != prehashed_algorithm) return fail("the signature uses an unknown algorithm");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return fail("the signature has a malformed global signature");

  MinisignSignature sig;
  std::copy_n(sig_line->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(sig_line->begin() + 10, 64, sig.signature.begin());
  // Only the text after the prefix is kept, because that text is what the global signature covers.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Outcome<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& sig,
                              const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail("the signature library cannot start");
  // Key ids are compared before any cryptography. A different key with a copied id passes this
  // check and then fails at the signature check.
  if (sig.key_id != key.key_id) return fail("the signature was made with a different key");

  // The Ed25519 signature covers the 64-byte digest, not the data itself; the static_assert ties
  // the buffer to that size.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  if (crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0) != 0)
    return fail("cannot hash the update");
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return fail("the signature does not match the update");

  // The global message is the 64 signature bytes followed directly by the comment bytes with no
  // separator, so changing either breaks it.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0)
    return fail("the signature's trusted comment does not match");
  return {};
}

}  // namespace mirtel::update
