// The parser: JSON text to the Node tree, with Go's syntax error texts.
#include <string>

#include "base/text.h"
#include "json/internal/chars.h"
#include "json/json.h"

namespace kestrune::json::detail {
namespace {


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
  std::string q = Quote(r);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

struct SyntaxFailure {
  std::string msg;
};

// A recursive-descent reader with Go's scanner messages, over either a
// complete text or a stream read byte by byte (so nothing after the value
// is taken from the stream).
class Parser {
 public:
  explicit Parser(std::string_view data, size_t maxDepth = kMaxDepth)
      : data_(data), eofMsg_("unexpected end of JSON input"), maxDepth_(maxDepth) {}
  Parser(std::streambuf* sb, std::string& buf) : sb_(sb), buf_(&buf), eofMsg_("unexpected EOF") {}

  int peek() {
    if (!sb_) return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_]) : -1;
    int c = sb_->sgetc();
    return c == std::char_traits<char>::eof() ? -1 : static_cast<uint8_t>(c);
  }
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
      n->begin = pos_;
      int c = peek();
      if (c == '{' || c == '[') {
        // Go's scanner counts the open arrays and objects the same way.
        if (open.size() >= maxDepth_) fail(c, "exceeded max depth");
        next();
        skipSpace();
        n->kind = c == '{' ? Node::Kind::Object : Node::Kind::Array;
        if (peek() != (c == '{' ? '}' : ']')) {
          open.push_back(n);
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
        if (d != (object ? '}' : ']')) {
          fail(d, object ? "after object key:value pair" : "after array element");
        }
        next();
        p->end = pos_;
        open.pop_back();
      }
    }
  }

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
        if (c == '-' || isDigit(c)) {
          n.kind = Node::Kind::Number;
          number(n.text);
        } else {
          fail(c, "looking for beginning of value");
        }
    }
  }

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
            continue;
          }
          flushPending();
          if (u >= 0xD800 && u <= 0xDBFF) {
            pendingHigh = u;
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            AppendRune(out, kRuneError);
          } else {
            AppendRune(out, u);
          }
          continue;
        }
        default:
          fail(e, "in string escape code");
      }
      next();
      flushPending();
      out += static_cast<char>(r);
    }
    flushPending();
    if (!ascii) {
      std::string fixed;
      fixed.reserve(out.size());
      for (size_t i = 0; i < out.size();) {
        size_t n;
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

  std::string_view data_;
  std::streambuf* sb_ = nullptr;
  std::string* buf_ = nullptr;
  size_t pos_ = 0;
  std::string eofMsg_;
  size_t maxDepth_ = kMaxDepth;
};

}  // namespace

Node::~Node() {
  if (children.empty()) return;
  // Each level's nodes are destroyed after their children were moved out,
  // so every destructor called from here returns at once.
  std::vector<std::vector<Node>> pending;
  pending.push_back(std::move(children));
  while (!pending.empty()) {
    std::vector<Node> level = std::move(pending.back());
    pending.pop_back();
    for (Node& c : level) {
      if (!c.children.empty()) pending.push_back(std::move(c.children));
    }
  }
}

Error parseAll(std::string_view data, Node& out, size_t maxDepth) {
  Parser p(data, maxDepth);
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

Error parseStream(std::streambuf* sb, std::string& buf, Node& out) {
  if (sb == nullptr) return PlainError("EOF");
  Parser p(sb, buf);
  try {
    p.skipSpace();
    if (p.peek() < 0) return PlainError("EOF");
    buf.clear();  // spans start at the value
    Parser v(sb, buf);
    v.value(out);
  } catch (const SyntaxFailure& f) {
    return PlainError(f.msg);
  }
  return Error();
}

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

}  // namespace kestrune::json::detail
