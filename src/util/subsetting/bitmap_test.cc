// Bitmap resizing, ranges and misuse.
#include "util/subsetting/bitmap.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/log/log_init.h"

namespace {

// The process log writes the FATAL record: it is brought up in the dying child
// only.
void WithLogForBitmap(const std::function<void()>& misuse) {
  logging::InitLog();
  misuse();
}

TEST(BitmapTest, ShrinkingClearsAndGrowingAddsClearBits) {
  bitmap::Bitmap b = bitmap::New(128);
  b.SetRange(0, 128);
  // The cut falls on a word boundary, so the second word is dropped whole and comes back as zeros.
  EXPECT_EQ(b.Resize(64), std::make_pair(int64_t{128}, int64_t{64}));
  b.Resize(128);
  EXPECT_EQ(b.NextSetInRange(64, 128), -1);
  EXPECT_EQ(b.NextSetInRange(0, 128), 0);

  // Here the cut falls inside the second word: 64 to 69 must survive and 70 to 127 must not, which
  // only the masking of the last word ensures.
  b.SetRange(0, 128);
  b.Resize(70);
  b.Resize(128);
  EXPECT_EQ(b.NextSetInRange(69, 128), 69);
  EXPECT_EQ(b.NextSetInRange(70, 128), -1);
}

TEST(BitmapTest, RangesAndSearch) {
  bitmap::Bitmap b = bitmap::New(200);
  EXPECT_EQ(b.NextSetInRange(0, 200), -1);
  // The range starts inside word 0, fills word 1 and ends inside word 2. After the two clears, 61
  // to 99 and 101 to 139 are set.
  b.SetRange(60, 140);
  b.Clear(60);
  b.Clear(100);
  // {0, 61} has its first set bit exactly at the excluded end, and {7, 3} is reversed, which
  // counts as empty.
  struct Case {
    int64_t begin, end, want;
  } cases[] = {{0, 200, 61}, {61, 62, 61}, {99, 200, 99}, {100, 101, -1}, {100, 200, 101},
               {140, 200, -1}, {0, 61, -1}, {5, 5, -1}, {7, 3, -1}};
  for (const Case& c : cases) EXPECT_EQ(b.NextSetInRange(c.begin, c.end), c.want) << c.begin << " " << c.end;
  b.SetRange(10, 10);  // empty: nothing
  EXPECT_EQ(b.NextSetInRange(0, 60), -1);
}

TEST(BitmapDeathTest, Misuse) {
  bitmap::Bitmap b = bitmap::New(10);
  // Death test statements run in a child process, so b still has length 10 for the checks that
  // follow.
  EXPECT_DEATH(WithLogForBitmap([&] { b.Resize(-1); }),
               "Bitmap.Resize: negative length -1");
  EXPECT_DEATH(WithLogForBitmap([&] { b.Clear(10); }),
               "Bitmap.Clear: index 10 not in bitmap range \\[0, 10\\)");
  EXPECT_DEATH(WithLogForBitmap([&] { b.SetRange(-1, 3); }),
               "Bitmap.SetRange: range \\[-1, 3\\) is not in bitmap range \\[0, 10\\)");
  EXPECT_DEATH(WithLogForBitmap([&] { b.NextSetInRange(0, 11); }),
               "Bitmap.NextSetInRange: range \\[0, 11\\) is not in bitmap range \\[0, 10\\)");
  // New reserves before it resizes, so the message names SetApproxCap and not Resize.
  EXPECT_DEATH(WithLogForBitmap([&] { bitmap::New(-5); }),
               "Bitmap.SetApproxCap: negative capacity -5");
}

}  // namespace
