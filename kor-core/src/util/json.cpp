/*
 * Reads JSON by recursive descent into either a sorted or an ordered tree, and turns the first
 * failure into an Error with a line and column. The same parser can walk the text a second time
 * beside the finished tree to find where a node ends, which is how located() adds a position to a
 * refusal raised after parsing. The typed readers at the end all look a key up, check the kind of
 * its value and only then convert it.
 */
#include "util/json.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_set>

#include "util/error.hpp"

namespace kor::json {

namespace {

// Bounds the recursion, and so the stack. The outermost value has depth 0, so 513 nested arrays
// parse when the innermost is empty, and a 514th is refused.
constexpr int kMaxDepth = 512;

// Holds a view, so the text must outlive the parser. pos_ only moves forward, so one Parser serves
// a single run() or end_of().
template <class J>
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  J run() {
    skip_ws();
    J v = value(0);
    skip_ws();
    if (pos_ != t_.size()) fail("trailing characters after the JSON value");
    return v;
  }

  // Walks the text again beside `root`, the tree it was parsed into, and
  // gives the offset just past the text of `target` when it is a node of
  // that tree.
  std::optional<size_t> end_of(const J& root, const J* target) {
    skip_ws();
    return locate(root, target);
  }

 private:
  [[noreturn]] void fail(const std::string& what) { fail_at(what, pos_); }
  // Lines are counted only once something has failed, by scanning again from the start. An offset
  // just after a newline is column 1 of the next line.
  [[noreturn]] void fail_at(const std::string& what, size_t at) {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < at && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw Error(what + " at line " + std::to_string(line) + " column " + std::to_string(col));
  }

  bool eof() const { return pos_ >= t_.size(); }
  char peek() const { return t_[pos_]; }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  void expect_word(std::string_view w) {
    // substr stops at the end of the text, so a cut-off literal such as tru compares unequal
    // instead of being read past its end.
    if (t_.substr(pos_, w.size()) != w) fail("invalid literal");
    pos_ += w.size();
  }

  // Expects white space to be skipped already and leaves pos_ just past the value. locate() relies
  // on this to step over values and to find where one ends.
  J value(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    if (eof()) fail("unexpected end of input");
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return J(string());
      case 't': expect_word("true"); return J(true);
      case 'f': expect_word("false"); return J(false);
      case 'n': expect_word("null"); return J(nullptr);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        fail("unexpected character");
    }
  }

  J object(int depth) {
    ++pos_;
    J obj = J::object();
    std::unordered_set<std::string> seen;
    skip_ws();
    // The one place where a closing brace may come without a member before it. After a comma the
    // loop demands a key, so {"a":1,} is refused.
    if (!eof() && peek() == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      skip_ws();
      if (eof() || peek() != '"') fail("expected a string key");
      size_t key_at = pos_;
      std::string key = string();
      if (!seen.insert(key).second) fail_at("duplicate field `" + key + "`", key_at);
      skip_ws();
      if (eof() || peek() != ':') fail("expected ':'");
      ++pos_;
      skip_ws();
      obj[key] = value(depth + 1);
      skip_ws();
      if (eof()) fail("unexpected end of input");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
      fail("expected ',' or '}'");
    }
  }

