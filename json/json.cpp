/*
 * Holds the untyped halves of encoding and decoding. A Parser reads JSON text, either a whole text
 * or one value from a stream, into a Node tree with Go's scanner error texts. It reports a failure
 * by throwing a SyntaxFailure, which parseAll, parseStream and isValidNumber turn into an Error or
 * false. Node trees are destroyed, and turned into Value by toValue, with explicit stacks instead
 * of recursion, so the thread's stack use does not grow with depth. The encoder's helpers write
 * floats, base64, untyped values, checked numbers and compacted MarshalJSON output, and parseTag,
 * findField and DecodeState::typeError serve record descriptions and decoding.
 */
#include "json/json.h"

#include <cxxabi.h>

#include <cmath>
#include <cstring>

#include "base/text.h"

namespace kestrune::json::detail {
namespace {

// Checked in value against the containers already open: 10,000 nested brackets parse, and an
// opening bracket met with 10,000 already open fails with "exceeded max depth".
constexpr size_t kMaxDepth = 10000;  // Go's scanner nests no deeper either
constexpr char kHex[] = "0123456789abcdef";

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
// Either case is accepted; -1 for any other byte, which hex4 turns into a syntax error.
int hexVal(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's quoteChar: how a byte is shown in "invalid character ..." texts, the
// byte taken as the rune U+0000..U+00FF.
std::string quoteChar(int c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string r;
  AppendRune(r, static_cast<char32_t>(c));
  // Quote's first and last characters are dropped and the rest is put between single quotes.
  std::string q = Quote(r);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Thrown at the first syntax error and caught only by the entry points below, so one failure
// unwinds the whole read at once.
struct SyntaxFailure {
  std::string msg;
};

// A recursive-descent reader with Go's scanner messages, over either a
// complete text or a stream read byte by byte (so nothing after the value
// is taken from the stream).
class Parser {
 public:
  // Only the end-of-input text differs between the two modes: a complete text ends with
  // "unexpected end of JSON input", a stream with "unexpected EOF".
  explicit Parser(std::string_view data) : data_(data), eofMsg_("unexpected end of JSON input") {}
  Parser(std::streambuf* sb, std::string& buf) : sb_(sb), buf_(&buf), eofMsg_("unexpected EOF") {}

  // Returns -1 at the end of input and bytes as 0..255, so -1 can never be mistaken for a byte; in
  // stream mode sgetc looks without consuming.
  int peek() {
    if (!sb_) return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_]) : -1;
    int c = sb_->sgetc();
    return c == std::char_traits<char>::eof() ? -1 : static_cast<uint8_t>(c);
  }
  // Throws at the end of input instead of returning -1. In stream mode each consumed byte is also
  // appended to *buf_, so pos_ stays an index into buf_ and Node spans point at the right bytes.
  int next() {
    int c = peek();
    if (c < 0) eof();
    if (sb_) {
      sb_->sbumpc();
      buf_->push_back(static_cast<char>(c));
    }
    ++pos_;
    return c;
  }
  size_t pos() const { return pos_; }

  void skipSpace() {
    while (isSpace(peek())) next();
  }

  [[noreturn]] void eof() { throw SyntaxFailure{eofMsg_}; }
  // A negative c means the input ran out, which is reported with the end-of-input text rather than
  // as an invalid character.
  [[noreturn]] void fail(int c, std::string_view context) {
    if (c < 0) eof();
    throw SyntaxFailure{"invalid character " + quoteChar(c) + " " + std::string(context)};
  }

  // Reads one value into root. Arrays and objects are tracked on a stack of
  // their own instead of by recursion, so that no input, however deeply
  // nested, uses more of the thread's stack than a flat one.
  void value(Node& root) {
    std::vector<Node*> open;  // the arrays and objects being read, innermost last
    Node* n = &root;
    for (;;) {
      // begin is set before the first byte and end after the last, so for "[1]" read from position
      // 0 the root spans 0..3.
      n->begin = pos_;
      int c = peek();
      if (c == '{' || c == '[') {
        // Go's scanner counts the open arrays and objects the same way.
        if (open.size() >= kMaxDepth) fail(c, "exceeded max depth");
        next();
        skipSpace();
        n->kind = c == '{' ? Node::Kind::Object : Node::Kind::Array;
        // An empty container is closed at once and never pushed, so it uses no depth and goes on
        // to the completion loop like a scalar.
        if (peek() != (c == '{' ? '}' : ']')) {
          open.push_back(n);
          // element has already read an object member's key and colon; the outer loop now reads
          // the returned node's value.
          n = element(*n);
          continue;
        }
        next();
      } else {
        scalar(*n, c);
      }
      n->end = pos_;
      // n is complete: close the containers it completes, then go on with the
      // next element of the innermost one still open.
      for (;;) {
        // The root is complete; nothing after it is looked at, so trailing text is left to the
        // caller.
        if (open.empty()) return;
        Node* p = open.back();
        bool object = p->kind == Node::Kind::Object;
        skipSpace();
        int d = peek();
        if (d == ',') {
          next();
          skipSpace();
          n = element(*p);
          break;
        }
        // Anything other than a comma or the matching closing bracket fails, and the end of input
        // becomes the end-of-input error through fail.
        if (d != (object ? '}' : ']')) {
          fail(d, object ? "after object key:value pair" : "after array element");
        }
        // Closing p completes it as an element of the next container out, so the loop repeats: in
        // "[[1]]" both brackets close after the 1.
        next();
        p->end = pos_;
        open.pop_back();
      }
    }
  }

  // Follows JSON's grammar: an optional minus, then a lone 0 or digits with no leading zero, then
  // an optional fraction and an optional exponent, each needing at least one digit. It stops at
  // the first byte that cannot continue the number, so "01" reads "0" and leaves "1" for the
  // caller to reject.
  void number(std::string& lit) {
    auto take = [&] { lit += static_cast<char>(next()); };
    if (peek() == '-') {
      take();
      if (!isDigit(peek())) fail(peek(), "in numeric literal");
    }
    if (peek() == '0') {
      take();
    } else {
      while (isDigit(peek())) take();
    }
    if (peek() == '.') {
      take();
      if (!isDigit(peek())) fail(peek(), "after decimal point in numeric literal");
      while (isDigit(peek())) take();
    }
    if (peek() == 'e' || peek() == 'E') {
      take();
      if (peek() == '+' || peek() == '-') take();
      if (!isDigit(peek())) fail(peek(), "in exponent of numeric literal");
      while (isDigit(peek())) take();
    }
  }

 private:
  // scalar has already matched the first letter; the rest is compared byte by byte, so "nulx"
  // fails on 'x' expecting 'l' and "nul" at the end of input fails as end of input.
  void literal(std::string_view word) {
    next();
    for (size_t i = 1; i < word.size(); ++i) {
      int c = peek();
      if (c != word[i]) {
        fail(c, "in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")");
      }
      next();
    }
  }

  // Starts the next element of an open array or object (reading the key and
  // colon of an object's member) and returns the node that receives it.
  // Only the innermost open container grows, so the nodes on the stack of
  // open ones stay where they are.
  Node* element(Node& parent) {
    // The key is pushed just before its child is added, so keys[i] always names children[i].
    if (parent.kind == Node::Kind::Object) {
      if (peek() != '"') fail(peek(), "looking for beginning of object key string");
      std::string key;
      string(key);
      skipSpace();
      if (peek() != ':') fail(peek(), "after object key");
      next();
      skipSpace();
      parent.keys.push_back(std::move(key));
    }
    return &parent.children.emplace_back();
  }

  void scalar(Node& n, int c) {
    switch (c) {
      case '"':
        n.kind = Node::Kind::String;
        string(n.text);
        break;
      case 't':
        literal("true");
        n.kind = Node::Kind::True;
        break;
      case 'f':
        literal("false");
        n.kind = Node::Kind::False;
        break;
      case 'n':
        literal("null");
        n.kind = Node::Kind::Null;
        break;
      default:
        // A '-' or a digit starts a number, and number checks the rest of it.
        if (c == '-' || isDigit(c)) {
          n.kind = Node::Kind::Number;
          number(n.text);
        } else {
          fail(c, "looking for beginning of value");
        }
    }
  }

  // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9.
  int hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int c = peek();
      int h = hexVal(c);
      if (h < 0) fail(c, "in \\u hexadecimal character escape");
      next();
      v = v * 16 + h;
    }
    return v;
  }

