#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace quillvex::config {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// ---- Path ----------------------------------------------------------------

struct PathCase {
  const char* name;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::string want;  // the path, or the whole error text
  bool isError = false;
};

TEST(ConfigPath, ChoosesFolderFromEnvironment) {
  const PathCase cases[] = {
      {"absolute xdg", "/tmp/x", "/home/u", "/tmp/x/quillvex/agent.yaml"},
      {"relative xdg ignored", "rel/dir", "/home/u", "/home/u/.config/quillvex/agent.yaml"},
      {"empty xdg", "", "/home/u", "/home/u/.config/quillvex/agent.yaml"},
      {"unset xdg", std::nullopt, "/home/u/", "/home/u/.config/quillvex/agent.yaml"},
      {"cleaned", "/a//b/./c/../", "/home/u", "/a/b/quillvex/agent.yaml"},
      {"relative home", std::nullopt, "h/../x", "x/.config/quillvex/agent.yaml"},
      {"neither", "", "",
       "cannot determine config directory: neither $XDG_CONFIG_HOME nor $HOME are defined\n"
       "$HOME is not defined",
       true},
      {"relative xdg, no home", "rel", std::nullopt,
       "cannot determine config directory: path in $XDG_CONFIG_HOME is relative\n"
       "$HOME is not defined",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got = filePath();
    if (c.isError) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ConfigPath, EveryOperationFailsWithoutAFolder) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "");
  ScopedEnv home("HOME", std::nullopt);
  const std::string want =
      "cannot determine config directory: neither $XDG_CONFIG_HOME nor $HOME are defined\n"
      "$HOME is not defined";
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), want);
  auto saved = save(Config{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), want);
  auto removed = remove();
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(), want);
}

// ---- File operations -------------------------------------------------------

class ConfigFile : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.path() + "/cfg/quillvex"; }
  std::string file() const { return dir() + "/agent.yaml"; }
  void writeConfig(const std::string& text, int mode = 0600) {
    std::filesystem::create_directories(dir());
    writeFile(file(), text, mode);
  }

  TempDir tmp_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", tmp_.path() + "/cfg"};
  ScopedEnv home_{"HOME", tmp_.path() + "/home"};
  ScopedUmask umask_{022};
};

const Config kSample{"https://api.example.com", "wss://gw.example.com/ws", "tok-secret", "12345",
                     "my laptop"};

TEST_F(ConfigFile, SaveWritesOneLinePerFieldInOrder) {
  ASSERT_TRUE(save(kSample).has_value());
  EXPECT_EQ(readFile(file()),
            "api_url: https://api.example.com\n"
            "gateway_url: wss://gw.example.com/ws\n"
            "agent_token: tok-secret\n"
            "host_id: \"12345\"\n"
            "device_name: my laptop\n");
  auto back = load();
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, kSample);
}

TEST_F(ConfigFile, SaveCreatesPrivateFolderAndFile) {
  ASSERT_TRUE(save(kSample).has_value());
  EXPECT_EQ(modeOf(tmp_.path() + "/cfg"), 0700u);
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"agent.yaml"});
}

TEST_F(ConfigFile, SaveKeepsModesOfExistingFolderAndFile) {
  writeConfig("host_id: old\n", 0640);
  ::chmod(dir().c_str(), 0750);
  ASSERT_TRUE(save(kSample).has_value());
  EXPECT_EQ(modeOf(dir()), 0750u);
  EXPECT_EQ(modeOf(file()), 0640u);
  EXPECT_EQ(load()->hostID, "12345");
}

TEST_F(ConfigFile, SaveFollowsASymbolicLink) {
  std::filesystem::create_directories(dir());
  const std::string real = tmp_.path() + "/real.yaml";
  writeFile(real, "host_id: old\n", 0600);
  ASSERT_EQ(::symlink(real.c_str(), file().c_str()), 0);
  ASSERT_TRUE(save(kSample).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(real), *marshal(kSample));
}

