// The relay settings' records as the settings loader sees them, for code
// that walks the whole settings tree (settings::detail::visitFields). Each
// record's field list (KESTRUNE_JSON) stands beside the record itself; the
// logger's, which logger/logger.h leaves out, in logger/config_record.h.
#pragma once

#include "logger/config_record.h"
#include "sdk/data_relay/config/config.h"
#include "sdk/settings/decode.h"