  J array(int depth) {
    ++pos_;
    J arr = J::array();
    skip_ws();
    if (!eof() && peek() == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      skip_ws();
      // After a comma this must find a value, so [1,] fails here on the bracket.
      arr.push_back(value(depth + 1));
      skip_ws();
      if (eof()) fail("unexpected end of input");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return arr;
      }
      fail("expected ',' or ']'");
    }
  }

  unsigned hex4() {
    // Checked once for all four digits, so the loop can read without testing for the end.
    if (pos_ + 4 > t_.size()) fail("invalid \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = t_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else fail("invalid \\u escape");
    }
    return v;
  }

  // cp is no surrogate and at most 0x10FFFF, which string() has seen to. 0xE9 becomes the bytes C3
  // A9.
  static void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 63)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
      s.push_back(static_cast<char>(0x80 | (cp & 63)));
    } else {
      s.push_back(static_cast<char>(0xF0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 63)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
      s.push_back(static_cast<char>(0x80 | (cp & 63)));
    }
  }

  // One UTF-8 sequence starting at pos_, validated (no overlongs, no surrogates).
  void utf8_char(std::string& s) {
    auto b = static_cast<unsigned char>(t_[pos_]);
    int n;
    unsigned cp;
    if (b < 0x80) { n = 1; cp = b; }
    else if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
    else fail("invalid UTF-8");
    if (pos_ + n > t_.size()) fail("invalid UTF-8");
    for (int i = 1; i < n; ++i) {
      auto c = static_cast<unsigned char>(t_[pos_ + i]);
      if ((c & 0xC0) != 0x80) fail("invalid UTF-8");
      cp = cp << 6 | (c & 0x3F);
    }
    // The smallest code point that needs n bytes, indexed by n. C0 AF decodes to 0x2F, which is
    // below 0x80, so this overlong form is refused.
    static const unsigned min_for[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("invalid UTF-8");
    s.append(t_.substr(pos_, n));
    pos_ += n;
  }

  std::string string() {
    ++pos_;  // opening quote
    std::string s;
    for (;;) {
      if (eof()) fail("unterminated string");
      char c = peek();
      if (c == '"') {
        ++pos_;
        return s;
      }
      // char may be signed; without the cast, bytes from 0x80 up would be negative and count as
      // controls.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        utf8_char(s);
        continue;
      }
      ++pos_;
      if (eof()) fail("unterminated string");
      char e = t_[pos_++];
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate means nothing alone: a second escape with the low half must follow
            // at once.
            if (t_.substr(pos_, 2) != "\\u") fail("unpaired surrogate");
            pos_ += 2;
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("unpaired surrogate");
            // Each half carries ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("unpaired surrogate");
          }
          put_utf8(s, cp);
          break;
        }
        default: fail("invalid escape");
      }
    }
  }

  J number() {
    size_t start = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    if (eof()) fail("invalid number");
    // A leading zero ends the integer part, so in 01 the 1 is left over and the caller refuses it.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      fail("invalid number");
    }
    if (!eof() && peek() == '.') {
      integral = false;
      ++pos_;
      if (eof() || peek() < '0' || peek() > '9') fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof() || peek() < '0' || peek() > '9') fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    std::string lit(t_.substr(start, pos_ - start));
    // strtoll and strtoull set errno on overflow but do not clear it on success, so an old ERANGE
    // would look like a new one.
    errno = 0;
    // A minus sign gives a signed value, its absence an unsigned one, and the integer readers
    // below tell them apart. An integer too big for 64 bits, such as 18446744073709551616, falls
    // through and becomes a double.
    if (integral) {
      char* end = nullptr;
      if (lit[0] == '-') {
        long long v = std::strtoll(lit.c_str(), &end, 10);
        if (errno != ERANGE) return J(static_cast<std::int64_t>(v));
      } else {
        unsigned long long v = std::strtoull(lit.c_str(), &end, 10);
        if (errno != ERANGE) return J(static_cast<std::uint64_t>(v));
      }
      errno = 0;
    }
    double d = std::strtod(lit.c_str(), nullptr);
    // 1e999 overflows to infinity, which JSON cannot express. The error points at the first byte
    // of the number.
    if (!std::isfinite(d)) fail_at("number out of range", start);
    return J(d);
  }

  // Moves through the text and the tree in step. Nodes are matched by address, not by content, so
  // target must point into the tree itself; a copy of the node is not found. When target is not in
  // this node, pos_ ends up past the node's text and the caller goes on with the next one.
  std::optional<size_t> locate(const J& node, const J* target) {
    if (&node == target) {
      // Parsed only to move pos_ to the end of the node; the result is dropped.
      value(0);
      return pos_;
    }
    if (eof()) return std::nullopt;
    if (peek() == '{' && node.is_object()) {
      ++pos_;
      // Commas and colons are stepped over, not checked: the walk counts on the text having been
      // parsed before.
      for (skip_ws(); !eof() && peek() != '}'; skip_ws()) {
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        std::string key = string();
        skip_ws();
        ++pos_;  // ':'
        skip_ws();
        // Looked up by name, because Json keeps its keys sorted and not in the order of the text.
        auto it = node.find(key);
        if (it == node.end()) return std::nullopt;  // not the tree of this text
        if (auto end = locate(*it, target)) return end;
      }
      ++pos_;  // '}'
      return std::nullopt;
    }
    if (peek() == '[' && node.is_array()) {
      ++pos_;
      size_t i = 0;
      for (skip_ws(); !eof() && peek() != ']'; skip_ws()) {
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (i >= node.size()) return std::nullopt;
        if (auto end = locate(node[i++], target)) return end;
      }
      ++pos_;  // ']'
      return std::nullopt;
    }
    // A scalar, or a node of another kind than its text: step over it.
    value(0);
    return std::nullopt;
  }

  std::string_view t_;
  size_t pos_ = 0;
};

}  // namespace

