#pragma once
// The report as one HTML file: style, script and data inline, nothing fetched from anywhere.
#include <string>

namespace vantrel {

// `data` is the object of buildReportData.
std::string renderReportPage(const std::string& title, const std::string& data);

// The page's fixed parts.
extern const char* const kReportStyle;
extern const char* const kReportScript;

}  // namespace vantrel
