// Compiles the generated sync messages under the renamed namespace; see
// sync_cpp.h.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection_ops.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>

#include "sync_cpp.h"

#pragma push_macro("sync")
#undef sync
#define sync kestrune_sync_pb
#include "sync/sync.pb.cc"
#pragma pop_macro("sync")
