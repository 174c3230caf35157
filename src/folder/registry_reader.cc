#include "folder/registry_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "base/hex.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace mirtel {
namespace {

// A strict reader for exactly the shape of "folders.json": {"id":["path",123],...}. Text
// outside strings is ASCII by that shape, so checking the strings is checking the UTF-8.
//
// A string decodes over its own escaped form, from its first byte on: no escape decodes to more
// bytes than it takes, so the decoded bytes never overtake the bytes still to be read, and a
// string without escapes stays where it is.
class RegistryDecoder {
 public:
  RegistryDecoder(char* text, std::size_t size, decltype(DecodedRegistry::records)& records)
      : s_(text), size_(size), records_(records) {}

  bool read() {
    skip_ws();
    if (!eat('{')) return false;
    skip_ws();
    if (!eat('}')) {
      for (;;) {
        RegistryRecord record;
        if (!member(record)) return false;
        records_.push_back(record);
        skip_ws();
        if (eat('}')) break;
        if (!eat(',')) return false;
        skip_ws();
      }
    }
    skip_ws();
    return pos_ == size_;
  }

 private:
  bool member(RegistryRecord& r) {
    if (!string(r.id_start, r.id_size)) return false;
    skip_ws();
    if (!eat(':')) return false;
    skip_ws();
    if (!eat('[')) return false;
    skip_ws();
    if (!string(r.path_start, r.path_size)) return false;
    skip_ws();
    if (!eat(',')) return false;
    skip_ws();
    if (!number(r.last_used)) return false;
    skip_ws();
    return eat(']');
  }

  bool number(std::uint64_t& out) {
    const std::size_t start = pos_;
    std::uint64_t v = 0;
    while (pos_ < size_ && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const unsigned d = s_[pos_] - '0';
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
      v = v * 10 + d;
      ++pos_;
    }
    const std::size_t len = pos_ - start;
    if (len == 0) return false;
    if (len > 1 && s_[start] == '0') return false;
    // A fraction or exponent would follow here; the caller only accepts ']' or whitespace.
    out = v;
    return true;
  }

  bool string(std::size_t& start, std::size_t& decoded_size) {
    if (!eat('"')) return false;
    start = out_ = pos_;
    bool ascii = true;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < size_ && s_[pos_] != '"' && s_[pos_] != '\\' &&
             static_cast<unsigned char>(s_[pos_]) >= 0x20) {
        ascii = ascii && static_cast<unsigned char>(s_[pos_]) < 0x80;
        ++pos_;
      }
      put(s_ + run, pos_ - run);
      if (pos_ >= size_) return false;
      const char c = s_[pos_++];
      if (c == '"') break;
      if (c != '\\') return false;  // a raw control character
      if (!escape()) return false;
    }
    decoded_size = out_ - start;
    // Escapes decode to whole characters, and a character never begins with a continuation
    // byte, so the decoded text is valid exactly when every raw run in it is.
    return ascii || is_valid_utf8(std::string_view(s_ + start, decoded_size));
  }

  // After the backslash.
  bool escape() {
    if (pos_ >= size_) return false;
    char decoded;
    switch (s_[pos_++]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': return unicode_escape();
      default: return false;
    }
    put(&decoded, 1);
    return true;
  }

  // After "\u": four hex digits, and for a high surrogate the "\uXXXX" of its low half.
  bool unicode_escape() {
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (!eat('\\') || !eat('u') || !hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    std::string utf8;  // at most four bytes, from six or twelve escaped ones
    append_utf8(utf8, cp);
    put(utf8.data(), utf8.size());
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (size_ - pos_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_value(s_[pos_++]);
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // Bytes of the string being decoded, already read past.
  void put(const char* bytes, std::size_t n) {
    if (s_ + out_ != bytes) std::memmove(s_ + out_, bytes, n);
    out_ += n;
  }

  void skip_ws() {
    while (pos_ < size_ && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool eat(char c) {
    if (pos_ < size_ && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  char* const s_;
  const std::size_t size_;
  decltype(DecodedRegistry::records)& records_;
  std::size_t pos_ = 0;  // the next byte to read
  std::size_t out_ = 0;  // where the next decoded byte of the current string goes
};

}  // namespace

std::optional<DecodedRegistry> decode_registry(RegistryText text) {
  DecodedRegistry decoded;
  decoded.text = std::move(text);
  // Every member takes at least 9 bytes. Memory reserved and never touched costs nothing, while
  // growing the records would touch fresh memory twice.
  decoded.records.reserve(decoded.text.size() / 9 + 1);
  if (!RegistryDecoder(decoded.text.data(), decoded.text.size(), decoded.records).read()) return std::nullopt;
  return decoded;
}

std::optional<DecodedRegistry> read_registry_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  // Read in one piece when the size is known; the file may still grow or shrink meanwhile.
  RegistryText text(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return decode_registry(std::move(text));
}

}  // namespace mirtel
