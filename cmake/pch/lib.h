// Precompiled for every C++ target that links kms_base: the third-party
// headers nearly every file includes and that cost the most to parse.
#pragma once

#include <fmt/format.h>

#include "json_instances.h"
