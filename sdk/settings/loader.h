// The settings loader: one process-wide instance (Global()) that layers
// command-line options, environment variables, a settings file, merged
// documents and built-in defaults, and decodes the result into typed
// records (see decode.h for how records take part).
//
//   Loader& l = Global();
//   l.AddOption("project", "default", "项目id");
//   if (Error e = l.ParseOptions(args)) ...        // usage in the text
//   l.SetDefault("mq.type", Value::Text("mqtt"));
//   l.AddConfigPath(l.OptionValue("config"));
//   if (Error e = l.ReadInConfig()) ...
//   if (Error e = l.Decode(cfg)) ...
//
// Keys are dotted paths ("mq.kafka.brokers") compared without regard to
// case. For every setting that a default, an option or the file layer
// names, a decode takes the first of: the option given on the command line;
// the environment variable named by the key in upper case with its dots
// kept ("MQ.KAFKA.BROKERS"), when set and not empty; the file layer; the
// default; the option's own default. Settings that no layer names are not
// written, so a decode leaves them as the record had them. A list or map
// setting is taken whole from the first layer that has it; map settings are
// not read from the environment.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/settings/decode.h"
#include "sdk/settings/value.h"

namespace kestrune::settings {

// Reads one environment variable; std::nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment (getenv).
EnvLookup ProcessEnv();

// The largest settings file read.
inline constexpr int64_t kMaxSettingsFile = int64_t{16} << 20;

class Loader {
 public:
  // `name` appears in front of some of the loader's errors.
  explicit Loader(std::string name = "settings");

  const std::string& Name() const { return name_; }

  // --- command-line options -------------------------------------------
  // A long text option "--name", bound to the setting of the same name.
  void AddOption(const std::string& name, const std::string& defaultValue,
                 const std::string& description);
  // Parses the process arguments (args[0] is the program). A faulty option
  // or "--help" gives an error whose text is the parser's message and the
  // usage; the caller ends the process with status 2.
  [[nodiscard]] Error ParseOptions(const std::vector<std::string>& args);
  // The option's value: the one given, else its default.
  std::string OptionValue(const std::string& name) const;
  // The usage text listing every option with its description and default.
  std::string Usage() const;

  // --- defaults and environment ----------------------------------------
  void SetDefault(const std::string& key, Value v);
  void SetEnvLookup(EnvLookup env);

  // --- settings file ----------------------------------------------------
  // Base name of the settings file ("config"); the file is always read as
  // YAML, whatever its extension.
  void SetConfigName(const std::string& name);
  // Adds a directory to search: a leading "$HOME" is the home directory,
  // "$VAR" and "${VAR}" are expanded, a relative path is taken from the
  // working directory; the empty text adds nothing.
  void AddConfigPath(const std::string& dir);
  // Finds the settings file (extensions json, toml, yaml, yml, properties,
  // props, prop, hcl, tfvars, dotenv, env, ini in this order, then none) and
  // replaces the file layer by its content. The file must be a regular file
  // (a link to one is followed) of at most kMaxSettingsFile bytes; see
  // ParseYAML for the limits of its content.
  [[nodiscard]] Error ReadInConfig();
  // Path of the file read last; empty before.
  std::string ConfigFileUsed() const;

  // Merges a document into the file layer: maps entry by entry, any other
  // value replacing the file's; keys are lower-cased.
  void MergeIntoFileLayer(const Value& doc);

  // --- reading ------------------------------------------------------------
  // The value of one setting, first layer that has it (option given, non-empty
  // environment variable, file layer, default, option default).
  std::optional<Value> Get(const std::string& key) const;
  // A group as a map with lower-case keys (empty when absent or not a map),
  // e.g. GetMap("App.API").
  Value GetMap(const std::string& key) const;

  // Decodes every setting the layers name into `out` (see above). On error
  // nothing of `out` changes.
  template <class T>
  [[nodiscard]] Error Decode(T& out) const {
    std::lock_guard<std::recursive_mutex> g(mu_);
    View view(*this);
    return DecodeFrom(view, out);
  }

  // Forgets everything (options, defaults, file layer); for tests.
  void Reset();

 private:
  struct Option {
    std::string name;
    std::string defaultValue;
    std::string description;
    std::optional<std::string> given;
  };
  class View : public DecodeView {
   public:
    explicit View(const Loader& l) : l_(l) {}
    std::optional<Value> Leaf(const std::string& key, bool envAllowed) const override;
    const Value* Group(const std::string& key) const override;

   private:
    const Loader& l_;
  };

  const Option* option(const std::string& key) const;
  std::optional<Value> lookup(const std::string& key, bool envAllowed, bool mustBeCovered) const;
  std::string expandPath(const std::string& dir) const;

  std::string name_;
  mutable std::recursive_mutex mu_;
  std::vector<Option> options_;
  std::string program_ = "kestrune";
  Value defaults_ = Value::MakeMap();
  Value file_ = Value::MakeMap();
  EnvLookup env_;
  std::string configName_ = "config";
  std::vector<std::string> configPaths_;
  std::string configFile_;
};

// The process-wide loader.
Loader& Global();

}  // namespace kestrune::settings
