#include "prompt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "error.hpp"

namespace sorvanel {
namespace {

// A console whose input is a pipe holding `input` and whose output is a temporary file.
class PipeConsole {
 public:
  explicit PipeConsole(const std::string& input, bool close_input = true) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    if (!input.empty() && ::write(write_fd_, input.data(), input.size()) < 0) {
      throw std::runtime_error("write");
    }
    if (close_input) close_writer();
    out_ = std::tmpfile();
  }
  ~PipeConsole() {
    ::close(read_fd_);
    close_writer();
    std::fclose(out_);
  }
  Console console() const { return {read_fd_, out_}; }
  int writer() const { return write_fd_; }
  void close_writer() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  std::string output() const {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    for (int c; (c = std::fgetc(out_)) != EOF;) s += static_cast<char>(c);
    return s;
  }
  // What is still unread in the input pipe.
  std::string unread() const {
    ::fcntl(read_fd_, F_SETFL, O_NONBLOCK);
    std::string s;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(read_fd_, buffer, sizeof buffer)) > 0) s.append(buffer, n);
    return s;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::FILE* out_ = nullptr;
};

TEST(Prompt, ReturnsTheLineTrimmed) {
  struct Case {
    std::string input;
    std::string answer;
  };
  const Case cases[] = {
      {"  12345 \r\n", "12345"},
      {"a b\n", "a b"},
      {"abc", "abc"},  // no line feed before the end
      {"", ""},        // end of input at once
      {"\n", ""},
      {"\xc2\xa0\xe3\x80\x80mot\xe2\x80\xa9\n", "mot"},  // Unicode white space at the ends
  };
  for (const auto& c : cases) {
    PipeConsole pipe(c.input);
    EXPECT_EQ(prompt(pipe.console(), "Telegram api_id: "), c.answer) << c.input;
    // The question as given, with no line break of its own.
    EXPECT_EQ(pipe.output(), "Telegram api_id: ");
  }
}

// prompt_line tells the end of the input from an empty answer.
TEST(Prompt, PromptLineTellsAClosedInputFromEnter) {
  struct Case {
    std::string input;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"\n", ""},   {" \r\n", ""},      {"y\n", "y"},         {" Y \n", "Y"},         {"y", "y"},
      {"no", "no"}, {"", std::nullopt}, {"  ", std::nullopt}, {"\t\r", std::nullopt},
  };
  for (const auto& c : cases) {
    PipeConsole pipe(c.input);
    EXPECT_EQ(prompt_line(pipe.console(), "Go on? "), c.answer) << c.input;
    EXPECT_EQ(pipe.output(), "Go on? ");
  }
  PipeConsole two("\nlater\n");
  EXPECT_EQ(prompt_line(two.console(), "1: "), "");
  EXPECT_EQ(two.unread(), "later\n");
}

// A question that needs an answer has none when the input has ended: that is an error of its
// own, never an empty answer. An empty line (Enter) is still an answer.
TEST(Prompt, AskNeededRefusesToMakeUpAnAnswerAtTheEnd) {
  using Ask = std::string (*)(const Console&, std::string_view);
  for (Ask ask : {&ask_needed, &ask_needed_secret}) {
    for (const std::string ended : {"", " \t"}) {
      PipeConsole pipe(ended);
      EXPECT_THROW(ask(pipe.console(), "Telegram api_id: "), NoConsoleError) << ended;
      EXPECT_EQ(pipe.output(), "Telegram api_id: ");
    }
    PipeConsole pipe(" 42 \n\nabc");
    EXPECT_EQ(ask(pipe.console(), "1: "), "42");
    EXPECT_EQ(ask(pipe.console(), "2: "), "");
    EXPECT_EQ(ask(pipe.console(), "3: "), "abc");
    EXPECT_THROW(ask(pipe.console(), "4: "), NoConsoleError);
  }
}

TEST(Prompt, EachCallTakesExactlyOneLine) {
  PipeConsole pipe("first\nsecond\nthird\n");
  EXPECT_EQ(prompt(pipe.console(), "1: "), "first");
  EXPECT_EQ(prompt_secret(pipe.console(), "2: "), "second");  // a pipe: read as prompt() does
  EXPECT_EQ(pipe.unread(), "third\n");
  EXPECT_EQ(pipe.output(), "1: 2: ");
}

