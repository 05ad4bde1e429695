#include "common/startup_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorn::common {
namespace {

struct RenderCase {
  StartupError error;
  std::string expected;
};

class StartupErrorRenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(StartupErrorRenderTest, Text) { EXPECT_EQ(GetParam().error.render(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, StartupErrorRenderTest,
    testing::Values(
        RenderCase{StartupError::plain("--socket requires a value"),
                   "Error: --socket requires a value\n"},
        RenderCase{StartupError::context("--udp-port", "invalid digit found in string"),
                   "Error: --udp-port\n\nCaused by:\n    invalid digit found in string\n"},
        // Only the cause is indented, each of its lines, empty ones included.
        RenderCase{StartupError::context("a\nb", "first\n\nthird"),
                   "Error: a\nb\n\nCaused by:\n    first\n    \n    third\n"},
        RenderCase{StartupError::os_error("binding UDP", EADDRINUSE),
                   "Error: binding UDP\n\nCaused by:\n    Address already in use (os error 98)\n"},
        RenderCase{StartupError::os_error(ENOTCONN),
                   "Error: Transport endpoint is not connected (os error 107)\n"}));

}  // namespace
}  // namespace vorn::common