  // Reads a string literal into out, unescaped, with Go's repairs: lone
  // surrogates and invalid UTF-8 bytes become U+FFFD.
  void string(std::string& out) {
    next();
    // Only raw bytes of 0x80 and up clear ascii; while it stays true, the UTF-8 repair pass at the
    // end is skipped.
    bool ascii = true;
    uint32_t pendingHigh = 0;
    auto flushPending = [&] {
      if (pendingHigh) {
        AppendRune(out, kRuneError);
        pendingHigh = 0;
      }
    };
    for (;;) {
      int c = peek();
      if (c < 0) eof();
      // Control bytes below 0x20 must appear escaped, never raw.
      if (c < 0x20) fail(c, "in string literal");
      next();
      if (c == '"') break;
      if (c != '\\') {
        flushPending();
        if (c >= 0x80) ascii = false;
        out += static_cast<char>(c);
        continue;
      }
      int e = peek();
      if (e < 0) eof();
      uint32_t r = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          r = static_cast<uint32_t>(e);
          break;
        case 'b':
          r = '\b';
          break;
        case 'f':
          r = '\f';
          break;
        case 'n':
          r = '\n';
          break;
        case 'r':
          r = '\r';
          break;
        case 't':
          r = '\t';
          break;
        case 'u': {
          next();
          uint32_t u = static_cast<uint32_t>(hex4());
          if (pendingHigh && u >= 0xDC00 && u <= 0xDFFF) {
            AppendRune(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (u - 0xDC00));
            pendingHigh = 0;
            // next and hex4 have already consumed the escape, so the next() at the bottom of the
            // loop is skipped.
            continue;
          }
          flushPending();
          if (u >= 0xD800 && u <= 0xDBFF) {
            pendingHigh = u;
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A low surrogate with no high half before it becomes U+FFFD.
            AppendRune(out, kRuneError);
          } else {
            AppendRune(out, u);
          }
          continue;
        }
        default:
          fail(e, "in string escape code");
      }
      // Consumes the escape letter that r was taken from.
      next();
      flushPending();
      out += static_cast<char>(r);
    }
    // A high surrogate just before the closing quote is replaced too.
    flushPending();
    if (!ascii) {
      std::string fixed;
      fixed.reserve(out.size());
      for (size_t i = 0; i < out.size();) {
        size_t n;
        // A result of kRuneError with length 1 marks a byte that starts no valid UTF-8 sequence;
        // each such byte becomes one U+FFFD, and valid sequences are copied unchanged.
        if (DecodeRune(out, i, &n) == kRuneError && n == 1) {
          AppendRune(fixed, kRuneError);
        } else {
          fixed.append(out, i, n);
        }
        i += n;
      }
      out = std::move(fixed);
    }
  }

  // data_ is read only when sb_ is null, and buf_ is used only in stream mode; pos_ counts
  // consumed bytes in both modes.
  std::string_view data_;
  std::streambuf* sb_ = nullptr;
  std::string* buf_ = nullptr;
  size_t pos_ = 0;
  std::string eofMsg_;
};

