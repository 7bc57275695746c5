/*
 * Implements the layered settings loader. Options registered with AddOption are handed to a CLI11
 * parser that ParseOptions and Usage rebuild from options_ on each call. SetDefault stores values
 * in a nested map by dotted key, and ReadInConfig searches configPaths_ for configName_ and
 * replaces the file layer with the parsed YAML. Get and the View used by Decode both resolve a
 * lower-cased key through lookup, taking the first of: given option, non-empty upper-cased
 * environment variable, file layer, default, option default. Public methods take mu_, and the
 * private helpers lookup, option and expandPath rely on the caller already holding it.
 */
#include "sdk/settings/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace kestrune::settings {

namespace {

// The extensions the file search tries, in this order, before the bare name.
const char* const kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                   "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Splits at every dot and lower-cases each part, so "Mq.Kafka" gives ["mq","kafka"] and "a..b"
// gives ["a","","b"]. The result is never empty (the empty key gives [""]), which SetDefault
// relies on when it takes parts.back().
std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    // On the last part dot is npos, so the length wraps around and substr takes the rest of the
    // key.
    parts.push_back(Lower(key.substr(start, dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// ASCII letters, digits and '_' only; these are the characters a bare "$VAR" name may hold.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "$VAR" and "${VAR}" replaced by their values (unset: empty text).
std::string expandEnv(const std::string& s, const EnvLookup& env) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A '$' that is the last character is copied as it stands.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string name;
    size_t next;
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      // An unclosed "${" is copied verbatim with the rest of the text, and expansion stops.
      if (close == std::string::npos) {
        out += s.substr(i);
        break;
      }
      name = s.substr(i + 2, close - i - 2);
      next = close + 1;
    } else {
      size_t j = i + 1;
      while (j < s.size() && isNameChar(s[j])) j++;
      // A '$' not followed by a name character, as in "$/" or "$-", stays literal.
      if (j == i + 1) {
        out += s[i];
        continue;
      }
      name = s.substr(i + 1, j - i - 1);
      next = j;
    }
    // An unset variable, or no lookup function at all, appends nothing. With HOME=/h, "${HOME}/x"
    // becomes "/h/x".
    if (auto v = env ? env(name) : std::nullopt) out += *v;
    // Set one before next because the loop's i++ follows.
    i = next - 1;
  }
  return out;
}

// Reads the settings file: a regular file of at most kMaxSettingsFile
// bytes. Opened without blocking, so that a FIFO in its place is refused
// instead of waiting for a writer; a device (a link to /dev/zero) is refused
// instead of being read without end.
Error readSettingsFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return PlainError("open " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every return below, including the error paths.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return PlainError("stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return PlainError("open " + path + ": not a regular file");
  // Built once for both size checks; kMaxSettingsFile >> 20 gives 16.
  const std::string tooLarge = Sprintf("read %s: larger than the %d MiB a settings file may hold",
                                       path, kMaxSettingsFile >> 20);
  if (st.st_size > kMaxSettingsFile) return PlainError(tooLarge);
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PlainError("read " + path + ": " + std::strerror(errno));
    // Zero bytes read is end of file.
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (out.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxSettingsFile))
      return PlainError(tooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// The returned function calls getenv on each lookup, so it sees the environment as it is then. An
// unset variable gives nullopt, unlike one set to empty text.
EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// The environment lookup starts as the process environment until SetEnvLookup replaces it.
Loader::Loader(std::string name) : name_(std::move(name)), env_(ProcessEnv()) {}

// name_ and program_ keep their values; everything else returns to the state after construction.
void Loader::Reset() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  options_.clear();
  defaults_ = Value::MakeMap();
  file_ = Value::MakeMap();
  env_ = ProcessEnv();
  configName_ = "config";
  configPaths_.clear();
  configFile_.clear();
}

void Loader::AddOption(const std::string& name, const std::string& defaultValue,
                       const std::string& description) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Appended without a check for an existing name. The position matters, because ParseOptions maps
  // parser option i back to options_[i].
  options_.push_back(Option{name, defaultValue, description, std::nullopt});
}

namespace {

// values holds the storage CLI11 writes each option into. opts and values are indexed like the
// options passed to buildParser.
struct OptionParser {
  CLI::App app;
  std::vector<std::string> values;
  std::vector<CLI::Option*> opts;
  std::vector<std::string> positional;
};

}  // namespace

static void buildParser(
    OptionParser& p, const std::string& program,
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& options) {
  p.app.name(program);
  p.app.set_help_flag("-h,--help", "打印帮助");
  // Sized before any add_option call so the addresses bound to the parser stay valid; growing the
  // vector inside the loop would move them.
  p.values.resize(options.size());
  for (size_t i = 0; i < options.size(); i++) {
    const auto& [name, rest] = options[i];
    // Starts at the default, so an option not given leaves its default here.
    p.values[i] = rest.first;
    // With TakeLast, "--a=1 --a=2" keeps "2" instead of failing.
    p.opts.push_back(p.app.add_option("--" + name, p.values[i], rest.second)
                         ->default_str(rest.first)
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
  }
  // Arguments that are not options are accepted and ignored.
  p.app.add_option("args", p.positional)->group("");
}

// Rebuilds a parser from the current options. The program name is the one ParseOptions last saw,
// else "kestrune".
std::string Loader::Usage() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> parserOptions;
  for (const auto& o : options_) parserOptions.push_back({o.name, {o.defaultValue, o.description}});
  OptionParser p;
  buildParser(p, program_, parserOptions);
  return p.app.help();
}

Error Loader::ParseOptions(const std::vector<std::string>& args) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!args.empty()) {
    std::string prog = args[0];
    size_t slash = prog.rfind('/');
    // Only the base name is kept: "/usr/bin/tool" gives "tool".
    program_ = slash == std::string::npos ? prog : prog.substr(slash + 1);
  }
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> parserOptions;
  for (const auto& o : options_) parserOptions.push_back({o.name, {o.defaultValue, o.description}});
  OptionParser p;
  buildParser(p, program_, parserOptions);
  std::vector<const char*> argv;
  argv.push_back(program_.c_str());
  // "--name=" gives the option the empty text (the parser would otherwise
  // take the next argument as its value).
  std::vector<std::string> split;
  split.reserve(args.size() * 2);
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    // Only a single '=' at the very end qualifies: "--name=" becomes "--name" and "". "--a=b=" is
    // passed unchanged, and "--=" is too short.
    if (a.size() > 3 && a.rfind("--", 0) == 0 && a.back() == '=' && a.find('=') == a.size() - 1) {
      split.push_back(a.substr(0, a.size() - 1));
      split.push_back("");
    } else {
      split.push_back(a);
    }
  }
  // The pointers stay valid because split is not modified after this point.
  for (const auto& a : split) argv.push_back(a.c_str());
  try {
    p.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // Help comes back as an error whose text is the usage, so the caller treats it like a parse
    // failure.
    return PlainError(p.app.help());
  } catch (const CLI::CallForAllHelp&) {
    return PlainError(p.app.help());
  } catch (const CLI::ParseError& e) {
    return PlainError(std::string(e.what()) + "\n" + p.app.help());
  }
  // Clears what an earlier parse set. count() tells a given option from its default even when both
  // hold the same text.
  for (size_t i = 0; i < options_.size(); i++) {
    options_[i].given.reset();
    if (p.opts[i]->count() > 0) options_[i].given = p.values[i];
  }
  return {};
}

