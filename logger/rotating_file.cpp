/*
 * Appends byte strings to a log file under mu_, renaming it to a timestamped backup and opening a
 * fresh one when a write would push it past the size limit. The file is opened lazily by the first
 * write or by Open; an existing file is appended to unless it is already too full. Each open or
 * rotation calls requestMill, which wakes one background thread. That thread lists the directory,
 * parses the time out of each backup name, deletes backups by count and by age, and gzips the
 * rest. The thread and the writers share millPending_, millRunning_ and stopping_ under millMu_,
 * and the destructor joins the thread before closing the file.
 */
#include "logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace kestrune::logger {
namespace {

// Used when opts_.maxBytes is zero or negative: 100 * 1024 * 1024 = 104857600 bytes.
constexpr int64_t kDefaultMaxBytes = int64_t{100} * 1024 * 1024;
constexpr std::string_view kGz = ".gz";

// Creates parents first by recursion: "a/b/c" creates "a", then "a/b", then "a/b/c". An existing
// non-directory fails with ENOTDIR, and EEXIST from mkdir counts as success.
bool mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  size_t slash = dir.find_last_of('/');
  // The slash > 0 test stops recursion at a leading "/", so "/var" never recurses into an empty
  // path.
  if (slash != std::string::npos && slash > 0 && !mkdirAll(dir.substr(0, slash), mode))
    return false;
  return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

// Repeats short writes and retries on EINTR. *written holds the bytes that reached fd even when it
// returns false.
bool writeAll(int fd, std::string_view p, size_t* written) {
  *written = 0;
  while (*written < p.size()) {
    ssize_t n = ::write(fd, p.data() + *written, p.size() - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    *written += static_cast<size_t>(n);
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Parses "2006-01-02T15-04-05.000" (UTC) strictly.
bool parseBackupTime(std::string_view s, internal::TimePoint* out) {
  static constexpr std::string_view layout = "dddd-dd-ddTdd-dd-dd.ddd";
  // Each 'd' in layout must be a digit and every other character must match exactly, so only
  // 23-character names get past here.
  if (s.size() != layout.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (layout[i] == 'd' ? !digit : s[i] != layout[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59) {
    return false;
  }
  std::time_t secs = timegm(&tm);
  *out = internal::TimePoint(std::chrono::seconds(secs)) + std::chrono::milliseconds(num(20, 3));
  return true;
}

// gzips src into dst (src's permissions), then removes src; on failure the
// partial dst is removed and src kept for the next pass.
bool compressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  // Keeps the permission bits, including setuid, setgid and sticky, and drops the file-type bits.
  mode_t mode = st.st_mode & 07777;
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  (void)::fchmod(out, mode);
  if (::fchown(out, st.st_uid, st.st_gid) != 0) {
    // Keeping the owner is best effort (only root may give files away).
  }
  // On success, gzclose later closes out as well, so out is closed by hand only when gzdopen
  // fails.
  gzFile gz = gzdopen(out, "wb");
  bool ok = gz != nullptr;
  if (!ok) ::close(out);
  char buf[64 * 1024];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // A read of 0 is end of file. Both end of file and error leave the loop, with ok recording
    // which one it was.
    if (n <= 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
  }
  if (gz != nullptr && gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

}  // namespace

// For "/var/log/app.log" this gives dir_ "/var/log", ext_ ".log" and prefix_ "app-". For "app" it
// gives dir_ ".", ext_ "" and prefix_ "app-". For "/app.log" dir_ is "/".
RotatingFile::RotatingFile(Options opts) : opts_(std::move(opts)) {
  const std::string& name = opts_.filename;
  size_t slash = name.find_last_of('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  dir_ = slash == std::string::npos ? std::string(".")
                                    : (slash == 0 ? std::string("/") : name.substr(0, slash));
  size_t dot = base.find_last_of('.');
  ext_ = dot == std::string::npos ? std::string() : base.substr(dot);
  prefix_ = base.substr(0, base.size() - ext_.size()) + "-";
}

RotatingFile::~RotatingFile() {
  {
    // stopping_ is set under millMu_ so the mill thread's wait predicate sees it. A pass already
    // running finishes before join returns.
    std::lock_guard<std::mutex> l(millMu_);
    stopping_ = true;
    millCv_.notify_all();
  }
  if (millThread_.joinable()) millThread_.join();
  closeFile();
}

internal::TimePoint RotatingFile::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

Error RotatingFile::Open() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ >= 0) return {};
  // errno is cleared so that a failure which sets no errno is reported as EIO.
  errno = 0;
  if (openExistingOrNew(0)) return {};
  int err = errno != 0 ? errno : EIO;
  return PlainError("open " + opts_.filename + ": " + std::strerror(err));
}

void RotatingFile::Write(std::string_view p) { (void)write(p); }

bool RotatingFile::write(std::string_view p) {
  std::lock_guard<std::mutex> l(mu_);
  const int64_t max = opts_.maxBytes > 0 ? opts_.maxBytes : kDefaultMaxBytes;
  const int64_t len = static_cast<int64_t>(p.size());
  // A record larger than the whole limit is refused, because even a fresh file could not hold it.
  if (len > max) return false;
  if (fd_ < 0 && !openExistingOrNew(p.size())) return false;
  // Rotation comes before the write, so the record lands whole in the new file. Reaching exactly
  // max does not rotate.
  if (size_ + len > max && !rotate()) return false;
  size_t written = 0;
  bool ok = writeAll(fd_, p, &written);
  // Bytes from a partial write still count, so later rotation decisions match the real file size.
  size_ += static_cast<int64_t>(written);
  return ok;
}

bool RotatingFile::openExistingOrNew(size_t writeLen) {
  // Files left by an earlier run are pruned and compressed as after a rotation.
  requestMill();
  struct stat st;
  if (::stat(opts_.filename.c_str(), &st) != 0) {
    return errno == ENOENT && openNew();
  }
  const int64_t max = opts_.maxBytes > 0 ? opts_.maxBytes : kDefaultMaxBytes;
  // With >=, a file already at max is rotated even when Open passes writeLen 0. With max 100, an
  // existing 60-byte file plus a 40-byte write rotates, while write's own test lets a record end
  // exactly at 100.
  if (static_cast<int64_t>(st.st_size) + static_cast<int64_t>(writeLen) >= max) return rotate();
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // unreadable old file: start a fresh one
  fd_ = fd;
  size_ = st.st_size;
  return true;
}

std::string RotatingFile::backupName(internal::TimePoint t) const {
  // A filename without a slash gives a relative backup name with no "./". A root dir_ avoids a
  // doubled "/".
  std::string dir = opts_.filename.find('/') == std::string::npos ? std::string()
                    : dir_ == "/"                                 ? dir_
                                                                  : dir_ + "/";
  return dir + prefix_ + internal::backupTimestamp(t) + ext_;
}

bool RotatingFile::openNew() {
  if (!mkdirAll(dir_, 0755)) return false;
  mode_t mode = 0600;
  struct stat st;
  bool replacing = ::stat(opts_.filename.c_str(), &st) == 0;
  if (replacing) {
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond would share a name; move the
    // later one on by a millisecond instead of overwriting the earlier file.
    internal::TimePoint t = now();
    std::string dst = backupName(t);
    struct stat other;
    // Tries up to 1000 steps of 1 ms. It checks the ".gz" name too, since the mill may already
    // have compressed the earlier backup.
    for (int i = 0; i < 1000 && (::stat(dst.c_str(), &other) == 0 ||
                                 ::stat((dst + ".gz").c_str(), &other) == 0);
         ++i) {
      t += std::chrono::milliseconds(1);
      dst = backupName(t);
    }
    // On failure fd_ stays -1 (rotate closed it), so the next write tries to open again.
    if (::rename(opts_.filename.c_str(), dst.c_str()) != 0) return false;
  }
  int fd =
      ::open(opts_.filename.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return false;
  (void)::fchmod(fd, mode);  // not narrowed by the umask
  if (replacing && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Keeping the owner is best effort.
  }
  fd_ = fd;
  size_ = 0;
  return true;
}

bool RotatingFile::rotate() {
  closeFile();
  if (!openNew()) return false;
  requestMill();
  return true;
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingFile::requestMill() {
  // With no rule and no compression there is nothing to do, and no thread is started.
  if (opts_.maxBackups == 0 && opts_.maxAgeDays <= 0 && !opts_.compress) return;
  std::lock_guard<std::mutex> l(millMu_);
  millPending_ = true;
  // The thread is created on the first request and reused for every later one.
  if (!millThread_.joinable()) millThread_ = std::thread([this] { millLoop(); });
  millCv_.notify_all();
}

void RotatingFile::millLoop() {
  std::unique_lock<std::mutex> l(millMu_);
  for (;;) {
    millCv_.wait(l, [&] { return millPending_ || stopping_; });
    // Stopping ends the loop only once no request is pending, so a pass requested before
    // destruction still runs.
    if (!millPending_) return;
    millPending_ = false;
    millRunning_ = true;
    // millMu_ is released during the pass so requestMill never waits on directory work. A request
    // made mid-pass sets millPending_ again and causes one more pass.
    l.unlock();
    millOnce();
    l.lock();
    millRunning_ = false;
    // Wakes waitIdle, whose predicate needs both flags clear.
    millCv_.notify_all();
  }
}

void RotatingFile::waitIdle() {
  std::unique_lock<std::mutex> l(millMu_);
  millCv_.wait(l, [&] { return !millPending_ && !millRunning_; });
}

void RotatingFile::millOnce() {
  struct Old {
    std::string name;
    internal::TimePoint time;
  };
  std::vector<Old> files;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The name must have at least one character after prefix_, and the live file itself does not
    // carry the "-" prefix.
    if (name.size() <= prefix_.size() || name.substr(0, prefix_.size()) != prefix_) continue;
    std::string path = dir_ + "/" + std::string(name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::string_view rest = name.substr(prefix_.size());
    internal::TimePoint t;
    // Only "<prefix><timestamp><ext>" and its ".gz" form are collected. Other names sharing the
    // prefix fail the time parse and are ignored.
    for (std::string suffix : {ext_, ext_ + std::string(kGz)}) {
      if (endsWith(rest, suffix) &&
          parseBackupTime(rest.substr(0, rest.size() - suffix.size()), &t)) {
        files.push_back({std::string(name), t});
        break;
      }
    }
  }
  ::closedir(d);
  // Newest first, with ties ordered by name descending, which puts "x.log.gz" ahead of "x.log".
  std::sort(files.begin(), files.end(), [](const Old& a, const Old& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });

  std::vector<std::string> remove;
  std::vector<Old> keep;
  if (opts_.maxBackups > 0 && opts_.maxBackups < files.size()) {
    // A rotated file and its compressed form count once.
    std::vector<std::string> preserved;
    for (const Old& f : files) {
      std::string plain =
          endsWith(f.name, kGz) ? f.name.substr(0, f.name.size() - kGz.size()) : f.name;
      if (std::find(preserved.begin(), preserved.end(), plain) == preserved.end())
        preserved.push_back(plain);
      // With maxBackups 2 and backups T3, T2.gz, T2, T1, preserved grows to T3, T2, T2, T1. T1 is
      // removed and both forms of T2 are kept.
      if (preserved.size() > opts_.maxBackups) {
        remove.push_back(f.name);
      } else {
        keep.push_back(f);
      }
    }
    files.swap(keep);
    keep.clear();
  }
  // Runs only on what the count rule kept.
  if (opts_.maxAgeDays > 0) {
    internal::TimePoint cutoff = now() - std::chrono::hours(24) * opts_.maxAgeDays;
    for (const Old& f : files) {
      if (f.time < cutoff) {
        remove.push_back(f.name);
      } else {
        keep.push_back(f);
      }
    }
    files.swap(keep);
  }
  // unlink failures are ignored; a file that remains is seen again on the next pass.
  for (const std::string& name : remove) ::unlink((dir_ + "/" + name).c_str());
  if (!opts_.compress) return;
  for (const Old& f : files) {
    // Files already gzipped are skipped. A failed compression leaves the plain file for a later
    // pass.
    if (endsWith(f.name, kGz)) continue;
    std::string path = dir_ + "/" + f.name;
    (void)compressFile(path, path + std::string(kGz));
  }
}

}  // namespace kestrune::logger
