// The PLE_QWEN_V1 record. Built at compile time; every call hands out a copy of it.
#include "rowids/ple_spec.h"

namespace tarnwell {

PleSpec PleSpec::qwen_v1() { return QWEN_V1; }

}  // namespace tarnwell