// Only A–Z are folded, so non-ASCII bytes must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal exponent of the first significant digit of a valid literal; used to
// tell overflow from underflow when the conversion is out of range.
bool literalIsHuge(std::string_view lit) {
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long intDigits = 0;
  long leadingFracZeros = 0;
  bool sigInInt = false;
  for (; i < lit.size() && isDigit(lit[i]); ++i) {
    if (lit[i] != '0' || sigInInt) {
      sigInInt = true;
      ++intDigits;
    }
  }
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    for (; i < lit.size() && lit[i] == '0' && !sigInInt; ++i) ++leadingFracZeros;
    while (i < lit.size() && isDigit(lit[i])) ++i;
  }
  long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // The exponent stops growing near 1e9 so that a very long exponent cannot overflow long; its
      // digits are still read.
      if (exp < 1000000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // "1e400" gives 1 + 400 = 401, an overflow; "0.001e-400" gives -400 - 2 = -402, an underflow,
  // which parseFloat turns into zero.
  long magnitude = sigInInt ? intDigits + exp : exp - leadingFracZeros;
  return magnitude > 0;
}

}  // namespace

Node::~Node() {
  if (children.empty()) return;
  // Each level's nodes are destroyed after their children were moved out,
  // so every destructor called from here returns at once.
  std::vector<std::vector<Node>> pending;
  pending.push_back(std::move(children));
  while (!pending.empty()) {
    // Each level is destroyed at the end of this iteration, after its nodes' children were moved
    // to pending, so depth never turns into recursion.
    std::vector<Node> level = std::move(pending.back());
    pending.pop_back();
    for (Node& c : level) {
      if (!c.children.empty()) pending.push_back(std::move(c.children));
    }
  }
}

