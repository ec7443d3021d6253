#pragma once
// The command-line convention shared by the companion programs: --help prints the help on standard
// output and exits 0, --version prints "<program> <version>" and exits 0.
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::companion {

// The project's version, as the package carries it.
const char* version();

// The text --version prints: "<program> <version>" and a line feed.
std::string versionLine(std::string_view program);

// Answers --help (or -h) and --version wherever they stand among the arguments, the first of them
// winning; returns the exit status then, nothing when neither was given.
std::optional<int> answerStandardOptions(int argc, char** argv, std::string_view program, std::string_view help);

// `help` as written for the name the program is built under, with its usage lines changed to the
// name it was started under (it is installed under another).
std::string helpNamed(std::string_view help, std::string_view builtName, std::string_view program);

// The one line an unusable command line gets after "<program>: ": the problem and where help is.
std::string seeHelp(std::string_view problem, std::string_view program);

}  // namespace vantrel::companion
