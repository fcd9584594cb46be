// Selection lists in line mode (standard input a pipe) and on a
// pseudo-terminal: keys, window limits, raw mode put back on every way out.
#include "offline/customer_onboard/prendix/terminal/select.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <thread>

#include "core/format.h"
#include "core/scoped_env.h"
#include "core/utf8.h"
#include "offline/customer_onboard/prendix/terminal/input.h"

namespace terminal {
namespace {

// Standard input is a pipe holding `text` while this lives; the previous
// standard input is put back after, whatever the test did. With `more`, the
// pipe stays open for Write until End.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& text, bool more = false) : saved_(dup(STDIN_FILENO)) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    writer_ = fds[1];
    Write(text);
    if (!more) End();
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    ResetInput();
  }
  ~PipedStdin() {
    End();
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    ResetInput();
  }
  PipedStdin(const PipedStdin&) = delete;
  PipedStdin& operator=(const PipedStdin&) = delete;

  void Write(const std::string& text) {
    EXPECT_EQ(write(writer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void End() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
  }

 private:
  const int saved_;
  int writer_ = -1;
};

TEST(SelectTest, LineModeNumbersTextsAndEndOfInput) {
  const PipedStdin in("9\n0\n-1\n\n \t \nbogus\n2\n No \n\nfree words here\r\nnext\rlast");
  Select yes_no("Choose Yes or No", {"Yes", "No"});
  // "9", "0", "-1", an empty line, a blank one and "bogus" are asked again:
  // only the numbers of the items choose, and Enter alone chooses nothing.
  auto first = yes_no.Run();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->first, 1);
  EXPECT_EQ(first->second, "No");
  auto second = yes_no.Run();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->second, "No");
  EXPECT_EQ(ReadLine(), "");  // the line reader continues where the list stopped
  EXPECT_EQ(ReadLine(), "free words here");
  EXPECT_EQ(ReadLine(), "next");
  EXPECT_EQ(ReadLine(), "last");
  auto ended = yes_no.Run();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().Message(), kEndOfInput);
  EXPECT_FALSE(ReadLine().has_value());
}

// A carriage return and its line feed that arrive in two reads (a writer
// that sends the line end in pieces) end one line, not two.
TEST(SelectTest, ALineEndSplitBetweenTwoReadsEndsOneLine) {
  PipedStdin in("first\r", /*more=*/true);
  EXPECT_EQ(ReadLine(), "first");
  in.Write("\nsecond\n");
  in.End();
  EXPECT_EQ(ReadLine(), "second");
  EXPECT_FALSE(ReadLine().has_value());
}

TEST(SelectTest, EmptyListIsRefusedWithoutReading) {
  const PipedStdin in("1\n");
  auto none = Select("Choose Bucket", {}).Run();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), kNoItems);
  EXPECT_EQ(ReadLine(), "1");
}

// The text a terminal shows, without escape sequences; lines split at "\n".
std::vector<std::string> VisibleLines(const std::string& raw) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\033') {
      ++i;
      if (i < raw.size() && raw[i] == '[') {
        while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7E)) ++i;
        ++i;
      }
    } else if (c == '\n') {
      lines.emplace_back();
    } else if (c != '\r') {
      lines.back() += c;
    }
  }
  return lines;
}

