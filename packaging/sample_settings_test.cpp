// The sample settings file installed with the relay, read by the relay's own
// assembly as it stands: what it writes out must be the built-in default,
// what it shows commented out must be what the relay takes when nothing sets
// it, and it must name every setting there is and no other; where a later
// stage replaces an empty value with its own, the sample's note must name
// that value. A default changed in the code, a setting added to the records
// or a misspelt key in the sample fails here, and so does the sample giving
// up one of its own safer choices.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "apiclient/config/config.h"
#include "sdk/data_relay/config/config.h"
#include "sdk/data_relay/config/schema.h"
#include "testing/temp_dir.h"

namespace kestrune::data_relay::config {
namespace {

using Leaves = std::map<std::string, std::string>;

// Every leaf setting of a record under its lower-case dotted key, with its
// value as text.
struct LeafCollector {
  std::string prefix;
  Leaves* out;
  template <class M>
  void operator()(std::string_view name, M& m) {
    std::string key = settings::detail::joinKey(prefix, name);
    if constexpr (settings::SettingsRecord<M>) {
      LeafCollector inner{key, out};
      settings::detail::visitFields(m, inner);
    } else if constexpr (std::is_same_v<M, Duration>) {
      (*out)[key] = FormatDuration(m);
    } else {
      (*out)[key] = Sprintf("%v", m);
    }
  }
};

Leaves leaves(Config c) {
  Leaves out;
  LeafCollector root{"", &out};
  settings::detail::visitFields(c, root);
  // Start-up sets these from the project and the ids, whatever is given.
  out.erase("log.syslog.servicename");
  out.erase("log.syslog.projectid");
  return out;
}

// Every leaf key of a settings document, lower case and dotted.
void docKeys(const settings::Value& v, const std::string& prefix, std::set<std::string>& out) {
  if (v.IsMap() && !v.Entries().empty()) {
    for (const auto& [k, e] : v.Entries())
      docKeys(e, prefix.empty() ? settings::Lower(k) : prefix + "." + settings::Lower(k), out);
  } else {
    out.insert(prefix);
  }
}

std::set<std::string> docKeys(const std::string& text) {
  settings::Value doc;
  Error e = settings::ParseYAML(text, doc);
  EXPECT_FALSE(e) << e.Text();
  std::set<std::string> out;
  docKeys(doc, "", out);
  return out;
}

// The sample with its commented-out settings written out: "# " is dropped
// where a YAML key follows it.
std::string uncommented(const std::string& text) {
  static const std::regex setting(R"(^(\s*)# (\s*[A-Za-z][A-Za-z0-9]*:.*)$)");
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) out += std::regex_replace(line, setting, "$1$2") + "\n";
  return out;
}

// Steps 1 to 5 of the relay's assembly (options, defaults, the file, first
// decode: all that reads the file) on a settings file with this text, with
// no environment.
class Assembly {
 public:
  explicit Assembly(const std::string& text) {
    testing::WriteFile(dir_.File("config"), text);
    loader_.SetEnvLookup([](const std::string&) -> std::optional<std::string> { return {}; });
    Error e = Init(loader_, cfg_, {"kestrune", "--config", dir_.path()});
    EXPECT_FALSE(e) << e.Text();
  }
  Leaves Settings() const { return leaves(cfg_); }
  // Whether the setting has a value with no file: a default or an option.
  bool BuiltIn(const std::string& key) const { return loader_.Get(key).has_value(); }

