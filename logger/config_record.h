// The field lists of the logger's settings records (logger/logger.h): the
// keys under which the settings loader finds them (the field names, matched
// without regard to case: "log.outputFile"), their JSON form and their "%+v"
// print. Apart from logger.h so that the logger's interface stays as it is.
#pragma once

#include "json/json.h"
#include "logger/logger.h"

namespace kestrune::logger {

KESTRUNE_JSON(Syslog, (ServiceName), (ProjectId))
KESTRUNE_JSON(Config, (Level), (Format), (Output), (OutputFile), (MaxAge), (RotationTime),
              (RotationSize), (RotationCount), (Syslog))

}  // namespace kestrune::logger