// A pseudo-terminal of `cols` x `rows` as this process's standard input and
// output while it lives; what the program writes is collected.
class PtyStdio {
 public:
  PtyStdio(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    saved_in_ = dup(STDIN_FILENO);
    saved_out_ = dup(STDOUT_FILENO);
    dup2(slave_, STDIN_FILENO);
    dup2(slave_, STDOUT_FILENO);
    ResetInput();
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<size_t>(n));
        grew_.notify_all();
      }
    });
  }
  ~PtyStdio() { Finish(); }

  // Waits until the output holds `text` `count` times (a key typed before a
  // list is drawn would reach a terminal not yet in raw mode).
  bool WaitFor(const std::string& text, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++seen;
      return seen >= count;
    });
  }
  void Type(const std::string& keys) {
    EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // For the typing thread: waits as WaitFor does. When the text never comes
  // the test fails and Ctrl-C ends the list, so the selection under test never
  // waits forever for a key.
  bool Await(const std::string& text, int count = 1) {
    if (WaitFor(text, count)) return true;
    ADD_FAILURE() << "the terminal never showed " << count << " times: " << text;
    Type("\x03");
    return false;
  }
  bool TypeAfter(const std::string& text, int count, const std::string& keys) {
    if (!Await(text, count)) return false;
    Type(keys);
    return true;
  }
  void Resize(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  struct termios Settings() const {
    struct termios t {};
    tcgetattr(slave_, &t);
    return t;
  }
  // Gives standard input and output back and returns everything written.
  const std::string& Finish() {
    if (saved_in_ < 0) return output_;
    dup2(saved_in_, STDIN_FILENO);
    dup2(saved_out_, STDOUT_FILENO);
    close(saved_in_);
    close(saved_out_);
    saved_in_ = saved_out_ = -1;
    close(slave_);
    reader_.join();  // ends with EIO once no slave descriptor is left
    close(master_);
    return output_;
  }

 private:
  int master_ = -1, slave_ = -1, saved_in_ = -1, saved_out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string output_;
};

class TerminalSelectTest : public testing::Test {
 protected:
  core::ScopedEnv term_{"TERM", "xterm"};
  core::ScopedEnv locale_{"LC_ALL", "C.UTF-8"};
};

TEST_F(TerminalSelectTest, KeysMoveAndEnterChoosesInANarrowLowWindow) {
  const std::vector<std::string> items = {"first item with a long name", "second item with a long name",
                                          "third item with a long name", "fourth", "fifth", "sixth", "seventh"};
  constexpr int kCols = 20;
  PtyStdio pty(kCols, 6);
  const struct termios before = pty.Settings();
  // down, j, Ctrl-N, up (SS3 form), k, down with a modifier, then Esc pressed
  // alone before Enter. The list is drawn again after every key, a lone Esc
  // included once the reader has given up waiting for the rest of a sequence:
  // Enter is typed only after that draw.
  std::thread typist([&] {
    if (!pty.TypeAfter("? Choose", 1, "\033[Bj\x0e\033OAk\033[1;5B")) return;
    if (!pty.TypeAfter("? Choose", 7, "\033")) return;
    pty.TypeAfter("? Choose", 8, "\r");
  });
  auto chosen = Select("Choose an item from the list", items).Run();
  typist.join();
  const struct termios after = pty.Settings();
  const std::string out = pty.Finish();
  ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
  EXPECT_EQ(chosen->first, 2);
  EXPECT_EQ(chosen->second, "third item with a long name");
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_NE(out.find("\033[?25l"), std::string::npos);
  EXPECT_TRUE(out.ends_with("Choose an item from the list: third item with a long name\r\n\033[?25h")) << out;
  // Every drawn line fits the window, and 3 rows of items fit in 6 lines
  // (hint, label, rows, one spare).
  int rows = -1, max_rows = 0;
  for (const std::string& line : VisibleLines(out.substr(0, out.rfind("\033[J")))) {
    EXPECT_LT(core::Utf8Count(line), static_cast<size_t>(kCols)) << line;
    if (line.starts_with("Use the arrow")) rows = -1;
    else if (line.starts_with("? ")) rows = 0;
    else if (rows >= 0 && !line.empty()) max_rows = std::max(max_rows, ++rows);
  }
  EXPECT_EQ(max_rows, 3);
}

// An item too long for its row keeps its end after an ellipsis (three dots
// without UTF-8), so that names differing only at the end stay apart; the
// value chosen is the whole name. The hint and label keep their beginnings.
TEST(TerminalSelectCutTest, ItemsTooLongForTheWindowKeepTheirEnds) {
  const std::string ring = "projects/demo-project/locations/global/keyRings/ring1/cryptoKeys/";
  const std::vector<std::string> items = {ring + "asym-a-very-long-key-name-number-one",
                                          ring + "asym-a-very-long-key-name-number-two", "short"};
  struct Case {
    const char* locale;
    int cols;
    std::string label;              // the first frame's label line
    std::vector<std::string> rows;  // and its item rows
  };
  const Case cases[] = {
      {"C.UTF-8", 30, "? Choose Key: ",
       {"\xE2\x96\xB8 \xE2\x80\xA6y-long-key-name-number-one", "  \xE2\x80\xA6y-long-key-name-number-two", "  short"}},
      {"C", 30, "? Choose Key: ", {"> ...long-key-name-number-one", "  ...long-key-name-number-two", "  short"}},
      {"C.UTF-8", 8, "? Choos", {"\xE2\x96\xB8 \xE2\x80\xA6-one", "  \xE2\x80\xA6-two", "  short"}},
  };
  core::ScopedEnv term("TERM", "xterm");
  for (const Case& c : cases) {
    SCOPED_TRACE(core::Sprintf("%s, %d columns", c.locale, c.cols));
    core::ScopedEnv all("LC_ALL", c.locale);
    PtyStdio pty(c.cols, 24);
    std::thread typist([&] {
      if (!pty.TypeAfter("  short", 1, "\033[B")) return;
      pty.TypeAfter("  short", 2, "\r");
    });
    auto chosen = Select("Choose Key", items).Run();
    typist.join();
    const std::string out = pty.Finish();
    ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
    EXPECT_EQ(chosen->second, items[1]);
    const std::vector<std::string> lines = VisibleLines(out);
    ASSERT_GE(lines.size(), 5u) << out;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 5), c.rows) << out;
    EXPECT_EQ(lines[1], c.label);
    EXPECT_TRUE(out.find("Choose Key: " + items[1] + "\r\n") != std::string::npos) << out;
  }
}

