/*
 * Implements the Printf-style formatting declared in format.h, with Go's verbs and error texts.
 * format scans the format string, parses flags, width and precision into a VerbSpec, and hands
 * each argument to formatOne. formatOne builds a body from the argument's kind and the verb, then
 * pads it. A verb that does not fit its argument prints as "%!verb(kind=value)" instead of
 * failing. appendValue (and through it sprint, badVerb and the EXTRA list) uses formatOne with a
 * default %v spec.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/error.h"
#include "base/text.h"

namespace kestrune::fmtdetail {
namespace {

struct VerbSpec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // Keeping plusV apart from plus lets "%+v" ask Err and Custom values for their detailed form
  // without forcing a sign onto numbers.
  bool plusV = false;  // %+v: field names, not a sign
  // -1 means no width or precision was given; 0 is a real precision, as in "%.0f".
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

const char* kindName(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return "float64";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Str: return "string";
    case FmtArg::Kind::Bytes: return "[]uint8";
    case FmtArg::Kind::Err: return "error";
    // For Custom, the returned pointer points into a.typeName and is valid only as long as the
    // argument.
    case FmtArg::Kind::Custom: return a.typeName.empty() ? "value" : a.typeName.c_str();
    case FmtArg::Kind::Nil: return "<nil>";
  }
  return "?";
}

void hexOf(std::string& out, std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

// Go's %v / %g (shortest) for float64.
std::string goFloatG(double f, int prec) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision the shortest form is used: to_chars gives the shortest digits that
  // round-trip, and scientific form is chosen only for exponents below -4 or from 21 up, so 1e21
  // prints "1e+21" and 0.5 prints "0.5".
  if (prec < 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // sci = [-]d[.ddd]e[+-]XX
    size_t e = sci.find('e');
    int exp = std::stoi(sci.substr(e + 1));
    if (exp < -4 || exp >= 21) {
      // Go writes at least two exponent digits.
      std::string mant = sci.substr(0, e);
      char eb[16];
      std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
      return mant + eb;
    }
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  // With a precision, C's %g is used, which counts significant digits rather than digits after the
  // point.
  std::snprintf(buf, sizeof buf, "%.*g", prec, f);
  return buf;
}

void pad(std::string& out, const std::string& body, const VerbSpec& sp, bool numeric) {
  int w = sp.width;
  // Width counts runes in Go; count UTF-8 lead bytes.
  int len = 0;
  // Continuation bytes (10xxxxxx) are not counted, so "é" has length 1 and "%3s" adds two spaces.
  for (unsigned char c : body) len += (c & 0xC0) != 0x80;
  if (w <= len) {
    out += body;
    return;
  }
  int n = w - len;
  // Left alignment wins over zero padding when both flags are given.
  if (sp.minus) {
    out += body;
    out.append(n, ' ');
  } else if (sp.zero && numeric) {
    // Zero padding goes after a sign: "%05d" of -42 gives "-0042".
    size_t signPos = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, signPos);
    out.append(n, '0');
    out += body.substr(signPos);
  } else {
    out.append(n, ' ');
    out += body;
  }
}

std::string intText(const FmtArg& a, const VerbSpec& sp, int base, bool upper) {
  bool neg = a.kind == FmtArg::Kind::Int && a.i < 0;
  // The magnitude is computed in unsigned arithmetic, so the most negative int64 negates without
  // overflow; Uint arguments use a.u as it is.
  uint64_t mag = a.kind == FmtArg::Kind::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : a.i) : a.u;
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum digit count: "%.3d" of 7 gives "007".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits.insert(0, sp.prec - digits.size(), '0');
  std::string prefix;
  if (sp.sharp && base == 16) prefix = upper ? "0X" : "0x";
  if (sp.sharp && base == 8) prefix = "0";
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  return sign + prefix + digits;
}

// The value in the parentheses is printed with %v, so "%d" of "hi" gives "%!d(string=hi)".
void badVerb(std::string& out, const FmtArg& a, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  out += kindName(a);
  out += '=';
  appendValue(out, a, false);
  out += ')';
}

// Which verbs each kind prints as itself is also stated by verbFits
// (format.h) for the compile-time check of literal formats: change both
// together.
void formatOne(std::string& out, const FmtArg& a, const VerbSpec& sp) {
  std::string body;
  bool numeric = false;
  switch (a.kind) {
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Uint:
      switch (sp.verb) {
        case 'v': case 'd': body = intText(a, sp, 10, false); numeric = true; break;
        case 'x': body = intText(a, sp, 16, false); numeric = true; break;
        case 'X': body = intText(a, sp, 16, true); numeric = true; break;
        case 'o': body = intText(a, sp, 8, false); numeric = true; break;
        case 'b': body = intText(a, sp, 2, false); numeric = true; break;
        case 'c': {
          uint64_t cp = a.kind == FmtArg::Kind::Int ? static_cast<uint64_t>(a.i) : a.u;
          // A code point beyond 0x10FFFF is written as kRuneError.
          AppendRune(body, cp > 0x10FFFF ? kRuneError : static_cast<char32_t>(cp));
          break;
        }
        default: badVerb(out, a, sp.verb); return;
      }
      break;
    case FmtArg::Kind::Float: {
      numeric = true;
      char buf[512];
      switch (sp.verb) {
        case 'v': case 'g': body = goFloatG(a.f, sp.prec); break;
        case 'f': case 'F':
          std::snprintf(buf, sizeof buf, "%.*f", sp.prec < 0 ? 6 : sp.prec, a.f);
          body = buf;
          break;
        case 'e':
          std::snprintf(buf, sizeof buf, "%.*e", sp.prec < 0 ? 6 : sp.prec, a.f);
          body = buf;
          break;
        default: badVerb(out, a, sp.verb); return;
      }
      // The plus flag signs non-negative floats: "%+.1f" of 2 gives "+2.0".
      if (sp.plus && a.f >= 0) body = "+" + body;
      break;
    }
    case FmtArg::Kind::Bool:
      if (sp.verb != 'v' && sp.verb != 't') { badVerb(out, a, sp.verb); return; }
      body = a.b ? "true" : "false";
      break;
    case FmtArg::Kind::Str:
    case FmtArg::Kind::Bytes:
      switch (sp.verb) {
        case 'v': case 's':
          if (a.kind == FmtArg::Kind::Bytes && sp.verb == 'v') {
            // Go prints []byte with %v as a list of numbers.
            body += '[';
            for (size_t k = 0; k < a.s.size(); ++k) {
              if (k) body += ' ';
              body += std::to_string(static_cast<unsigned char>(a.s[k]));
            }
            body += ']';
          } else {
            body = std::string(a.s);
            // Precision cuts %s text to at most prec bytes: "%.2s" of "abc" gives "ab".
            if (sp.prec >= 0 && static_cast<int>(body.size()) > sp.prec) body.resize(sp.prec);
          }
          break;
        case 'q': AppendQuote(body, a.s); break;
        case 'x': hexOf(body, a.s, false); break;
        case 'X': hexOf(body, a.s, true); break;
        default: badVerb(out, a, sp.verb); return;
      }
      break;
    case FmtArg::Kind::Err:
      // A missing or empty error prints "<nil>" for every verb.
      if (!a.err || !*a.err) {
        body = "<nil>";
      } else if (sp.verb == 'v' && sp.plusV) {
        body = a.err->Full();
      } else if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'w') {
        body = a.err->Text();
      } else if (sp.verb == 'q') {
        AppendQuote(body, a.err->Text());
      } else {
        badVerb(out, a, sp.verb);
        return;
      }
      break;
    case FmtArg::Kind::Custom:
      // With %q a Custom value is first printed plainly and then quoted; for every other verb it
      // goes to the value's own printer, which learns only whether %+v was asked for.
      if (sp.verb == 'q') {
        std::string t;
        a.custom(t, false);
        AppendQuote(body, t);
      } else {
        a.custom(body, sp.verb == 'v' && sp.plusV);
      }
      break;
    case FmtArg::Kind::Nil:
      body = "<nil>";
      break;
  }
  pad(out, body, sp, numeric);
}

}  // namespace

// The default spec has no width or precision, so the value is printed unpadded; plus asks Err and
// Custom values for their %+v form.
void appendValue(std::string& out, const FmtArg& a, bool plus) {
  VerbSpec sp;
  sp.plusV = plus;
  formatOne(out, a, sp);
}

std::string format(std::string_view f, const FmtArg* args, size_t n) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    // A trailing '%' with nothing after it writes "%!(NOVERB)" and ends the output.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    VerbSpec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '+') sp.plus = true;
      else if (fl == '-') sp.minus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = true;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.prec = sp.prec * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // "%+v" becomes plusV and drops the sign flag, so "%+v" of 5 prints "5" while "%+d" prints
    // "+5".
    if (sp.verb == 'v' && sp.plus) {
      sp.plus = false;
      sp.plusV = true;
    }
    // "%%" uses no argument, and any flags or width before the second '%' are ignored.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // A verb past the last argument writes, for example, "%!d(MISSING)", and formatting goes on.
    if (argi >= n) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, args[argi++], sp);
  }
  // Arguments left unused are listed at the end: format "a" with the argument 1 gives "a%!(EXTRA
  // int=1)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      out += kindName(args[k]);
      out += '=';
      appendValue(out, args[k], false);
    }
    out += ')';
  }
  return out;
}

std::string sprint(const FmtArg* args, size_t n, bool ln) {
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) {
      // Without ln a space goes only between two operands that are both non-strings; with ln it
      // goes between all of them. ("a", 1, 2) gives "a1 2" without ln and "a 1 2" with it.
      bool isStr = args[k].kind == FmtArg::Kind::Str;
      bool prevStr = args[k - 1].kind == FmtArg::Kind::Str;
      if (ln || (!isStr && !prevStr)) out += ' ';
    }
    appendValue(out, args[k], false);
  }
  return out;
}

}  // namespace kestrune::fmtdetail
