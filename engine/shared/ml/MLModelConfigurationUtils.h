#pragma once
#include "platform/ml/Model.h"

namespace corva::MLModelConfigurationUtils {

// A new configuration with the given compute units and low-precision accumulation allowed.
platform::ml::ModelConfiguration defaultConfiguration(platform::ml::ComputeUnits computeUnits);

}  // namespace corva::MLModelConfigurationUtils