// Compares names exactly, unlike option(), which lower-cases them; an unknown name gives empty
// text.
std::string Loader::OptionValue(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  for (const auto& o : options_) {
    if (o.name == name) return o.given ? *o.given : o.defaultValue;
  }
  return {};
}

// "mq.type" is stored at defaults_["mq"]["type"]. A non-map value met along the path is replaced
// by an empty map, so an earlier default "mq" as text is lost.
void Loader::SetDefault(const std::string& key, Value v) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<std::string> parts = splitKey(key);
  Value* cur = &defaults_;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    Value& next = cur->Entries()[parts[i]];
    if (!next.IsMap()) next = Value::MakeMap();
    cur = &next;
  }
  cur->Entries()[parts.back()] = LowerKeys(v);
}

void Loader::SetEnvLookup(EnvLookup env) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  env_ = std::move(env);
}

void Loader::SetConfigName(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  configName_ = name;
}

// Runs under the caller's lock. With HOME=/h, "$HOME/cfg/./x/" becomes "/h/cfg/x".
std::string Loader::expandPath(const std::string& dir) const {
  std::string path = dir;
  // Only the exact "$HOME" or a "$HOME/" prefix takes this path; "$HOMEDIR" is left to expandEnv.
  // substr(5) keeps the following "/", so an unset HOME turns "$HOME/x" into "/x".
  if (path == "$HOME" || path.rfind("$HOME/", 0) == 0) {
    std::optional<std::string> home = env_ ? env_("HOME") : std::nullopt;
    path = home.value_or("") + path.substr(5);
  }
  path = expandEnv(path, env_);
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = std::filesystem::current_path(ec) / p;
  }
  // lexically_normal folds "." and ".." without touching the disk. Trailing slashes are then
  // dropped, except for the root "/".
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Duplicates are detected after expansion, so "$HOME/x" and "/h/x" count as one directory.
// Insertion order is search order.
void Loader::AddConfigPath(const std::string& dir) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (dir.empty()) return;
  std::string abs = expandPath(dir);
  for (const auto& p : configPaths_) {
    if (p == abs) return;
  }
  configPaths_.push_back(abs);
}