// The text must be one value with only blanks around it: "1 2" fails on '2' "after top-level
// value", and "" fails with "unexpected end of JSON input".
Error parseAll(std::string_view data, Node& out) {
  Parser p(data);
  try {
    p.skipSpace();
    p.value(out);
    p.skipSpace();
    if (p.peek() >= 0) p.fail(p.peek(), "after top-level value");
  } catch (const SyntaxFailure& f) {
    return PlainError(f.msg);
  }
  return Error();
}

// A null streambuf, or a stream holding only blanks, gives "EOF". Reading stops right after the
// value's last byte; the byte that ends a number is only peeked, so it stays in the stream.
Error parseStream(std::streambuf* sb, std::string& buf, Node& out) {
  if (sb == nullptr) return PlainError("EOF");
  Parser p(sb, buf);
  try {
    p.skipSpace();
    if (p.peek() < 0) return PlainError("EOF");
    buf.clear();  // spans start at the value
    // A second Parser starts pos_ at 0 on the cleared buf, so the value's spans index buf.
    Parser v(sb, buf);
    v.value(out);
  } catch (const SyntaxFailure& f) {
    return PlainError(f.msg);
  }
  return Error();
}

// Rejects empty text, requires the first byte to start a number and requires the whole text to be
// used: "1.5" passes, while "1.", " 1" and "1 " fail.
bool isValidNumber(std::string_view s) {
  if (s.empty()) return false;
  Parser p(s);
  try {
    if (p.peek() != '-' && !isDigit(p.peek())) return false;
    std::string lit;
    p.number(lit);
    return p.peek() < 0;
  } catch (const SyntaxFailure&) {
    return false;
  }
}

// Standard padded base64: each 3 bytes become 4 characters, and a tail of 1 or 2 bytes ends with
// "==" or "=", so "Ma" becomes "TWE=". Zero bytes write nothing.
void appendBase64(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
}

// Go's base64.StdEncoding.Decode, with its error offsets.
bool decodeBase64(DecodeState& st, std::string_view src, std::vector<uint8_t>& out) {
  // Decodes in groups of four characters, skipping \r and \n wherever they appear; a failure saves
  // the error in st and returns false.
  auto val = [](int c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto corrupt = [&](size_t off) {
    st.save(PlainError("illegal base64 data at input byte " + std::to_string(off)));
    return false;
  };
  size_t si = 0;
  out.clear();
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    // A line break steps j back so it does not use up a position in the group.
    for (size_t j = 0; j < 4; ++j) {
      // Input that ends on a group boundary is complete; input that ends partway through a group
      // is corrupt.
      if (si == src.size()) {
        if (j == 0) return true;
        return corrupt(si - j);
      }
      int in = static_cast<uint8_t>(src[si++]);
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      int v = val(in);
      if (v >= 0) {
        dbuf[j] = static_cast<uint8_t>(v);
        continue;
      }
      // '=' is allowed only in positions 2 and 3 of a group, and in position 2 a second '=' must
      // follow, as in "TQ==".
      if (in != '=') return corrupt(si - 1);
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      // Padding must end the input apart from line breaks: "TWE=TWE=" fails at input byte 4.
      if (si < src.size()) return corrupt(si);
      // dlen counts the data characters: 2 give one byte, 3 give two and 4 give three, so "TWE="
      // yields two bytes.
      dlen = j;
      end = true;
      break;
    }
    uint32_t v =
        (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
    if (dlen >= 2) out.push_back(static_cast<uint8_t>(v >> 16));
    if (dlen >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (dlen >= 4) out.push_back(static_cast<uint8_t>(v));
    if (end) break;
  }
  return true;
}

void appendFloat(std::string& out, double f, int bits, Error& err) {
  // NaN and infinities have no JSON form: err is set and nothing is appended.
  if (std::isnan(f) || std::isinf(f)) {
    err = PlainError(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN"
                                                                 : f > 0       ? "+Inf"
                                                                               : "-Inf"));
    return;
  }
  double a = std::fabs(f);
  bool exp = false;
  if (a != 0) {
    if (bits == 64) {
      // Scientific notation is used only below 1e-6 or from 1e21 up; zero always uses fixed
      // notation.
      exp = a < 1e-6 || a >= 1e21;
    } else {
      // For float32 the limits are compared in float, so a value that rounds up to 1e21f counts as
      // large.
      float fa = static_cast<float>(a);
      exp = fa < 1e-6f || fa >= 1e21f;
    }
  }
  char buf[400];
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r = bits == 32
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), fmt)
                               : std::to_chars(buf, buf + sizeof buf, f, fmt);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Go writes e-7, not e-07.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void appendValue(std::string& out, const Value& v, Error& err) {
  // After an earlier failure nothing more is appended, which also stops the recursion through
  // arrays and objects.
  if (err) return;
  switch (v.type()) {
    case Value::value_t::null:
    // A discarded value, which parse callbacks can leave behind, writes null like a null value.
    case Value::value_t::discarded:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      appendInt(out, v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      appendInt(out, v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      appendFloat(out, v.get<double>(), 64, err);
      break;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    case Value::value_t::binary: {
      const auto& b = v.get_binary();
      out += '"';
      appendBase64(out, b.data(), b.size());
      out += '"';
      break;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e, err);
        if (err) return;
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      // An untyped object is Go's map[string]interface{}: keys in sorted order.
      std::vector<std::pair<const std::string*, const Value*>> items;
      items.reserve(v.size());
      // The pointers stay valid because v is not changed while it is written; std::string's <
      // compares bytes, and keys of one object are distinct.
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, e] : items) {
        if (!first) out += ',';
        first = false;
        AppendString(out, *k);
        out += ':';
        appendValue(out, *e, err);
        if (err) return;
      }
      out += '}';
      break;
    }
  }
}

