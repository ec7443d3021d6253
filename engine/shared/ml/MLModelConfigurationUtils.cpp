/*
 * Starts from a default-constructed ModelConfiguration and changes two fields, leaving the others
 * at their defaults.
 */
#include "engine/shared/ml/MLModelConfigurationUtils.h"

namespace corva::MLModelConfigurationUtils {

platform::ml::ModelConfiguration defaultConfiguration(platform::ml::ComputeUnits computeUnits) {
  platform::ml::ModelConfiguration c;
  c.computeUnits = computeUnits;
  c.allowLowPrecisionAccumulationOnGPU = true;
  return c;
}

}  // namespace corva::MLModelConfigurationUtils
