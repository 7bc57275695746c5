#include "apiclient/config/config.h"

namespace kestrune::config {

void goFormat(std::string& out, const Service& s, bool plus) {
  RecordPrinter p(out, plus);
  p.field("Metadata", s.Metadata);
  p.end();
}

void goFormat(std::string& out, const Config& c, bool plus) {
  RecordPrinter p(out, plus);
  p.field("Gateway", c.Gateway).field("EtcdConfig", c.EtcdConfig).field("Metadata", c.Metadata);
  p.field("Services", c.Services).field("Type", c.Type).field("ProjectId", c.ProjectId);
  p.field("AK", MaskSecret(c.AK)).field("SK", MaskSecret(c.SK));
  p.field("Timeout", c.Timeout).field("Limit", c.Limit).field("Debug", c.Debug);
  p.end();
}

}  // namespace kestrune::config
