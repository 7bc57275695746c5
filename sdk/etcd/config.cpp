/*
 * Prints a store Config through its JSON field list, masking the password.
 */
#include "sdk/etcd/config.h"

#include "json/print.h"

namespace kestrune::etcd {

void goFormat(std::string& out, const Config& c, bool plus) { json::PrintRecord(out, c, plus); }

}  // namespace kestrune::etcd
