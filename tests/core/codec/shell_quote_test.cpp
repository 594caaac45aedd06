#include "core/codec/shell_quote.h"

#include <gtest/gtest.h>

#include "tests/support/test_paths.h"

namespace hx {
namespace {

// The shell itself reads each quoted word back as the text it was.
TEST(ShellQuote, TheShellReadsBackTheText) {
  for (const std::string text :
       {"", "plain", "two words", "it's", "''", "$HOME `id` \"x\" \\n *", "line\nbreak"}) {
    int status = -1;
    const std::string echoed = test::runCommand("printf '%s' " + shellQuoted(text), &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(echoed, text);
  }
}

}  // namespace
}  // namespace hx