void appendMarshaled(std::string& out, std::string_view raw, std::string_view typeName,
                     Error& err) {
  // Invalid output sets err naming the type and appends nothing, so the copy loop below only ever
  // sees one valid JSON text.
  Node check;
  if (Error e = parseAll(raw, check)) {
    err = PlainError("json: error calling MarshalJSON for type " + std::string(typeName) + ": " +
                     e.Text());
    return;
  }
  // Compact, with the same HTML-safe escapes as our own strings.
  bool inString = false;
  // Blanks outside strings are dropped; string contents are copied except for the characters
  // escaped below.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!inString) {
      if (isSpace(static_cast<uint8_t>(c))) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      // The byte after a backslash is copied as it is, so an escaped quote does not end the
      // string; valid text never ends in a backslash, so raw[++i] stays in range.
      out += raw[++i];
      continue;
    }
    if (c == '"') inString = false;
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[static_cast<uint8_t>(c) >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9, and are written as escapes.
    if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
        (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
}

void appendNumber(std::string& out, const Number& n, Error& err) {
  // An empty Number writes 0; any other text must be exactly one JSON number literal, so "1e5"
  // passes, while "0x10" or " 1" sets err and appends nothing.
  std::string_view t = n.text.empty() ? std::string_view("0") : std::string_view(n.text);
  if (!isValidNumber(t)) {
    err = PlainError("json: invalid number literal \"" + n.text + "\"");
    return;
  }
  out += t;
}

// The part before the first comma is the key, and an empty or missing tag uses the field's name;
// of the later parts only exactly "omitempty" counts. "id,omitempty" gives key "id" with
// omitEmpty, and ",omitempty" keeps the field's name.
FieldMeta parseTag(std::string_view fieldName, const char* tag) {
  FieldMeta m;
  std::string_view t = tag ? std::string_view(tag) : std::string_view();
  size_t comma = t.find(',');
  std::string_view key = t.substr(0, comma);
  m.key = key.empty() ? std::string(fieldName) : std::string(key);
  m.name = fieldName;
  while (comma != std::string_view::npos) {
    t = t.substr(comma + 1);
    comma = t.find(',');
    if (t.substr(0, comma) == "omitempty") m.omitEmpty = true;
  }
  return m;
}

// "a::b::C" gives "C"; a name without "::" comes back unchanged.
std::string_view lastName(std::string_view qualified) {
  size_t p = qualified.rfind("::");
  return p == std::string_view::npos ? qualified : qualified.substr(p + 2);
}

std::string typeName(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which free releases; if demangling fails, the
  // mangled name is used.
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string full = status == 0 && d ? d : t.name();
  std::free(d);
  return std::string(lastName(full));
}

// An exact match wins even over an earlier folded one: with keys "ID" and "id", the key "id" picks
// the second. Returns -1 when nothing matches.
int findField(const FieldMeta* meta, size_t n, std::string_view key) {
  for (size_t i = 0; i < n; ++i) {
    if (meta[i].key == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (equalFoldASCII(meta[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

// Only the first error is kept. With a struct context the message names the field path, as in
// "json: cannot unmarshal string into Go struct field T.a.b of type int"; without one it says
// "into Go value".
void DecodeState::typeError(std::string_view value, const std::string& type) {
  if (err) return;
  std::string msg = "json: cannot unmarshal ";
  msg += value;
  if (!structName.empty() || !fieldStack.empty()) {
    msg += " into Go struct field ";
    msg += structName;
    msg += '.';
    for (size_t i = 0; i < fieldStack.size(); ++i) {
      if (i) msg += '.';
      msg += fieldStack[i];
    }
  } else {
    msg += " into Go value";
  }
  msg += " of type ";
  msg += type;
  err = PlainError(std::move(msg));
}

const char* kindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::False:
    case Node::Kind::True:
      return "bool";
    case Node::Kind::Number:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

// The whole literal must be used. An out-of-range result is sorted by literalIsHuge: an overflow
// such as "1e400" fails, and an underflow such as "-1e-400" gives a zero with the literal's sign.
// out is left unchanged on failure.
bool parseFloat(std::string_view lit, double& out) {
  double d = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    if (literalIsHuge(lit)) return false;
    out = (!lit.empty() && lit[0] == '-') ? -0.0 : 0.0;
    return true;
  }
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) return false;
  out = d;
  return true;
}

// The same rules at float range, so "1e39" fails here although a double holds it.
bool parseFloat32(std::string_view lit, float& out) {
  float f = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    if (literalIsHuge(lit)) return false;
    out = (!lit.empty() && lit[0] == '-') ? -0.0f : 0.0f;
    return true;
  }
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) return false;
  out = f;
  return true;
}

namespace {

// Sets v to a scalar node's value, or to an empty array or object for a
// container; true when the container has elements still to be filled in.
bool startValue(DecodeState& st, const Node& n, Value& v) {
  // A number is kept as its literal text when useNumber is set; otherwise a literal that does not
  // convert records a float64 type error and leaves null in its place.
  switch (n.kind) {
    case Node::Kind::Null:
      v = Value();
      return false;
    case Node::Kind::False:
      v = false;
      return false;
    case Node::Kind::True:
      v = true;
      return false;
    case Node::Kind::String:
      v = n.text;
      return false;
    case Node::Kind::Number: {
      if (st.useNumber) {
        v = n.text;
        return false;
      }
      double d = 0;
      if (!parseFloat(n.text, d)) {
        st.typeError("number " + n.text, "float64");
        v = Value();
        return false;
      }
      v = d;
      return false;
    }
    case Node::Kind::Array:
      v = Value::array();
      v.get_ref<Value::array_t&>().reserve(n.children.size());
      return !n.children.empty();
    case Node::Kind::Object:
      v = Value::object();
      return !n.children.empty();
  }
  v = Value();
  return false;
}

}  // namespace

// Without recursion, like the parser: the tree may nest 10,000 deep.
Value toValue(DecodeState& st, const Node& root) {
  // value points at the Value this node fills, and next is the index of the next child to convert.
  struct Open {
    const Node* node;
    Value* value;
    size_t next = 0;  // the next child to convert
  };
  Value out;
  std::vector<Open> open;
  // A scalar root, or an empty container, is finished at once and never pushed.
  if (startValue(st, root, out)) open.push_back({&root, &out});
  while (!open.empty()) {
    Open& o = open.back();
    // All children are converted, so this container is done and its parent takes over again.
    if (o.next == o.node->children.size()) {
      open.pop_back();
      continue;
    }
    size_t i = o.next++;
    const Node& child = o.node->children[i];
    // Only the innermost open value grows, so the values on the stack stay
    // where they are. A repeated key overwrites the earlier value, as in Go.
    Value* slot =
        o.node->kind == Node::Kind::Array ? &o.value->emplace_back() : &(*o.value)[o.node->keys[i]];
    if (startValue(st, child, *slot)) open.push_back({&child, slot});
  }
  return out;
}

}  // namespace kestrune::json::detail

namespace kestrune::json {

void AppendString(std::string& out, std::string_view s, StringEscapes escapes) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escapes.escapeHTML)) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
        case '\f':
          if (escapes.namedBackspaceFormFeed) {
            out += b == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          out += "\\u00";
          out += detail::kHex[b >> 4];
          out += detail::kHex[b & 0xF];
      }
      // start moves past the escaped byte, so the next run begins after it.
      start = ++i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == kRuneError && n == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

}  // namespace kestrune::json
