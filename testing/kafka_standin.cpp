/*
 * Serves a minimal Kafka broker on a loopback port from one background thread. serve() polls a
 * wake pipe, the listening socket and every client, splits each client's bytes into size-prefixed
 * requests, and passes each request to answer(). answer() decodes the header and builds a response
 * body, which serve() frames and sends. reader and writer share the big-endian and varint
 * encodings. Produce requests are copied into produces_ under mu_ for test threads, while
 * knownTopics_ is used only by the serving thread.
 */
#include "testing/kafka_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "testing/net.h"

namespace kestrune::testing {

namespace {

constexpr int16_t kProduce = 0;
constexpr int16_t kMetadata = 3;
constexpr int16_t kApiVersions = 18;
constexpr int16_t kUnsupportedVersion = 35;
// The one broker id, given in Metadata as the broker and as every partition's leader, replica and
// in-sync replica.
constexpr int32_t kNodeId = 1;

// Big-endian fields of a request, read front to back; a request cut short
// leaves ok false.
struct reader {
  const std::string& buf;
  size_t at = 0;
  bool ok = true;

  // Reads n bytes most significant first, so bytes 01 02 give 258. A short buffer clears ok and
  // moves to the end, so every later read also fails and returns 0.
  uint64_t bigEndian(size_t n) {
    if (buf.size() - at < n) {
      ok = false;
      at = buf.size();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(buf[at + i]);
    at += n;
    return v;
  }
  int16_t i16() { return static_cast<int16_t>(bigEndian(2)); }
  int32_t i32() { return static_cast<int32_t>(bigEndian(4)); }
  void skip(int64_t n) {
    if (n <= 0) return;
    // A skip past the end clears ok and stops at the end instead of running over.
    if (buf.size() - at < static_cast<size_t>(n)) ok = false;
    at = std::min(buf.size(), at + static_cast<size_t>(n));
  }
  // A nullable string: int16 length, -1 for null (read as empty).
  std::string str() {
    int16_t n = i16();
    // Null (-1) and empty lengths both yield "", and only a positive length running past the end
    // clears ok.
    if (n <= 0 || buf.size() - at < static_cast<size_t>(n)) {
      if (n > 0) ok = false;
      return {};
    }
    std::string s = buf.substr(at, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    return s;
  }
  uint64_t uvarint() {
    uint64_t v = 0;
    // Seven bits per byte, low group first, while the high bit is set: bytes 0x96 0x01 give 0x16 +
    // (1 << 7) = 150.
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = static_cast<uint8_t>(bigEndian(1));
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80) || !ok) break;
    }
    return v;
  }
  // Tagged fields of a flexible request: a count, then tag, size, bytes.
  void tagged() {
    // The count of tagged fields, then for each one its tag, which is ignored, and its size, whose
    // bytes are skipped.
    for (uint64_t n = uvarint(); n > 0 && ok; --n) {
      (void)uvarint();
      skip(static_cast<int64_t>(uvarint()));
    }
  }
};

struct writer {
  std::string out;

  void bigEndian(uint64_t v, size_t n) {
    // Writes the low n bytes most significant first, so i16(-1) becomes FF FF.
    for (size_t i = n; i > 0; --i) out.push_back(static_cast<char>((v >> (8 * (i - 1))) & 0xff));
  }
  void i16(int16_t v) { bigEndian(static_cast<uint16_t>(v), 2); }
  void i32(int32_t v) { bigEndian(static_cast<uint32_t>(v), 4); }
  void i64(int64_t v) { bigEndian(static_cast<uint64_t>(v), 8); }
  void str(const std::string& s) {
    // Always writes the actual length; the writer has no null form.
    i16(static_cast<int16_t>(s.size()));
    out += s;
  }
  void uvarint(uint64_t v) {
    // The inverse of reader::uvarint: 150 becomes 0x96 0x01.
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
};

struct apiRange {
  int16_t key, min, max;
};
// The API keys answered, with the lowest and highest versions offered for each in ApiVersions.
constexpr apiRange kApis[] = {{kProduce, 0, 3}, {kMetadata, 0, 0}, {kApiVersions, 0, 3}};

}  // namespace

KafkaStandIn::KafkaStandIn() {
  // ListenLoopback fills port_, and the thread starts last so serve() sees the socket and the pipe
  // already set up.
  listenFd_ = ListenLoopback("kafka stand-in", port_);
  OpenWakePipe("kafka stand-in", wake_, listenFd_);
  thread_ = std::thread([this] { serve(); });
}

KafkaStandIn::~KafkaStandIn() { StopServing(thread_, wake_, listenFd_); }

std::string KafkaStandIn::Address() const { return LoopbackAddress(port_); }

std::vector<KafkaStandIn::Produce> KafkaStandIn::Produces() const {
  std::lock_guard<std::mutex> l(mu_);
  return produces_;
}

void KafkaStandIn::serve() {
  struct conn {
    int fd;
    std::string in;  // bytes received, not yet a whole request
  };
  std::vector<conn> conns;
  for (;;) {
    // Rebuilt each round: index 0 is the wake pipe, 1 is the listener, and 2 + i is conns[i].
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the wake pipe ends serving before clients are read.
    if (fds[0].revents) break;
    std::vector<conn> open;
    for (size_t i = 0; i < conns.size(); ++i) {
      conn& c = conns[i];
      bool alive = true;
      if (fds[2 + i].revents) {
        char buf[16384];
        ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
        // recv of 0 means the peer closed, and an error other than EINTR also drops the client; a
        // client with no event stays alive.
        alive = n > 0 || (n < 0 && errno == EINTR);
        if (n > 0) c.in.append(buf, static_cast<size_t>(n));
      }
      // Every whole request (a 4-byte size, then that many bytes) in turn.
      while (alive && c.in.size() >= 4) {
        reader sizeField{c.in};
        // The size is read as unsigned 32 bits: with 00 00 00 0A in front, the loop waits until 14
        // bytes are buffered.
        auto size = static_cast<size_t>(static_cast<uint32_t>(sizeField.i32()));
        if (c.in.size() - 4 < size) break;
        std::string reply = answer(c.in.substr(4, size));
        c.in.erase(0, 4 + size);
        // An empty answer sends nothing, as for acks 0 or an unknown API.
        if (!reply.empty()) {
          writer framed;
          // The reply gets its own 4-byte size in front, as requests have.
          framed.i32(static_cast<int32_t>(reply.size()));
          const std::string out = framed.out + reply;
          alive = SendAll(c.fd, out.data(), out.size());
        }
      }
      if (alive) {
        open.push_back(std::move(c));
      } else {
        ::close(c.fd);
      }
    }
    conns = std::move(open);
    // Accepting only after the client loop keeps fds[2 + i] matched to conns[i]; the new client is
    // polled from the next round.
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back({fd, {}});
    }
  }
  for (const conn& c : conns) ::close(c.fd);
}