// The cursor goes down past the window to one beyond the last item, then up
// to one beyond the first. Every frame drawn on the way shows as many
// consecutive items as the window takes, the first frame from the first
// item, and among them the marked one: the item the cursor is on.
TEST_F(TerminalSelectTest, EveryFrameShowsTheMarkedItem) {
  const std::vector<std::string> items = {"item 1", "item 2", "item 3", "item 4",
                                          "item 5", "item 6", "item 7", "item 8"};
  const int last = static_cast<int>(items.size()) - 1;
  // Enter as a terminal sends it (a carriage return), or as a script that
  // types whole lines does (a line feed).
  struct Case {
    int window_rows;
    int shown;
    const char* enter;
  };
  for (const Case& c : {Case{24, Select::kVisibleRows, "\r"}, Case{6, 3, "\n"}}) {
    SCOPED_TRACE(core::Sprintf("a window of %d rows, Enter typed as %s", c.window_rows, core::EscapeControls(c.enter)));
    PtyStdio pty(40, c.window_rows);
    const int keys = 2 * (last + 1);
    std::thread typist([&] {
      for (int k = 0; k < keys; ++k) {
        if (!pty.TypeAfter("? Choose", k + 1, k <= last ? "\033[B" : "\033[A")) return;
      }
      if (!pty.TypeAfter("? Choose", keys + 1, c.enter)) return;
      // An Enter the list took for another key leaves it waiting: Ctrl-C
      // ends it (the test fails, the list having been interrupted).
      if (!pty.WaitFor("Choose an item: item 1\r\n")) pty.Type("\x03");
    });
    auto chosen = Select("Choose an item", items).Run();
    typist.join();
    const std::string out = pty.Finish();
    ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
    EXPECT_EQ(chosen->first, 0);
    // The item rows of each frame, in order.
    std::vector<std::vector<std::string>> frames;
    for (const std::string& line : VisibleLines(out)) {
      if (line.starts_with("Use the arrow keys")) frames.emplace_back();
      else if (!frames.empty() && (line.starts_with("  item") || line.starts_with("\xE2\x96\xB8 item"))) {
        frames.back().push_back(line);
      }
    }
    ASSERT_EQ(frames.size(), static_cast<size_t>(keys + 1));
    for (int f = 0; f <= keys; ++f) {
      const int cursor = f <= last + 1 ? std::min(f, last) : std::max(0, last - (f - last - 1));
      const std::vector<std::string>& rows = frames[static_cast<size_t>(f)];
      ASSERT_EQ(rows.size(), static_cast<size_t>(c.shown)) << "frame " << f;
      // An item row is a mark ("  " or the cursor's) and the item's text.
      auto text = [](const std::string& row) { return row.substr(row.starts_with("  ") ? 2 : 4); };
      const auto first = std::find(items.begin(), items.end(), text(rows.front()));
      ASSERT_NE(first, items.end()) << rows.front();
      const int top = static_cast<int>(first - items.begin());
      if (f == 0) {
        EXPECT_EQ(top, 0);
      }
      ASSERT_LE(top + c.shown, last + 1) << "frame " << f;
      int marked = 0;
      for (int r = 0; r < c.shown; ++r) {
        const std::string& row = rows[static_cast<size_t>(r)];
        EXPECT_EQ(text(row), items[static_cast<size_t>(top + r)]) << "frame " << f;
        if (!row.starts_with("  ")) {
          ++marked;
          EXPECT_EQ(row, "\xE2\x96\xB8 " + items[static_cast<size_t>(cursor)]) << "frame " << f;
        }
      }
      EXPECT_EQ(marked, 1) << "frame " << f << ", cursor on " << items[static_cast<size_t>(cursor)];
    }
  }
}

