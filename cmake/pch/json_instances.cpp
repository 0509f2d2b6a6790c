// The one compiled copy of the nlohmann::json instances declared in json_instances.h.
#include "json_instances.h"

KMS_JSON_INSTANCES(template)
