#include "core/codec/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace hx {
namespace {

TEST(Uuid, WritesUpperCaseAndReadsEitherCase) {
  auto lower = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  auto upper = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->toString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

TEST(Uuid, RefusesOtherText) {
  const std::string_view bad[] = {
      "",
      "0f8fad5b-d9cb-469f-a165-70867728950",    // short
      "0f8fad5b-d9cb-469f-a165-70867728950e0",  // long
      "0f8fad5bd-9cb-469f-a165-70867728950e",   // hyphen misplaced
      "0f8fad5b-d9cb-469f-a165-70867728950g",   // not hex
      "{f8fad5b-d9cb-469f-a165-70867728950e}",
      "0f8fad5b d9cb 469f a165 70867728950e",
      "0f8fad5b-d9cb-469f-a1-5-70867728950e",   // a hyphen among the digits
      "0f8fad5b-d9cb-469f-a165-70867728950\xe9",  // a byte beyond ASCII
  };
  for (auto text : bad) EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, RandomIsVersionFourAndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid u = Uuid::random();
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] >> 6, 2);
    EXPECT_EQ(Uuid::parse(u.toString()), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Random bytes are fetched ahead per thread: a forked child must not hand
// out the ones its parent will use next.
TEST(Uuid, ForkedChildMakesOtherIdentifiersThanItsParent) {
  const Uuid before = Uuid::random();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Uuid id = Uuid::random();
    const bool written = ::write(fds[1], id.bytes().data(), id.bytes().size()) == 16;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint8_t, 16> fromChild{};
  const ssize_t got = ::read(fds[0], fromChild.data(), fromChild.size());
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 16);
  const Uuid inParent = Uuid::random();
  EXPECT_NE(Uuid(fromChild), inParent);
  EXPECT_NE(Uuid(fromChild), before);
}

}  // namespace
}  // namespace hx