// Items come from outside (bucket, key ring and key names the cloud
// answered): on a terminal and as numbered lines, the list and the line that
// names the chosen item show their control characters escaped, never raw.
TEST_F(TerminalSelectTest, ItemsFromOutsideAreShownEscaped) {
  const std::string hostile = "evil\x1b]0;FORGED\x07\x1b[2Jname\r\nFORGED";
  const std::string shown = core::EscapeControls(hostile);
  const std::vector<std::string> items = {"plain", hostile};
  struct Case {
    const char* mode;
    bool terminal;
    std::vector<std::string> wanted;  // pieces of the output
  };
  const Case cases[] = {
      {"terminal", true, {"\xE2\x96\xB8 " + shown + "\r\n", "Choose Bucket: " + shown + "\r\n"}},
      {"numbered lines", false, {"  2) " + shown + "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    core::Result<std::pair<int, std::string>> chosen = core::New("not run");
    std::string out;
    if (c.terminal) {
      PtyStdio pty(80, 24);
      std::thread typist([&] {
        if (!pty.TypeAfter("? Choose", 1, "\033[B")) return;
        pty.TypeAfter("? Choose", 2, "\r");
      });
      chosen = Select("Choose Bucket", items).Run();
      typist.join();
      out = pty.Finish();
    } else {
      const PipedStdin in("2\n");
      testing::internal::CaptureStdout();
      chosen = Select("Choose Bucket", items).Run();
      out = testing::internal::GetCapturedStdout();
    }
    ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
    EXPECT_EQ(chosen->second, hostile);  // the value itself is kept as it came
    for (const std::string& piece : c.wanted) EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << out;
    for (const char* raw : {"\x1b]", "\x07", "\x1b[2J", "\nFORGED"}) {
      EXPECT_EQ(out.find(raw), std::string::npos) << core::EscapeControls(raw) << " raw in\n" << out;
    }
  }
}

TEST_F(TerminalSelectTest, InterruptAndEndOfInputKeepTypedAhead) {
  PtyStdio pty(80, 24);
  const struct termios before = pty.Settings();
  std::thread typist([&] { pty.TypeAfter("? Choose", 1, "\x03typed ahead\r\x04"); });
  auto interrupted = Select("Choose Yes or No", {"Yes", "No"}).Run();
  typist.join();
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().Message(), kInterrupted);
  EXPECT_EQ(pty.Settings().c_lflag, before.c_lflag);
  EXPECT_EQ(ReadLine(), "typed ahead");
  auto ended = Select("Choose Yes or No", {"Yes", "No"}).Run();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().Message(), kEndOfInput);
  EXPECT_EQ(pty.Settings().c_lflag, before.c_lflag);
  const std::string out = pty.Finish();
  EXPECT_TRUE(out.ends_with("\033[?25h")) << out;
}

TEST_F(TerminalSelectTest, NarrowerWindowIsDrawnAgainWithoutAKey) {
  PtyStdio pty(60, 24);
  const pthread_t list_thread = pthread_self();
  std::thread typist([&] {
    if (!pty.Await("? Choose")) return;
    pty.Resize(12, 24);
    // This process is not the terminal's session leader: the size change is
    // announced by hand, to the thread that runs the list (another thread
    // would take it without interrupting the list's read). A signal that lands
    // just before the list starts to read is seen only at the next one, so it
    // is sent again until the list is drawn again.
    for (int tries = 0; tries < 50; ++tries) {
      pthread_kill(list_thread, SIGWINCH);
      if (pty.WaitFor("? Choose", 2, std::chrono::milliseconds(200))) break;
    }
    pty.TypeAfter("? Choose", 2, "\r");
  });
  auto chosen = Select("Choose Key Ring Location", {"europe-west1", "us-central1"}).Run();
  typist.join();
  const std::string out = pty.Finish();
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->second, "europe-west1");
  const size_t second = out.find("? Choose", out.find("? Choose") + 1);
  ASSERT_NE(second, std::string::npos);
  // Rewrapped to 12 columns, the first frame's lines of 35, 28, 14 and 13
  // characters take 3 + 3 + 2 + 2 rows: the redraw moves up over all of them.
  const std::string redraw = out.substr(0, second);
  EXPECT_NE(redraw.find("\033[10A\r\033[J"), std::string::npos) << redraw;
  for (const std::string& line : VisibleLines(out.substr(second, out.rfind("\033[J") - second))) {
    EXPECT_LT(core::Utf8Count(line), 12u) << line;
  }
}

