/*
 * Turns doubles and strings into JSON text, appended to a buffer the caller owns.
 */
#include "av/records/Json.h"

#include <charconv>
#include <cmath>

#include "platform/text/Escape.h"

namespace vantrel {

void appendDouble(std::string& out, double v) {
  // Both checks come before the first append, so a rejected value leaves `out` as it was.
  if (std::isnan(v)) throw JsonEncodingError("Unable to encode Double.nan directly in JSON.");
  if (std::isinf(v)) {
    throw JsonEncodingError(v > 0 ? "Unable to encode Double.inf directly in JSON."
                                  : "Unable to encode -Double.inf directly in JSON.");
  }
  char buf[64];
  double mag = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of the exponent branch, which its size alone would select. 0.00005 becomes
  // "5e-05", while 0.0001 is written as it stands.
  if (mag != 0 && (mag < 1e-4 || mag >= 9007199254740992.0)) {
    // Shortest digits in exponent form; to_chars writes at least two exponent digits with a sign.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
}

std::string encodeDouble(double v) {
  std::string s;
  appendDouble(s, v);
  return s;
}

void appendString(std::string& out, std::string_view s) {
  platform::text::appendEscaped(out, s, platform::text::jsonString);
}

}  // namespace vantrel
