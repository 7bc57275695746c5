/*
 * Gives the settings records their "%+v" and "%v" printing by passing each, with its flag, to the
 * JSON record printer.
 */
#include "apiclient/config/config.h"

#include "json/print.h"

namespace kestrune::config {

void goFormat(std::string& out, const Service& s, bool plus) { json::PrintRecord(out, s, plus); }
void goFormat(std::string& out, const Config& c, bool plus) { json::PrintRecord(out, c, plus); }

}  // namespace kestrune::config