// The hint and cursor glyphs follow the first of LC_ALL, LC_CTYPE and LANG
// that is set and not empty; any locale but UTF-8 is drawn in plain ASCII.
TEST(TerminalLocaleTest, GlyphsFollowTheLocale) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  };
  const Case cases[] = {
      {"C", "en_US.UTF-8", "en_US.UTF-8", false},
      {"en_US.ISO-8859-1", nullptr, nullptr, false},
      {nullptr, "POSIX", "en_US.UTF-8", false},
      {nullptr, nullptr, nullptr, false},
      {"", "", "de_DE.utf8", true},
      {"C.UTF-8", nullptr, nullptr, true},
  };
  core::ScopedEnv term("TERM", "xterm");
  for (const Case& c : cases) {
    SCOPED_TRACE(core::Sprintf("LC_ALL=%v LC_CTYPE=%v LANG=%v", c.lc_all ? c.lc_all : "(unset)",
                               c.lc_ctype ? c.lc_ctype : "(unset)", c.lang ? c.lang : "(unset)"));
    core::ScopedEnv all("LC_ALL", c.lc_all), ctype("LC_CTYPE", c.lc_ctype), lang("LANG", c.lang);
    PtyStdio pty(80, 24);
    std::thread typist([&] {
      if (!pty.TypeAfter("? Choose", 1, "\033[B")) return;
      pty.TypeAfter("? Choose", 2, "\r");
    });
    auto chosen = Select("Choose Yes or No", {"Yes", "No"}).Run();
    typist.join();
    const std::string out = pty.Finish();
    ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
    EXPECT_EQ(chosen->second, "No");
    if (c.utf8) {
      EXPECT_NE(out.find("Use the arrow keys to navigate: \xE2\x86\x93 \xE2\x86\x91\r\n"), std::string::npos) << out;
      EXPECT_NE(out.find("\xE2\x96\xB8 Yes\r\n  No\r\n"), std::string::npos) << out;
      EXPECT_NE(out.find("  Yes\r\n\xE2\x96\xB8 No\r\n"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("Use the arrow keys to navigate (up, down)\r\n"), std::string::npos) << out;
      EXPECT_NE(out.find("> Yes\r\n  No\r\n"), std::string::npos) << out;
      EXPECT_NE(out.find("  Yes\r\n> No\r\n"), std::string::npos) << out;
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
          << out;
    }
  }
}

// On a terminal whose TERM is unset, empty or "dumb" the list is asked as
// numbered lines, in the terminal's own line mode.
TEST(TerminalFallbackTest, NoUsableTermAsksForANumber) {
  for (const char* term : {static_cast<const char*>(nullptr), "", "dumb"}) {
    SCOPED_TRACE(term ? core::Sprintf("TERM=%q", term) : std::string("TERM unset"));
    core::ScopedEnv t("TERM", term);
    PtyStdio pty(80, 24);
    const struct termios before = pty.Settings();
    std::thread typist([&] { pty.TypeAfter("Enter a number: ", 1, "2\n"); });
    auto chosen = Select("Choose Yes or No", {"Yes", "No"}).Run();
    typist.join();
    const struct termios during = pty.Settings();
    const std::string out = pty.Finish();
    ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
    EXPECT_EQ(chosen->first, 1);
    EXPECT_EQ(chosen->second, "No");
    EXPECT_EQ(during.c_lflag, before.c_lflag);
    EXPECT_EQ(out, "Choose Yes or No:\r\n  1) Yes\r\n  2) No\r\nEnter a number: 2\r\n");
  }
}

TEST(SelectSignalTest, TerminatingSignalPutsTheTerminalBack) {
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("TERM", "xterm", 1);
    ResetInput();
    auto chosen = Select("Choose Yes or No", {"Yes", "No"}).Run();
    _exit(chosen.ok() ? 0 : 3);
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::string out;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       out.find("? Choose Yes or No") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    struct pollfd p {master, POLLIN, 0};
    char buf[1024];
    if (poll(&p, 1, 100) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  ASSERT_NE(out.find("? Choose Yes or No"), std::string::npos) << out;
  struct termios raw {};
  tcgetattr(slave, &raw);
  EXPECT_EQ(raw.c_lflag & ICANON, 0u);
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  struct termios restored {};
  tcgetattr(slave, &restored);
  EXPECT_NE(restored.c_lflag & ICANON, 0u);
  EXPECT_NE(restored.c_lflag & ECHO, 0u);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace terminal
