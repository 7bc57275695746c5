// UTF-8 text by Go's rules: runes decoded and encoded as unicode/utf8 does,
// printable runes as unicode.IsPrint says, and quoted literals as
// strconv.Quote writes them. Sprintf's %q, the logger's key=value text and
// the JSON codec all read and write text through these, so a byte sequence
// is valid, printable or escaped the same way everywhere.
//
//   size_t w;
//   char32_t r = DecodeRune(s, i, &w);   // kRuneError with w == 1 on a bad byte
//   Quote("a\tb\xff");                   // "\"a\\tb\\xff\""
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// U+FFFD, what an invalid byte decodes to and what an invalid rune encodes as.
inline constexpr char32_t kRuneError = 0xFFFD;

// Go's utf8.DecodeRuneInString(s[i:]): the rune at s[i] and its width in
// *width. An invalid or truncated sequence, an overlong form or a surrogate
// yields kRuneError with width 1; i at or past the end yields width 0.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);

// Go's utf8.AppendRune: surrogates and values past U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII blank.
bool IsPrint(char32_t r);

// Go's strconv.Quote: a double-quoted literal; printable runes as they are,
// others as \a \b \f \n \r \t \v, \x01, \u00ad or \U000e0001, and each
// invalid byte as \xff.
void AppendQuote(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

}  // namespace kestrune