TEST_F(ConfigFile, SaveRefusesTextThatIsNotUTF8AndLeavesTheFile) {
  writeConfig("host_id: old\n");
  Config bad = kSample;
  bad.deviceName = "caf\xe9";
  auto r = save(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "marshal config: device_name: invalid UTF-8");
  EXPECT_EQ(readFile(file()), "host_id: old\n");
}

TEST_F(ConfigFile, SaveIntoAFileInPlaceOfTheFolderFails) {
  writeFile(tmp_.path() + "/cfg", "", 0600);
  auto r = save(kSample);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "create config dir: mkdir " + tmp_.path() + "/cfg: not a directory");
}

// Runs fn in a forked child and returns what it wrote to the pipe. The child
// may change its uid or limits without touching the test process.
std::string inChild(const std::function<std::string()>& fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = fn();
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

std::string saveResult(const Config& cfg) {
  auto r = save(cfg);
  return r ? std::string("ok") : r.error().text();
}

TEST_F(ConfigFile, FailedWriteLeavesTheEarlierFileWhole) {
  const std::string earlier = *marshal(kSample);
  writeConfig(earlier);
  Config big = kSample;
  big.agentToken.assign(4096, 'x');
  // A file-size limit below the new text makes the write itself fail.
  std::string got = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      64, 64
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    return saveResult(big);
  });
  EXPECT_EQ(got, "write config: write " + file() + ": file too large");
  EXPECT_EQ(readFile(file()), earlier);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"agent.yaml"});
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(ConfigFile, UnwritableFolderLeavesTheEarlierFileWhole) {
  const std::string earlier = *marshal(kSample);
  writeConfig(earlier, 0666);
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod((tmp_.path() + "/cfg").c_str(), 0755);
  ::chmod(dir().c_str(), 0555);
  Config changed = kSample;
  changed.gatewayURL = "wss://other.example.com";
  std::string got;
  if (::geteuid() == 0) {
    // Root writes anywhere; the save runs as nobody instead.
    got = inChild([&] {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("setuid failed");
      return saveResult(changed);
    });
  } else {
    got = saveResult(changed);
  }
  EXPECT_EQ(got, "write config: open " + file() + ": permission denied");
  EXPECT_EQ(readFile(file()), earlier);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"agent.yaml"});
}

TEST_F(ConfigFile, LoadReportsMissingFile) {
  auto r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "config not found at " + file() + " \xE2\x80\x94 run 'quillvex register' first");
}

