#include "sdk/etcd/config.h"

#include "base/duration.h"
#include "base/format.h"

namespace kestrune::etcd {

void goFormat(std::string& out, const Config& c, bool plus) {
  RecordPrinter p(out, plus);
  p.field("Endpoints", c.Endpoints)
      .field("DialTimeout", c.DialTimeout)
      .field("Username", c.Username)
      .field("Password", MaskSecret(c.Password))
      .field("AutoSyncInterval", PrintedDuration{c.AutoSyncInterval});
  p.end();
}

}  // namespace kestrune::etcd
