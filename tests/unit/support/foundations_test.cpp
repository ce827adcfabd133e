// The result type, UTF-8 repair, the line reader, the start-up error writer and the loader wrapper.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/line_reader.hpp"
#include "support/result.hpp"
#include "support/shared_library.hpp"
#include "support/start_up.hpp"
#include "support/utf8.hpp"

namespace quorix {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Result, HoldsAValueOrAnErrorEvenOfTheSameType) {
  Result<std::string> ok = std::string("text");
  Result<std::string> bad = fail("broken");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "text");
  EXPECT_EQ(ok->size(), 4u);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "broken");
  // Reading the side that is not held is a fault, never a silent empty value.
  EXPECT_THROW((void)bad.value(), std::logic_error);
  EXPECT_THROW((void)ok.error(), std::logic_error);

  Result<std::unique_ptr<int>, int> owned = std::make_unique<int>(7);
  const std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
  using Owned = Result<std::unique_ptr<int>, int>;
  EXPECT_EQ(Owned(fail(3)).error(), 3);
}

TEST(Utf8Repair, EachMaximalInvalidSubpartIsOneReplacement) {
  // The rows after the first three once gave other counts in the capture library's texts (one
  // replacement per byte) or in the Bluetooth scan's error text (one per run of continuation bytes).
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82"
       "A",
       R + "A"},                            // cut short before ASCII
      {"x\xF0\x9F\x98", "x" + R},           // cut short by the end
      {"\xC0\x80", R + R},                  // overlong: no valid lead
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\x80\x80\x80", R + R + R},          // stray continuations
      {"\xF0\x80\x80"
       "A",
       R + R + R + "A"},
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(first_invalid_utf8("ab\xC3\xA9\xFF"), 4u);
  char32_t code = 0;
  EXPECT_EQ(utf8_sequence_at("\xF0\x9F\x98\x80", 0, &code), 4u);
  EXPECT_EQ(code, U'\U0001F600');
  EXPECT_EQ(utf8_sequence_at("\xF0\x9F\x98", 0), 0u);
  EXPECT_EQ(utf8_sequence_at("a", 1), 0u);
}

struct Reading {
  std::vector<std::string> lines;
  std::string error;  // empty when the stream ended
};

// Reads everything written into a pipe by another thread, so that long inputs cannot block.
Reading read_through(const std::string& bytes, LineOptions options) {
  // A reader that stops early closes the pipe under the writer.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  Reading reading;
  {
    LineReader reader(fds[0], options);
    std::string line;
    for (;;) {
      const auto read = reader.next(line);
      if (!read) {
        reading.error = read.error();
        // After an error the reader stays at its end.
        const auto again = reader.next(line);
        EXPECT_TRUE(again && *again == LineReader::Read::End);
        break;
      }
      if (*read == LineReader::Read::End) break;
      reading.lines.push_back(line);
    }
  }
  writer.join();
  return reading;
}

TEST(LineReader, NewlineAndCarriageReturnOptions) {
  const std::string input = "one\r\n\r\n\xC3\xBC\rmid\nlast\r";
  const struct {
    LineOptions options;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {"one\r", "\r", "\xC3\xBC\rmid", "last\r"}},
      {{.strip_carriage_return = true}, {"one", "", "\xC3\xBC\rmid", "last"}},
      {{.strip_newline = false}, {"one\r\n", "\r\n", "\xC3\xBC\rmid\n", "last\r"}},
      {{.strip_newline = false, .strip_carriage_return = true}, {"one\n", "\n", "\xC3\xBC\rmid\n", "last"}},
  };
  for (const auto& c : cases) {
    const Reading r = read_through(input, c.options);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.error, "");
  }
  EXPECT_TRUE(read_through("", {}).lines.empty());
  EXPECT_EQ(read_through("\n", {}).lines, std::vector<std::string>{""});
  // Lines far longer than the buffer arrive whole.
  const std::string long_line(100000, 'x');
  EXPECT_EQ(read_through(long_line + "\n" + long_line, {}).lines, (std::vector<std::string>{long_line, long_line}));
}

TEST(LineReader, Utf8AndLengthLimitsEndTheReading) {
  Reading r = read_through("ok\n\xFF\xFE\nnever\n", {.require_utf8 = true});
  EXPECT_EQ(r.lines, std::vector<std::string>{"ok"});
  EXPECT_EQ(r.error, "stream did not contain valid UTF-8");
  EXPECT_EQ(read_through("ok\n\xFF\xFE\n", {}).lines, (std::vector<std::string>{"ok", "\xFF\xFE"}));

  // The line feed counts towards the limit.
  r = read_through("abc\nabcd\nnever\n", {.max_bytes = 4});
  EXPECT_EQ(r.lines, std::vector<std::string>{"abc"});
  EXPECT_EQ(r.error, "line longer than 4 bytes");
  // A line past the limit fails even when it spans many reads.
  r = read_through(std::string(200000, 'x') + "\n", {.max_bytes = 65536});
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.error, "line longer than 65536 bytes");
}

TEST(LineReader, ReadFailureIsTheSystemText) {
  // A descriptor open for writing only cannot be read.
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  std::string line;
  const auto read = reader.next(line);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Bad file descriptor");
}

TEST(StartUpError, ProgramNameAndMessageOnOneLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  write_start_up_message(fds[1], "quorix-translator", "stack refused");
  ::close(fds[1]);
  char buffer[128];
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "quorix-translator: stack refused\n");

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_on_start_up_error("quorix-system-audio-helper", "no sound server"), testing::ExitedWithCode(1),
              "^quorix-system-audio-helper: no sound server\n$");
}

TEST(SharedLibrary, LooksUpClosesAndReleases) {
  const auto is_loaded = [] {
    void* handle = ::dlopen(FIXTURE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
  };
  ASSERT_FALSE(is_loaded());
  {
    auto library = SharedLibrary::open(FIXTURE_LIBRARY);
    ASSERT_TRUE(library) << library.error();
    auto answer = library->symbol("quorix_fixture_answer");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(reinterpret_cast<int (*)()>(*answer)(), 42);
    const auto missing = library->symbol("quorix_fixture_missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("quorix_fixture_missing"), std::string::npos) << missing.error();
    SharedLibrary moved = std::move(*library);
    EXPECT_FALSE(library->loaded());
    EXPECT_TRUE(is_loaded());
  }
  EXPECT_FALSE(is_loaded()) << "the owner closes the library";

  {
    auto library = SharedLibrary::open(FIXTURE_LIBRARY);
    ASSERT_TRUE(library);
    library->release();
  }
  EXPECT_TRUE(is_loaded()) << "a released library stays loaded";
  // Undo the release (the look-up takes a reference too), so that a repeat starts with it unloaded.
  void* released = ::dlopen(FIXTURE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(released, nullptr);
  ::dlclose(released);
  ::dlclose(released);
  EXPECT_FALSE(is_loaded());

  const auto absent = SharedLibrary::open("/nonexistent/libabsent.so");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("/nonexistent/libabsent.so"), std::string::npos) << absent.error();
}

}  // namespace
}  // namespace quorix