// The question must reach the reader before the program waits for the answer: here the
// answer is written only after the question has been read from the output pipe, so a
// question left in the stream's buffer makes the wait run out.
TEST(Prompt, TheQuestionIsShownBeforeTheAnswerIsAwaited) {
  using Ask = std::string (*)(const Console&, std::string_view);
  for (Ask ask : {static_cast<Ask>(&prompt), static_cast<Ask>(&prompt_secret)}) {
    int input[2], output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    std::FILE* out = ::fdopen(output[1], "w");
    ASSERT_NE(out, nullptr);
    std::string answer;
    std::thread asker([&] { answer = ask(Console{input[0], out}, "Your phone: "); });

    std::string shown;
    pollfd p{output[0], POLLIN, 0};
    while (shown.size() < 12 && ::poll(&p, 1, 5000) > 0) {
      char buffer[64];
      const ssize_t n = ::read(output[0], buffer, sizeof buffer);
      if (n <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(shown, "Your phone: ");
    ASSERT_EQ(::write(input[1], "+100\n", 5), 5);  // also ends a wait that timed out above
    asker.join();
    EXPECT_EQ(answer, "+100");
    std::fclose(out);
    for (int fd : {input[0], input[1], output[0]}) ::close(fd);
  }
}

TEST(Prompt, InvalidUtf8IsAnInvalidDataError) {
  PipeConsole pipe("ab\xff\n");
  try {
    prompt(pipe.console(), "q: ");
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoError::Kind::InvalidData);
    EXPECT_STREQ(e.what(), "invalid data: stream did not contain valid UTF-8");
  }
}

TEST(Prompt, OverlongLineIsRefused) {
  PipeConsole pipe("", /*close_input=*/false);
  std::thread writer([&] {
    const std::string huge(70 * 1024, 'x');
    [[maybe_unused]] auto n = ::write(pipe.writer(), huge.data(), huge.size());
    pipe.close_writer();
  });
  EXPECT_THROW(prompt(pipe.console(), "q: "), IoError);
  pipe.unread();  // let the writer finish
  writer.join();
}

TEST(Prompt, FailedQuestionWriteReadsNothing) {
  PipeConsole pipe("answer\n");
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  try {
    prompt(Console{pipe.console().input_fd, full}, "q: ");
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoError::Kind::Os);
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
  }
  std::fclose(full);
  EXPECT_EQ(pipe.unread(), "answer\n");
}

// A pseudo-terminal, so that echo control is real.
class Pty {
 public:
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  bool echo_on() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits until echo is off, that is the prompt waits for the hidden answer.
  bool wait_echo_off() const {
    for (int i = 0; i < 1000; ++i) {
      if (!echo_on()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void type(std::string_view s) const {
    ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // What the terminal showed (echoes) so far.
  std::string screen() const {
    std::string s;
    char buffer[256];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      s.append(buffer, n);
    }
    return s;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(PromptSecret, TerminalDoesNotEchoTheAnswerAndEchoComesBack) {
  Pty pty;
  ASSERT_TRUE(pty.echo_on());
  std::FILE* out = std::tmpfile();
  std::string answer;
  std::thread asker([&] {
    answer = prompt_secret(Console{pty.slave(), out}, "Enter the password (hint None): ");
  });
  ASSERT_TRUE(pty.wait_echo_off());
  pty.type(" hunter2 \n");
  asker.join();

  EXPECT_EQ(answer, "hunter2");
  EXPECT_EQ(pty.screen().find("hunter2"), std::string::npos);
  EXPECT_TRUE(pty.echo_on());
  // The question, then a line break for the Enter key that was not echoed.
  std::rewind(out);
  char buffer[128] = {};
  EXPECT_EQ(std::string(buffer, std::fread(buffer, 1, sizeof buffer, out)),
            "Enter the password (hint None): \n");
  std::fclose(out);
}

// A refusal is told only where a person can answer again: on a terminal.
TEST(Prompt, TellRefusedSpeaksOnlyToATerminal) {
  PipeConsole pipe("next answer\n");
  EXPECT_FALSE(tell_refused(pipe.console(), "Invalid Telegram api_id \"x\""));
  EXPECT_EQ(pipe.output(), "");
  EXPECT_EQ(pipe.unread(), "next answer\n");

  Pty pty;
  std::FILE* out = std::tmpfile();
  EXPECT_TRUE(tell_refused(Console{pty.slave(), out}, "Invalid Telegram api_id \"x\""));
  std::rewind(out);
  char buffer[128] = {};
  EXPECT_EQ(std::string(buffer, std::fread(buffer, 1, sizeof buffer, out)),
            "Invalid Telegram api_id \"x\"\n");
  std::fclose(out);
}

TEST(PromptSecret, EchoIsRestoredWhenTheReadFails) {
  Pty pty;
  std::FILE* out = std::tmpfile();
  std::thread asker([&] {
    EXPECT_THROW(prompt_secret(Console{pty.slave(), out}, "p: "), IoError);
  });
  ASSERT_TRUE(pty.wait_echo_off());
  pty.type("\xff\n");
  asker.join();
  EXPECT_TRUE(pty.echo_on());
  std::fclose(out);
}

TEST(PromptSecret, InterruptDuringTheQuestionLeavesEchoOn) {
  Pty pty;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::FILE* out = std::fopen("/dev/null", "w");
    try {
      prompt_secret(Console{pty.slave(), out}, "p: ");
    } catch (...) {
    }
    ::_exit(3);
  }
  ASSERT_TRUE(pty.wait_echo_off());
  ::kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The interrupt still ends the process as it would have, with the terminal put back.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_TRUE(pty.echo_on());
}

}  // namespace
}  // namespace sorvanel