 private:
  testing::TempDir dir_{"sample-settings"};
  settings::Loader loader_;
  Config cfg_;
};

const std::set<std::string> kOptions = {"project", "instanceid"};

// Where the sample departs from what the relay takes when nothing sets it,
// and why; each is written out (rotationCount, pprof.host and
// mq.rabbit.exchange have no built-in value) so that it takes effect.
struct Choice {
  std::string key, value, why;
};
const std::vector<Choice> kChoices = {
    {"log.rotationcount", "10", "rotated log files are pruned instead of filling the disk"},
    {"pprof.host", "127.0.0.1",
     "a profiling server (which has no authentication) switched on listens on loopback only"},
    {"mq.rabbit.exchange", "amq.topic",
     "the setting published on RabbitMQ goes to the topic exchange every broker has, where its "
     "MQTT plugin puts the topic \"dataRelay/topics\" too"},
};
const Choice* choice(const std::string& key) {
  for (const auto& c : kChoices)
    if (c.key == key) return &c;
  return nullptr;
}

// Settings kept empty in the record that the platform client's construction
// replaces with its own value: the sample's note must say which.
struct LaterDefault {
  std::string key, note;
};
const std::vector<LaterDefault> kLaterDefaults = {
    {"app.api.etcdconfig", std::string("empty: ") + kestrune::config::DefaultEtcdConfig},
    {"app.api.timeout", "0: " + std::to_string(kestrune::config::DefaultTimeout)},
};

// The comment after each setting of a YAML text, under its lower-case
// dotted key (nesting read from the indentation).
std::map<std::string, std::string> notes(const std::string& text) {
  static const std::regex line(R"(^(\s*)([A-Za-z][A-Za-z0-9]*):[^#]*(#.*)?$)");
  std::vector<std::pair<size_t, std::string>> path;  // indentation, key
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (!std::regex_match(l, m, line)) continue;
    size_t indent = m[1].length();
    while (!path.empty() && path.back().first >= indent) path.pop_back();
    path.emplace_back(indent, settings::Lower(m[2].str()));
    std::string key;
    for (const auto& [i, k] : path) key += (key.empty() ? "" : ".") + k;
    out[key] = m[3].str();
  }
  return out;
}

class SampleSettings : public ::testing::Test {
 protected:
  std::string sample_ = testing::ReadFile(KESTRUNE_SAMPLE_SETTINGS);
  Assembly defaults_{""};
};

TEST_F(SampleSettings, WritesOutExactlyTheBuiltInDefaultsWithTheirValues) {
  ASSERT_FALSE(sample_.empty()) << KESTRUNE_SAMPLE_SETTINGS;
  Leaves got = Assembly(sample_).Settings();
  Leaves want = defaults_.Settings();
  std::set<std::string> written = docKeys(sample_);
  for (const auto& [key, value] : want) {
    // A choice of the file is of use only in effect: written out, not shown
    // commented.
    if (const Choice* own = choice(key))
      EXPECT_EQ(got[key], own->value) << key << " as the file sets it: " << own->why;
    else
      EXPECT_EQ(got[key], value) << key;
  }

  for (const auto& [key, value] : want) {
    bool builtIn = defaults_.BuiltIn(key);
    if (choice(key)) {
      continue;
    } else if (written.count(key)) {
      // Named by the file, a setting is no longer the store's to fill.
      EXPECT_TRUE(builtIn) << key << " has no built-in default: comment it out";
    } else if (builtIn && !kOptions.count(key)) {
      ADD_FAILURE() << key << " has a built-in default (" << value << "): write it out";
    }
  }
}

TEST_F(SampleSettings, ShowsEverySettingAndNoOtherWithTheValueTheRelayTakes) {
  std::string full = uncommented(sample_);
  ASSERT_NE(full, sample_);
  Leaves got = Assembly(full).Settings();
  Leaves want = defaults_.Settings();
  for (const auto& [key, value] : want) {
    if (const Choice* own = choice(key))
      EXPECT_EQ(got[key], own->value) << key << ": " << own->why;
    else
      EXPECT_EQ(got[key], value) << key;
  }

  std::set<std::string> shown = docKeys(full);
  for (const auto& [key, value] : want) EXPECT_TRUE(shown.count(key)) << key << " is missing";
  for (const auto& key : shown) EXPECT_TRUE(want.count(key)) << key << " is no setting";
}

TEST_F(SampleSettings, NamesTheValueALaterStageTakesForAnEmptySetting) {
  auto shown = notes(uncommented(sample_));
  Leaves want = defaults_.Settings();
  for (const auto& [key, note] : kLaterDefaults) {
    ASSERT_TRUE(shown.count(key)) << key << " is missing";
    EXPECT_NE(shown[key].find(note), std::string::npos) << key << ": \"" << shown[key] << "\"";
    // The record itself keeps the empty value, which the sample shows.
    EXPECT_TRUE(want[key] == "" || want[key] == "0") << key << ": " << want[key];
  }
}

}  // namespace
}  // namespace kestrune::data_relay::config
