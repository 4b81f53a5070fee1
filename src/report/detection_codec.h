// A Detection as a field of another stored record (record_fields.h), in the form detection.h
// gives it.
#pragma once

#include "base/record_fields.h"
#include "report/detection.h"

namespace brackwen {

using DetectionCodec = FunctionCodec<deserialize_detection, detection_to_value>;

}  // namespace brackwen
