#include "offline/customer_onboard/prendix/terminal/select.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "offline/customer_onboard/prendix/terminal/input.h"

namespace terminal {
namespace {

// Standard input is replaced by a pipe holding `text` (the test binary runs
// without a terminal, so the line mode is used).
void FeedStdin(const std::string& text) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
}

TEST(SelectTest, LineModeNumbersTextsAndEndOfInput) {
  FeedStdin("9\nbogus\n2\nNo\n\nfree words here\n");
  Select yes_no("Choose Yes or No", {"Yes", "No"});
  auto first = yes_no.Run();  // "9" and "bogus" are asked again
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->first, 1);
  EXPECT_EQ(first->second, "No");
  auto second = yes_no.Run();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->second, "No");
  EXPECT_EQ(ReadLine(), "");  // the line reader continues where the list stopped
  EXPECT_EQ(ReadLine(), "free words here");
  auto ended = yes_no.Run();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().Message(), kEndOfInput);
  EXPECT_FALSE(ReadLine().has_value());
}

}  // namespace
}  // namespace terminal
