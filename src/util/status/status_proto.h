// The wire form of status values: util.StatusProto to and from Status.
// The extension container is copied both ways: the generated message cannot
// share a sub-message with a status.
#pragma once

#include "util/status/status.h"
#include "util/task/status.pb.h"

namespace status {

// Resets `target` and fills it from `st`; a missing status leaves it empty.
void ToProto(const Status* st, util::StatusProto& target);
// A new message filled by ToProto.
util::StatusProto Proto(const Status* st);
// The status a message describes; a missing message reads as an empty one.
// Never missing: code 0 gives the OK status.
Status FromProto(const util::StatusProto* message);

}  // namespace status
