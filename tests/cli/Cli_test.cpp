#include <gtest/gtest.h>

#include "cli/Cli.h"

using namespace vantrel::cli;

TEST(CliUsage, IsExact) { EXPECT_EQ(std::string(usage).size(), 191u); }