std::string KafkaStandIn::answer(const std::string& request) {
  reader r{request};
  int16_t api = r.i16();
  int16_t version = r.i16();
  // The header is API key, version, correlation id and client id, read in that order.
  int32_t correlation = r.i32();
  (void)r.str();  // client id
  writer w;
  // The response header is the correlation id alone, for ApiVersions even
  // in its flexible versions.
  w.i32(correlation);
  switch (api) {
    case kApiVersions: {
      bool flexible = version == 3;
      // Only v3 is flexible, and its request header carries tagged fields that are skipped here.
      if (flexible) r.tagged();
      // A version not spoken is answered in v0's form, which every client
      // can read, with the error and the versions spoken.
      w.i16(version > 3 ? kUnsupportedVersion : 0);
      if (flexible) {
        // A compact array holds its count plus one: three APIs are written as 4.
        w.uvarint(std::size(kApis) + 1);
      } else {
        w.i32(static_cast<int32_t>(std::size(kApis)));
      }
      for (const apiRange& a : kApis) {
        w.i16(a.key);
        w.i16(a.min);
        w.i16(a.max);
        if (flexible) w.uvarint(0);
      }
      // Only v1 to v3 carry throttle time, so the v0-form error reply for a newer version omits
      // it.
      if (version >= 1 && version <= 3) w.i32(0);  // throttle time
      if (flexible) w.uvarint(0);
      return w.out;
    }
    case kMetadata: {
      std::vector<std::string> topics;
      // A count of 0 or -1 reads no topics.
      for (int32_t n = r.i32(); n > 0 && r.ok; --n) topics.push_back(r.str());
      // No topics named asks for all of them: those asked for so far.
      for (const std::string& t : topics) {
        if (std::find(knownTopics_.begin(), knownTopics_.end(), t) == knownTopics_.end())
          knownTopics_.push_back(t);
      }
      // An empty request gets every topic asked for so far, so a topic never named before is not
      // listed.
      if (topics.empty()) topics = knownTopics_;
      w.i32(1);
      w.i32(kNodeId);
      w.str("127.0.0.1");
      w.i32(port_);
      w.i32(static_cast<int32_t>(topics.size()));
      for (const std::string& t : topics) {
        // The topic's error code, 0 for success.
        w.i16(0);
        w.str(t);
        w.i32(1);  // one partition
        // The partition's error code and its index, both 0.
        w.i16(0);
        w.i32(0);
        w.i32(kNodeId);  // its leader
        w.i32(1);        // replicas
        w.i32(kNodeId);
        w.i32(1);  // in-sync replicas
        w.i32(kNodeId);
      }
      return w.out;
    }
    case kProduce: {
      Produce p;
      p.version = version;
      // Only v3 and later carry a transactional id ahead of acks.
      if (version >= 3) (void)r.str();  // transactional id
      p.acks = r.i16();
      p.timeoutMs = r.i32();
      std::vector<std::pair<std::string, std::vector<int32_t>>> parts;
      for (int32_t n = r.i32(); n > 0 && r.ok; --n) {
        parts.emplace_back(r.str(), std::vector<int32_t>());
        p.topics.push_back(parts.back().first);
        for (int32_t m = r.i32(); m > 0 && r.ok; --m) {
          parts.back().second.push_back(r.i32());
          // Each partition's records are skipped by their int32 size, without being read.
          r.skip(r.i32());  // the records
        }
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        produces_.push_back(p);
      }
      // The request is still recorded above, even though no response is sent.
      if (p.acks == 0) return {};  // the client expects no answer
      w.i32(static_cast<int32_t>(parts.size()));
      // The response lists the request's topics and partitions, each with error 0 and base offset
      // 0.
      for (const auto& [topic, partitions] : parts) {
        w.str(topic);
        w.i32(static_cast<int32_t>(partitions.size()));
        for (int32_t partition : partitions) {
          w.i32(partition);
          w.i16(0);
          w.i64(0);                     // base offset
          if (version >= 2) w.i64(-1);  // log append time
        }
      }
      if (version >= 1) w.i32(0);  // throttle time
      return w.out;
    }
    default:
      return {};  // not spoken, and not offered in ApiVersions either
  }
}

}  // namespace kestrune::testing
