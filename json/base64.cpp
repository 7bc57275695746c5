// Go's []byte in JSON: standard base64 with padding.
#include "json/json.h"

namespace kestrune::json::detail {

// Each full group of three bytes becomes four characters; a tail of one or two bytes becomes two
// or three characters plus "==" or "=". Five bytes give one group (4) plus a two-byte tail (3 and
// '='), eight characters in all; no bytes append nothing.
void appendBase64(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  // Written as i + 3 <= n so that n below 3 cannot underflow.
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
  auto val = [](int c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // save keeps only the first error, so the offset reported is that of the first fault.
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
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return true;
        // The offset is where the unfinished quantum began: "QUJ" ends at j == 3 with si == 3,
        // giving offset 0.
        return corrupt(si - j);
      }
      int in = static_cast<uint8_t>(src[si++]);
      if (in == '\n' || in == '\r') {
        // j is unsigned: at 0 it wraps and the loop's ++j brings it back, so line breaks never
        // count toward a quantum.
        --j;
        continue;
      }
      int v = val(in);
      if (v >= 0) {
        dbuf[j] = static_cast<uint8_t>(v);
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding may only take the third or fourth place of a quantum.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      // Only line breaks may follow the padding.
      if (si < src.size()) return corrupt(si);
      // j is the number of data characters: "QQ==" stops at j == 2 and yields one byte.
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

}  // namespace kestrune::json::detail