Error Loader::ReadInConfig() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::string found;
  // status follows links, and any existing entry that is not a directory passes. A FIFO or device
  // is therefore found here and refused by readSettingsFile.
  auto isFile = [](const std::string& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
  };
  // Within a directory every extension is tried before the bare name, and the first directory with
  // a match wins over later ones.
  for (const auto& dir : configPaths_) {
    for (const char* ext : kExtensions) {
      std::string p = dir + "/" + configName_ + "." + ext;
      if (isFile(p)) {
        found = p;
        break;
      }
    }
    if (found.empty() && isFile(dir + "/" + configName_)) found = dir + "/" + configName_;
    if (!found.empty()) break;
  }
  // Lists the directories in brackets, separated by spaces, as in "[/etc/app /h/cfg]".
  if (found.empty()) {
    std::string locations = "[";
    for (size_t i = 0; i < configPaths_.size(); i++) {
      if (i) locations += ' ';
      locations += configPaths_[i];
    }
    locations += "]";
    return PlainError(Sprintf("Config File %q Not Found in %q", configName_, locations));
  }
  std::string text;
  // On any failure the file layer and configFile_ keep their previous values.
  if (Error e = readSettingsFile(found, text)) return e;
  Value doc;
  // Parsed as YAML whatever the extension.
  if (Error e = ParseYAML(text, doc)) return PlainError("While parsing config: " + e.Text());
  // An empty document counts as an empty map of settings.
  if (doc.IsNull()) doc = Value::MakeMap();
  if (!doc.IsMap())
    return PlainError("While parsing config: yaml: the document is not a map of settings");
  // Replaces the whole layer, so documents added earlier with MergeIntoFileLayer are discarded.
  file_ = LowerKeys(doc);
  configFile_ = found;
  return {};
}

std::string Loader::ConfigFileUsed() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return configFile_;
}

// A document that is not a map is ignored without an error.
void Loader::MergeIntoFileLayer(const Value& doc) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!doc.IsMap()) return;
  MergeInto(file_, LowerKeys(doc));
}

// Expects an already lower-cased key and compares it with the lower-cased option name.
const Loader::Option* Loader::option(const std::string& key) const {
  for (const auto& o : options_) {
    if (Lower(o.name) == key) return &o;
  }
  return nullptr;
}

// For key "mq.type" it consults, in order: the given option, environment "MQ.TYPE" when non-empty,
// the file layer, defaults_, and the option's default. A file or default value that is null counts
// as absent, so a lower layer shows through.
std::optional<Value> Loader::lookup(const std::string& key, bool envAllowed,
                                    bool mustBeCovered) const {
  const Option* o = option(key);
  const Value* f = file_.Find(key);
  if (f && f->IsNull()) f = nullptr;
  const Value* d = defaults_.Find(key);
  if (d && d->IsNull()) d = nullptr;
  // With mustBeCovered, an environment variable alone does not create a setting; some option, file
  // entry or default must name the key.
  if (mustBeCovered && !o && !f && !d) return std::nullopt;
  if (o && o->given) return Value::Text(*o->given);
  if (envAllowed && env_) {
    std::optional<std::string> e = env_(Upper(key));
    if (e && !e->empty()) return Value::Text(*e);
  }
  // For a group key this returns the whole subtree of the layer that has it.
  if (f) return *f;
  if (d) return *d;
  if (o) return Value::Text(o->defaultValue);
  return std::nullopt;
}

std::optional<Value> Loader::Get(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // mustBeCovered is false here, so a set, non-empty environment variable answers even a key that
  // no layer names.
  return lookup(Lower(key), true, false);
}

Value Loader::GetMap(const std::string& key) const {
  std::optional<Value> v = Get(key);
  if (!v || !v->IsMap()) return Value::MakeMap();
  return LowerKeys(*v);
}

// Runs under the lock that Decode holds. The key is passed on as given and is not lower-cased
// here.
std::optional<Value> Loader::View::Leaf(const std::string& key, bool envAllowed) const {
  return l_.lookup(key, envAllowed, true);
}

// Only the file layer is consulted; defaults and options are not.
const Value* Loader::View::Group(const std::string& key) const {
  const Value* f = l_.file_.Find(key);
  return f;
}

Loader& Global() {
  // Built on first use and never destroyed, so it stays usable while other static objects are
  // destroyed.
  static Loader* l = new Loader();
  return *l;
}

}  // namespace kestrune::settings