// Load, bounded: a FIFO in place of the file used to block the open forever,
// so the call runs on its own thread and a writer releases it on timeout.
std::string loadWithin(const std::string& fifoToRelease, std::chrono::seconds limit) {
  auto done = std::async(std::launch::async, [] {
    auto r = load();
    return r ? std::string("ok") : r.error().text();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "Load blocked";
    int w = ::open(fifoToRelease.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  return done.get();
}

TEST_F(ConfigFile, LoadReadsOnlyABoundedRegularFile) {
  const std::string good = *marshal(kSample);
  // A comment pads a valid file to an exact size.
  auto padded = [&](std::size_t size) {
    return good + "#" + std::string(size - good.size() - 2, 'x') + "\n";
  };
  const std::string notRegular = "read config: " + file() + ": not a regular file";
  const std::string tooLarge = "read config: " + file() + ": file too large";
  struct Case {
    const char* name;
    std::function<void()> place;  // puts something at file()
    std::string want;             // "ok" or the error text
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, notRegular},
      {"symlink to an endless device",
       [&] { ASSERT_EQ(::symlink("/dev/zero", file().c_str()), 0); }, notRegular},
      {"symlink to an empty device", [&] { ASSERT_EQ(::symlink("/dev/null", file().c_str()), 0); },
       notRegular},
      {"directory", [&] { std::filesystem::create_directories(file()); }, notRegular},
      {"one byte too large", [&] { writeFile(file(), padded(kMaxConfigSize + 1), 0600); },
       tooLarge},
      {"largest size", [&] { writeFile(file(), padded(kMaxConfigSize), 0600); }, "ok"},
      {"symlink to a regular file",
       [&] {
         writeFile(tmp_.path() + "/real.yaml", good, 0600);
         ASSERT_EQ(::symlink((tmp_.path() + "/real.yaml").c_str(), file().c_str()), 0);
       },
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    c.place();
    EXPECT_EQ(loadWithin(file(), std::chrono::seconds(20)), c.want);
    if (c.want == "ok") {
      EXPECT_EQ(*load(), kSample);
    }
  }
}

TEST_F(ConfigFile, LoadReportsUnreadableFile) {
  writeConfig("host_id: x\n", 0600);
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod((tmp_.path() + "/cfg").c_str(), 0755);
  ::chmod(dir().c_str(), 0755);
  auto loadResult = [] {
    auto r = load();
    return r ? std::string("ok") : r.error().text();
  };
  std::string got;
  if (::geteuid() == 0) {
    got = inChild([&] {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("setuid failed");
      return loadResult();
    });
  } else {
    ::chmod(file().c_str(), 0);
    got = loadResult();
  }
  EXPECT_EQ(got, "read config: open " + file() + ": permission denied");
}

TEST_F(ConfigFile, LoadWrapsParseErrors) {
  writeConfig("- a\n- b\n");
  auto r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "parse config: yaml: line 1: expected a mapping, found a sequence");
}

TEST_F(ConfigFile, RemoveTwiceSucceedsAndKeepsFolder) {
  ASSERT_TRUE(save(kSample).has_value());
  EXPECT_TRUE(remove().has_value());
  EXPECT_TRUE(remove().has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(std::filesystem::is_directory(dir()));
}

TEST_F(ConfigFile, RemoveReportsOtherFailures) {
  std::filesystem::create_directories(file());
  auto r = remove();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "remove config: remove " + file() + ": is a directory");
}

// ---- Reading ---------------------------------------------------------------

struct ParseCase {
  const char* name;
  std::string text;
  Config want;
  std::string error;  // non-empty: the expected error text
};

TEST(ConfigUnmarshal, ReadsScalarsAndRejectsOtherShapes) {
  const ParseCase cases[] = {
      {"empty file", "", {}, ""},
      {"comments only", "# nothing here\n", {}, ""},
      {"document marker", "---\n", {}, ""},
      {"extra key ignored",
       "host_id: h1\nextra: [1, 2]\nzone: {a: b}\n",
       {"", "", "", "h1", ""},
       ""},
      {"nulls give empty fields",
       "api_url:\ngateway_url: ~\nagent_token: null\nhost_id: NULL\n",
       {},
       ""},
      {"quoted null is text",
       "host_id: \"null\"\ndevice_name: 'yes'\n",
       {"", "", "", "null", "yes"},
       ""},
      {"plain number is its text",
       "host_id: 0x1F\ndevice_name: 1.50\n",
       {"", "", "", "0x1F", "1.50"},
       ""},
      {"keys match exactly", "Host_ID: h1\n", {}, ""},
      {"flow mapping", "{api_url: a, host_id: b}", {"a", "", "", "b", ""}, ""},
      {"list", "- a\n", {}, "yaml: line 1: expected a mapping, found a sequence"},
      {"scalar", "just text\n", {}, "yaml: line 1: expected a mapping, found a scalar"},
      {"nested value",
       "api_url: x\nhost_id:\n  a: b\n",
       {},
       "yaml: line 3: cannot read a mapping as the text of host_id"},
      {"duplicate key",
       "host_id: a\nhost_id: b\n",
       {},
       "yaml: line 2: mapping key \"host_id\" already defined at line 1"},
      {"syntax error", "host_id: a: b\n", {}, "yaml: line 1: illegal map value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unmarshal(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// ---- Writing ---------------------------------------------------------------

TEST(ConfigMarshal, QuotesExactlyWhatYAMLWouldNotReadAsText) {
  const std::pair<std::string, std::string> cases[] = {
      // plain
      {"https://api.example.com:8443/v1?x=1#frag", "https://api.example.com:8443/v1?x=1#frag"},
      {"my laptop", "my laptop"},
      {"host-1", "host-1"},
      {"a#b", "a#b"},
      {"say \"hi\"", "say \"hi\""},
      {"it's", "it's"},
      {"caf\xC3\xA9 \xE2\x98\x95", "caf\xC3\xA9 \xE2\x98\x95"},
      {"3f2a9c1e-0b7d-4e8a-9f00-1c2d3e4f5a6b", "3f2a9c1e-0b7d-4e8a-9f00-1c2d3e4f5a6b"},
      {"0x", "0x"},
      {"1a", "1a"},
      {"+0o7", "+0o7"},
      {"2024-5-1", "2024-5-1"},
      // null, booleans, numbers, timestamps, merge and value keys
      {"", "\"\""},
      {"~", "\"~\""},
      {"Null", "\"Null\""},
      {"yes", "\"yes\""},
      {"Off", "\"Off\""},
      {"y", "\"y\""},
      {"N", "\"N\""},
      {"TRUE", "\"TRUE\""},
      {"12345", "\"12345\""},
      {"-12", "\"-12\""},
      {"007", "\"007\""},
      {"1_000", "\"1_000\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"0b1010", "\"0b1010\""},
      {"1:30", "\"1:30\""},
      {"190:20:30.15", "\"190:20:30.15\""},
      {"1.5", "\"1.5\""},
      {"1e3", "\"1e3\""},
      {"-1.5E+3", "\"-1.5E+3\""},
      {".5", "\".5\""},
      {"1.", "\"1.\""},
      {"1.2.3", "\"1.2.3\""},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {"2024-05-01", "\"2024-05-01\""},
      {"2001-12-14t21:59:43.10-05:00", "\"2001-12-14t21:59:43.10-05:00\""},
      {"2001-12-14 21:59:43.10 -5", "\"2001-12-14 21:59:43.10 -5\""},
      {"<<", "\"<<\""},
      {"=", "\"=\""},
      // not plain scalars
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"-dash", "\"-dash\""},
      {"?q", "\"?q\""},
      {":c", "\":c\""},
      {"*alias", "\"*alias\""},
      {"&anchor", "\"&anchor\""},
      {"!tag", "\"!tag\""},
      {"%pct", "\"%pct\""},
      {"@at", "\"@at\""},
      {"`tick", "\"`tick\""},
      {"[x", "\"[x\""},
      {"{x", "\"{x\""},
      {"#c", "\"#c\""},
      {"|bar", "\"|bar\""},
      {">gt", "\">gt\""},
      {"'q", "\"'q\""},
      {"\"q", "\"\\\"q\""},
      {",c", "\",c\""},
      {"a: b", "\"a: b\""},
      {"a:\tb", "\"a:\\tb\""},
      {"key:", "\"key:\""},
      {"a #b", "\"a #b\""},
      {"back\\slash: x", "\"back\\\\slash: x\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"cr\r", "\"cr\\r\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x1b\x7f", "\"\\x01\\e\\x7F\""},
      {"nel\xC2\x85", "\"nel\\x85\""},
      {"c1\xC2\x9B", "\"c1\\x9B\""},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "\"ls\\Lps\\P\""},
      {"bom\xEF\xBB\xBF", "\"bom\\uFEFF\""},
  };
  for (const auto& [value, want] : cases) {
    Config cfg;
    cfg.hostID = value;
    auto text = marshal(cfg);
    ASSERT_TRUE(text.has_value()) << value;
    EXPECT_EQ(*text, "api_url: \"\"\ngateway_url: \"\"\nagent_token: \"\"\nhost_id: " + want +
                         "\ndevice_name: \"\"\n")
        << value;
    auto back = unmarshal(*text);
    ASSERT_TRUE(back.has_value()) << value << ": " << back.error().text();
    EXPECT_EQ(back->hostID, value) << "round trip of " << *text;
  }
}

TEST(ConfigMarshal, EveryFieldRoundTripsThroughTheFile) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
  const Config cfg{"http://localhost:8080", "", "a:b #c", "0", "\xE2\x80\x94 \"x\" \\"};
  ASSERT_TRUE(save(cfg).has_value());
  auto back = load();
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, cfg);
}

}  // namespace
}  // namespace quillvex::config