// Keeps only the address of the node, so the tree must still be there, unmoved, when at() is used.
ValueError::ValueError(std::string message, const Json& at) : Error(std::move(message)), at_(&at) {}

std::optional<std::pair<size_t, size_t>> position_of(std::string_view text, const Json& root, const Json* node) {
  std::optional<size_t> end;
  try {
    end = Parser<Json>(text).end_of(root, node);
  } catch (const Error&) {
    return std::nullopt;  // not the text `root` was read from
  }
  if (!end || *end == 0) return std::nullopt;
  // The line and column of the last character of the node's text.
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < *end; ++i)
    if (text[i] == '\n' && i + 1 < *end) {
      ++line;
      line_start = i + 1;
    }
  return std::make_pair(line, *end - line_start);
}

Error located(const ValueError& e, std::string_view text, const Json& root) {
  auto at = position_of(text, root, e.at());
  // Only the Error part is copied out, so the pointer into the tree is left behind.
  if (!at) return e;
  return Error(e.message() + " at line " + std::to_string(at->first) + " column " + std::to_string(at->second));
}

Json parse(std::string_view text) { return Parser<Json>(text).run(); }
OrderedJson parse_ordered(std::string_view text) { return Parser<OrderedJson>(text).run(); }

// Indent -1 puts everything on one line. The replace handler is named because the default one
// throws on invalid UTF-8.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

const Json& member(const Json& obj, const char* key) {
  // find() on a value that is not an object gives end(), so an array or a number is reported as a
  // missing field too. The reference returned points into obj and lives no longer than it.
  auto it = obj.find(key);
  if (it == obj.end()) throw ValueError(std::string("missing field `") + key + "`", obj);
  return *it;
}

[[noreturn]] void wrong_type(const char* key, const char* expected) {
  throw Error(std::string("invalid type for `") + key + "`: expected " + expected);
}

std::string string_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  if (!v.is_string()) wrong_type(key, "a string");
  return v.get<std::string>();
}

bool bool_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  if (!v.is_boolean()) wrong_type(key, "a boolean");
  return v.get<bool>();
}

std::optional<std::string> optional_string_member(const Json& obj, const char* key) {
  // Uses find() and not member(), because an absent key is no failure here.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) wrong_type(key, "a string or null");
  return it->get<std::string>();
}

std::vector<std::string> string_list_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  if (!v.is_array()) wrong_type(key, "an array of strings");
  std::vector<std::string> out;
  for (const auto& e : v) {
    // One element of another type refuses the whole list; an empty array gives an empty list.
    if (!e.is_string()) wrong_type(key, "an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::int64_t i64_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  // is_number_integer() is true for unsigned values as well, hence the second test. parse() stores
  // 5 as unsigned, so it takes the branch below. 5.0 is a double and is refused as a wrong type.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    throw Error(std::string("integer out of range for `") + key + "`");
  }
  wrong_type(key, "an integer");
}

std::uint32_t u32_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
  } else if (v.is_number_integer()) {
    // negative
  } else {
    wrong_type(key, "an unsigned integer");
  }
  // Reached by an unsigned value that is too large, such as 4294967296, and by one held as signed,
  // such as -1.
  throw Error(std::string("integer out of range for `") + key + "`");
}

}  // namespace kor::json
