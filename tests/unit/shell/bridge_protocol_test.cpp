/*
 * Tests the bridge's message parsing, name checks, script and record builders, window argument
 * readers and private storage folder creation by feeding each one input and comparing its result.
 * parse_bridge_message returns a variant that holds either a BridgeMessage or a BridgeError. The
 * error keeps the call's id whenever the id could be read, so a faulty call can still be answered.
 * The PrivateDir fixture gives each folder test a fresh root under /tmp and removes it afterwards.
 * Tests that need root or a private mount namespace skip when the host cannot provide them.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "shell/bridge_protocol.hpp"
#include "shell/bridge_script.hpp"
#include "shell/private_dir.hpp"

namespace quorix::shell {
namespace {

// Each row pairs malformed text with the id and text the error must carry. The id stays empty
// until the text is an object with an integer "id", so the string "7" does not count. Once the id
// is read, later faults such as a missing or non-string cmd, or args that are not an object, still
// report it.
TEST(BridgeProtocol, RefusesMalformedMessagesNamingTheCallWhenItCan) {
  const struct {
    const char* text;
    std::optional<long long> id;
    const char* error;
  } cases[] = {
      {"not json", std::nullopt, "bridge message is not JSON"},
      {"[1,2]", std::nullopt, "bridge message is not a JSON object"},
      {R"({"cmd":"greet"})", std::nullopt, "bridge message has no integer id"},
      {R"({"id":"7","cmd":"greet"})", std::nullopt, "bridge message has no integer id"},
      {R"({"id":7})", 7, "bridge message names no command"},
      {R"({"id":7,"cmd":5})", 7, "bridge message names no command"},
      {R"({"id":7,"cmd":"greet","args":[1]})", 7, "arguments of command greet must be a JSON object"},
      {R"({"id":7,"cmd":"greet","args":"x"})", 7, "arguments of command greet must be a JSON object"},
  };
  // ASSERT_NE stops at the first row that parses as a message, and streaming c.text names the row
  // that failed.
  for (const auto& c : cases) {
    const auto parsed = parse_bridge_message(c.text);
    const auto* error = std::get_if<BridgeError>(&parsed);
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_EQ(error->id, c.id) << c.text;
    EXPECT_EQ(error->text, c.error) << c.text;
  }
}

// Keys other than id, cmd and args are ignored, as "extra" shows. Null args become an empty
// object, so handlers can read args without a null check.
TEST(BridgeProtocol, ReadsCallsAndBuiltinNames) {
  const auto parsed = parse_bridge_message(R"({"id":3,"cmd":"greet","args":{"name":"a"},"extra":1})");
  const auto* message = std::get_if<BridgeMessage>(&parsed);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->id, 3);
  EXPECT_EQ(message->cmd, "greet");
  EXPECT_EQ(message->args, (nlohmann::json{{"name", "a"}}));
  const auto no_args = parse_bridge_message(R"({"id":4,"cmd":"get_capture_status","args":null})");
  EXPECT_EQ(std::get<BridgeMessage>(no_args).args, nlohmann::json::object());

  // "greet" is not a builtin and yields an empty optional. "window.set_position" splits at the dot
  // into group "window" and operation "set_position".
  EXPECT_FALSE(builtin_name("greet"));
  const auto b = builtin_name("window.set_position");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->group, "window");
  EXPECT_EQ(b->operation, "set_position");
}

// The accepted samples use letters, digits, underscore, hyphen, colon and slash. The refused ones
// are the empty name, a space, a quote, a semicolon and multibyte UTF-8 bytes.
TEST(BridgeProtocol, EventNames) {
  for (const char* ok : {"audio_pcm_base64", "bluetooth://connection-lost", "window://focus-changed", "A-1"}) {
    EXPECT_TRUE(valid_event_name(ok)) << ok;
  }
  for (const char* bad : {"", "has space", "quote'", "semi;colon", "emoji\xF0\x9F\x98\x80"}) {
    EXPECT_FALSE(valid_event_name(bad)) << bad;
  }
}

// answer_record(id, ok, json) gives [0,id,ok,value] and event_record(name, payload) gives
// [1,name,payload]. The batch is parsed back as JSON to show that the quotes and parentheses of
// the hostile name stay inside a string.
TEST(BridgeScript, AnswersAndEventsGoAsJsonRecordsOfOnePlainCall) {
  // A hostile event name stays a string of the record.
  const std::string hostile = "a\"]);alert(1);([\"";
  const std::string batch = "[" + answer_record(12, false, "\"nope\"") + "," +
                            event_record(hostile, R"({"channel":"mic","data":"AAE="})") + "]";
  const auto records = nlohmann::json::parse(batch);
  EXPECT_EQ(records, nlohmann::json::parse(
                         R"([[0,12,false,"nope"],[1,"a\"]);alert(1);([\"",{"channel":"mic","data":"AAE="}]])"));
  // Nothing but the call and its JSON: anything more and the engine compiles every delivery.
  EXPECT_EQ(delivery_script("[1,\"e\",null]"), "window.__QUORIX_IPC__.__deliver([[1,\"e\",null]])");
  // ipc_script puts the label into a script string literal, so the quote inside "sub\"title" comes
  // out escaped.
  EXPECT_NE(ipc_script("sub\"title").find(R"(label: "sub\"title")"), std::string::npos);
}

// Wraps inner in `levels` nested arrays; for example, nested(2) is "[[1]]".
std::string nested(int levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// A depth scan refuses this message before it is parsed, yet id 9, which comes before the deep
// part, still reaches the error.
TEST(BridgeProtocol, DeepMessagesAreRefusedBeforeParsingAndKeepTheirId) {
  const std::string deep_args = R"({"id":9,"cmd":"event.emit","args":{"event":"e","payload":)" + nested(100000) + "}}";
  const auto deep = parse_bridge_message(deep_args);
  const auto* error = std::get_if<BridgeError>(&deep);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->id, 9);
  EXPECT_EQ(error->text, "bridge message nests deeper than 128 levels");

  // 128 levels in all are still a message: the outer object is the first of them.
  const std::string at_bound = R"({"id":1,"cmd":"c","args":{"p":)" + nested(126) + "}}";
  // The depth count here is 1 for the outer object, 1 for args and 126 for the arrays, which makes
  // 128 and is accepted. With 127 arrays the depth is 129 and the message is refused.
  EXPECT_TRUE(std::holds_alternative<BridgeMessage>(parse_bridge_message(at_bound)));
  const std::string over = R"({"id":1,"cmd":"c","args":{"p":)" + nested(127) + "}}";
  EXPECT_TRUE(std::holds_alternative<BridgeError>(parse_bridge_message(over)));
  // Brackets inside strings are text, not depth.
  const std::string in_text = R"({"id":2,"cmd":"c","args":{"p":")" + std::string(1000, '[') + R"("}})";
  // The depth scan must track quotes, because these 1000 brackets sit inside a string value.
  EXPECT_TRUE(std::holds_alternative<BridgeMessage>(parse_bridge_message(in_text)));
}

// When full parsing fails, a lighter scan still recovers the id. Only a top-level "id" key counts;
// keys inside strings or nested objects are skipped, and the last duplicate wins. A value that is
// not an integer fitting long long (1.5, "7", 20 digits) or a top-level array yields no id.
TEST(BridgeProtocol, UnreadableMessagesAreAnsweredWhenTheirIdCanBeRead) {
  const struct {
    const char* text;
    std::optional<long long> id;
  } cases[] = {
      {R"({"id":5,"cmd":"greet","args":{"name":"a\ud800b"}})", 5},  // lone surrogate escape
      {R"({"id":6,"cmd":"greet","args":{"w":[1e999]}})", 6},        // beyond the double range
      {R"( { "id" : -3 , "cmd":"greet","args":{)", -3},             // cut short
      {R"({"cmd":"x\"id\":4","id":12,"args":[})", 12},              // "id" inside a string is not the key
      {R"({"args":{"id":4},"cmd":"c","id":8,})", 8},                // nested "id" is not the call's
      {R"({"id":4,"id":11,"cmd":})", 11},                           // the last one counts
      {R"({"id":1.5,"cmd":})", std::nullopt},
      {R"({"id":"7","cmd":})", std::nullopt},
      {R"({"id":99999999999999999999,"cmd":})", std::nullopt},
      {R"([{"id":3}, 1e999])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_bridge_message(c.text);
    const auto* error = std::get_if<BridgeError>(&parsed);
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_EQ(error->id, c.id) << c.text;
    EXPECT_EQ(error->text, "bridge message is not JSON") << c.text;
  }
}

// The limits give the lowest value and the highest first and second values, here 0, 1920 and 1080.
// Each value is divided by divisor and its fraction dropped, so 600.9 gives 600 and 3840/2 gives
// 1920.
TEST(WindowArguments, SizesAndPositionsMustBeFiniteAndInRange) {
  const WindowPairLimits size{0, 1920, 1080};
  const auto read = [&](const nlohmann::json& args, double divisor = 1) {
    return read_window_pair(args, "window.set_size", "width", "height", divisor, size);
  };
  using Size = std::pair<int, int>;
  EXPECT_EQ(std::get<Size>(read({{"width", 800}, {"height", 600.9}})), Size(800, 600));
  EXPECT_EQ(std::get<Size>(read({{"width", 3840}, {"height", 2160}}, 2)), Size(1920, 1080));
  EXPECT_EQ(std::get<Size>(read({{"width", 1920}, {"height", 0}})), Size(1920, 0));
  // A number out of range is printed in the refusal as it came (1e+308, nan, inf). A missing
  // value, null or a string gets the "must be a number" text instead.
  const struct {
    nlohmann::json args;
    const char* text;
  } refused[] = {
      {{{"width", 32767}, {"height", 32767}},
       "window.set_size refused: width 32767 is not within 0 to 1920 logical pixels"},
      {{{"width", 1e308}, {"height", 1}},
       "window.set_size refused: width 1e+308 is not within 0 to 1920 logical pixels"},
      {{{"width", 10}, {"height", 1081}},
       "window.set_size refused: height 1081 is not within 0 to 1080 logical pixels"},
      {{{"width", -1}, {"height", 10}}, "window.set_size refused: width -1 is not within 0 to 1920 logical pixels"},
      {{{"width", std::nan("")}, {"height", 10}},
       "window.set_size refused: width nan is not within 0 to 1920 logical pixels"},
      {{{"width", std::numeric_limits<double>::infinity()}, {"height", 10}},
       "window.set_size refused: width inf is not within 0 to 1920 logical pixels"},
      {{{"width", nullptr}, {"height", 10}},
       "window.set_size refused: width must be a number from 0 to 1920 logical pixels"},
      {{{"width", "800"}, {"height", 10}},
       "window.set_size refused: width must be a number from 0 to 1920 logical pixels"},
      {{{"width", 10}}, "window.set_size refused: height must be a number from 0 to 1080 logical pixels"},
  };
  for (const auto& c : refused) {
    const auto result = read(c.args);
    const auto* text = std::get_if<std::string>(&result);
    ASSERT_NE(text, nullptr) << c.args.dump();
    EXPECT_EQ(*text, c.text);
  }
  // A physical size is checked after it is made logical: 2000 physical at scale 2 is 1000.
  EXPECT_TRUE(std::holds_alternative<Size>(read({{"width", 2000}, {"height", 2000}}, 2)));
  // The lower bound -32767 is inclusive, so -32768 is the first value refused.
  const auto position =
      read_window_pair({{"x", -32768}, {"y", 0}}, "window.set_position", "x", "y", 1, {-32767, 32767, 32767});
  EXPECT_EQ(std::get<std::string>(position),
            "window.set_position refused: x -32768 is not within -32767 to 32767 logical pixels");
}

// A string is returned, and null or a missing key gives nullopt. Any other type throws nlohmann's
// type_error instead of being treated as absent.
TEST(WindowArguments, OptionalTextsRefuseOtherTypes) {
  const nlohmann::json args = {{"title", "Save"}, {"default_path", 5}, {"none", nullptr}};
  EXPECT_EQ(optional_text_arg(args, "title"), "Save");
  EXPECT_EQ(optional_text_arg(args, "none"), std::nullopt);
  EXPECT_EQ(optional_text_arg(args, "missing"), std::nullopt);
  EXPECT_THROW(optional_text_arg(args, "default_path"), nlohmann::json::type_error);
}

// mode_of uses lstat, so it reads a link's own mode rather than its target's. It keeps only the
// permission bits, including setuid, setgid and sticky.
class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/private-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::filesystem::path root;
};

// The missing parents a and b are created as well, and the final folder is 0700. An existing 0755
// folder is tightened to 0700 with no error.
TEST_F(PrivateDir, CreatesOrTightensARealDirectory) {
  const auto fresh = root / "a" / "b" / "quorix-translator";
  EXPECT_EQ(make_private_dir(fresh), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  const auto open = root / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  EXPECT_EQ(make_private_dir(open), std::nullopt);
  EXPECT_EQ(mode_of(open), 0700u);
}

// A symbolic link is refused whether it points at a folder or at nothing. The target keeps 0755,
// the dangling target is never created, and the regular file keeps 0644.
TEST_F(PrivateDir, RefusesLinksAndFilesAndLeavesTheirTargetAlone) {
  const auto target = root / "target";
  std::filesystem::create_directory(target);
  ::chmod(target.c_str(), 0755);
  const auto link = root / "link";
  std::filesystem::create_directory_symlink(target, link);
  EXPECT_EQ(make_private_dir(link), "storage folder " + link.string() + " refused: it is a symbolic link");
  EXPECT_EQ(mode_of(target), 0755u);
  const auto dangling = root / "dangling";
  std::filesystem::create_symlink(root / "nowhere", dangling);
  EXPECT_EQ(make_private_dir(dangling), "storage folder " + dangling.string() + " refused: it is a symbolic link");
  EXPECT_FALSE(std::filesystem::exists(root / "nowhere"));
  const auto file = root / "file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(make_private_dir(file), "storage folder " + file.string() + " refused: it is not a directory");
  EXPECT_EQ(mode_of(file), 0644u);
}

// Whatever holds the name the write check would use (here a folder, which cannot be removed as a file)
// neither stops the check nor is touched by it.
TEST_F(PrivateDir, ANameTakenInTheFolderDoesNotStopTheWriteCheck) {
  const auto dir = root / "quorix-translator";
  std::filesystem::create_directory(dir);
  // A folder under the probe name that the write check expects, built from the pid and ending in
  // -0, must not stop the check. Afterwards only that folder remains, so whatever the check wrote
  // was removed.
  const auto taken = dir / (".quorix-write-test-" + std::to_string(::getpid()) + "-0");
  std::filesystem::create_directory(taken);
  EXPECT_EQ(make_private_dir(dir), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(taken));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{taken.filename()});
}

// Creation errors carry the system's reason: a regular file as parent gives "Not a directory". A
// parent with read and execute but no write gives "Permission denied", which is checked only for
// non-root users because root passes mode checks.
TEST_F(PrivateDir, AFolderThatCannotBeCreatedSaysSoWithTheSystemsReason) {
  const auto file = root / "file";
  std::fclose(std::fopen(file.c_str(), "w"));
  const auto below = file / "data" / "quorix-translator";
  EXPECT_EQ(make_private_dir(below), "storage folder " + below.string() + " cannot be created: Not a directory");
  const auto missing_parent = root / "gone" / "quorix-translator";
  std::filesystem::create_directory(root / "gone");
  std::filesystem::permissions(root / "gone", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_EQ(make_private_dir(missing_parent),
              "storage folder " + missing_parent.string() + " cannot be created: Permission denied");
  }
}

// Present and ours but not writable (a read-only mount: the superuser passes every permission test,
// so only a real write tells).
TEST_F(PrivateDir, AFolderThatCannotBeWrittenIsRefused) {
  const auto dir = root / "quorix-translator";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  // The forked child reports its result as text through this pipe, and "<skip>" means the
  // namespace or the mounts could not be set up.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string text = "<skip>";
    // A new mount namespace with private propagation keeps the read-only tmpfs out of the parent's
    // view. Mounted over dir, it leaves the folder present, owned and 0700, yet the real write
    // fails.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, "mode=0700") == 0) {
      text = make_private_dir(dir).value_or("<accepted>");
    }
    // _exit skips atexit handlers and gtest teardown, so the forked child does not run the
    // fixture's cleanup a second time.
    [[maybe_unused]] const ssize_t n = ::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  // read returns 0 only once every write end is closed. The parent closed its own copy above, so
  // this loop ends when the child exits.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  if (text == "<skip>") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(text, "storage folder " + dir.string() + " cannot be written: Read-only file system");
}

// Giving the folder to uid 65534 needs root. The folder is refused and its mode stays 0755.
TEST_F(PrivateDir, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const auto theirs = root / "theirs";
  std::filesystem::create_directory(theirs);
  ::chmod(theirs.c_str(), 0755);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(make_private_dir(theirs), "storage folder " + theirs.string() + " refused: it belongs to another user");
  EXPECT_EQ(mode_of(theirs), 0755u);
}

}  // namespace
}  // namespace quorix::shell
