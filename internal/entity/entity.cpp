// The records are header-only; this unit keeps the library a real archive.
#include "internal/entity/entity.h"
