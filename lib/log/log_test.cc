/*
 * Tests for the vlog logger: thresholds inherited along dotted names, cached thresholds that
 * follow later configuration, one logger per name, sink replacement and filtering, record text,
 * and the default standard-error sink, including whole-record writes from many threads. Loggers
 * and the sink are process-wide, so the LogTest fixture restores the root threshold and sink after
 * each test, and each test uses its own logger names. Output to standard error is checked by
 * pointing that descriptor at a pipe that a reader thread drains.
 */
#include "lib/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vlog {
namespace {

// An owned copy of a Record, whose string_views are only read while the sink runs, so capture()
// copies them into strings before storing.
struct Captured {
  std::string logger;
  Level level;
  std::string message;
  bool operator==(const Captured&) const = default;
};

// Restores the root threshold and the sink after each test; loggers are process-wide,
// so every test uses names of its own.
class LogTest : public ::testing::Test {
 protected:
  // Tests change the root threshold freely; TearDown puts back the value saved here.
  void SetUp() override { saved_root_ = root_level(); }
  void TearDown() override {
    set_root_level(saved_root_);
    // Only a sink that capture() replaced is put back; otherwise saved_sink_ is empty, and
    // installing it would drop every record in later tests.
    if (replaced_) set_sink(std::move(saved_sink_));
  }
  void capture() {
    // The sink captures `this`, so TearDown must replace it before the fixture is destroyed.
    saved_sink_ = set_sink([this](const Record& r) {
      records_.push_back({std::string(r.logger), r.level, std::string(r.message)});
    });
    replaced_ = true;
  }

  std::vector<Captured> records_;

 private:
  Level saved_root_ = Level::warning;
  Sink saved_sink_;
  bool replaced_ = false;
};

// Runs `body` with standard error sent into a pipe and returns what was written.
template <typename Body>
std::string capture_stderr(Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::string out;
  // The reader runs while `body` writes, so a pipe that fills up never blocks the writers; the
  // threads test writes about 1600 lines of over 300 bytes, roughly 500 KB.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  });
  body();
  ::dup2(saved, STDERR_FILENO);  // closes the pipe's last write end
  ::close(saved);
  // read returns 0 only once no write end stays open; the dup2 above closed the last one, so the
  // reader's loop ends and the join returns.
  reader.join();
  ::close(fds[0]);
  return out;
}

TEST_F(LogTest, RootThresholdIsWarningUntilSet) {
  // Every test restores the root threshold, so this sees the process default.
  EXPECT_EQ(root_level(), Level::warning);
  // No level is set on this logger and no ancestor was made, so it falls back to the root's
  // warning.
  EXPECT_EQ(get("fresh.logger").effective_level(), Level::warning);
}

TEST_F(LogTest, ThresholdsInheritAlongDottedNames) {
  // The root's error is what "inhx" and "other" get: "inhx" starts with "inh" but has no dot after
  // it, so it is no child of "inh".
  set_root_level(Level::error);
  get("inh").set_level(Level::info);
  get("inh.a.b").set_level(Level::debug);
  get("inh.c").set_level(Level::critical);
  get("inh.c.d").set_level(std::nullopt);  // explicitly "inherit"
  // "inh.x" is never made: its child still finds "inh" by name.

  struct Row {
    const char* name;
    Level expected;
  } rows[] = {
      {"inh", Level::info},                 // own level
      {"inh.a", Level::info},               // parent's
      {"inh.a.b", Level::debug},            // own level below the parent's
      {"inh.a.b.c", Level::debug},          // nearest ancestor, not the top one
      {"inh.c.d", Level::critical},         // reset to inherit
      {"inh.x.y", Level::info},             // ancestor skipped that was never made
      {"inhx", Level::error},               // a name prefix that is not a dotted ancestor
      {"other", Level::error},              // root
      {"neo4j.notifications", Level::error}, // any name works
  };
  for (const Row& row : rows) {
    EXPECT_EQ(get(row.name).effective_level(), row.expected) << row.name;
  }
}

TEST_F(LogTest, CachedThresholdFollowsLaterConfiguration) {
  // The leaf is made before any change, so each check below shows that a cached threshold is
  // dropped after a root or ancestor change.
  Logger& leaf = get("cache.mid.leaf");
  set_root_level(Level::critical);
  EXPECT_EQ(leaf.effective_level(), Level::critical);
  EXPECT_FALSE(leaf.enabled(Level::error));

  set_root_level(Level::debug);
  EXPECT_TRUE(leaf.enabled(Level::debug)) << "root change after the level was cached";

  get("cache.mid").set_level(Level::warning);
  EXPECT_EQ(leaf.effective_level(), Level::warning) << "ancestor change after caching";

  get("cache.mid").set_level(std::nullopt);
  EXPECT_EQ(leaf.effective_level(), Level::debug) << "ancestor reset to inherit";
}

TEST_F(LogTest, GetReturnsOneLoggerPerName) {
  Logger& a = get("same.name");
  // Equal addresses show that get hands back the same object for a name.
  EXPECT_EQ(&a, &get("same.name"));
  EXPECT_NE(&a, &get("same.name2"));
  EXPECT_EQ(a.name(), "same.name");
}

TEST_F(LogTest, SinkReceivesRecordsAtOrAboveThresholdInOrder) {
  capture();
  Logger& log = get("sink.test");
  log.set_level(Level::info);
  // Both debug() and log(Level::debug) fall below the info threshold; the captured list also
  // checks that records keep their order.
  log.debug("dropped");
  log.info("one");
  log.warning("two");
  log.error("three");
  log.critical("four");
  log.log(Level::debug, "dropped too");
  const std::vector<Captured> expected = {
      {"sink.test", Level::info, "one"},
      {"sink.test", Level::warning, "two"},
      {"sink.test", Level::error, "three"},
      {"sink.test", Level::critical, "four"},
  };
  EXPECT_EQ(records_, expected);
}

TEST_F(LogTest, SetSinkReturnsThePreviousOneAndEmptyDropsAll) {
  capture();
  Logger& log = get("sink.swap");
  log.set_level(Level::debug);

  std::vector<std::string> second;
  // `mine` receives the capture sink that this call replaces, not the lambda passed in.
  Sink mine = set_sink([&](const Record& r) { second.emplace_back(r.message); });
  log.info("to second");
  Sink previous = set_sink(Sink());  // drop everything
  log.info("to nobody");
  set_sink(std::move(mine));  // the capture sink again
  log.info("to first");
  ASSERT_TRUE(previous);
  // `previous` is the `second` lambda that the empty sink replaced; calling it directly shows a
  // returned sink still works.
  previous(Record{"x", Level::info, "direct"});

  EXPECT_EQ(second, (std::vector<std::string>{"to second", "direct"}));
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].message, "to first");
}

TEST_F(LogTest, FormatIsLevelNameColonMessage) {
  struct Row {
    Level level;
    const char* message;
    const char* expected;
  } rows[] = {
      {Level::debug, "Prompt: hi...", "DEBUG: Prompt: hi...\n"},
      {Level::info, "", "INFO: \n"},
      {Level::warning, "a: b", "WARNING: a: b\n"},
      {Level::error, "two\nlines", "ERROR: two\nlines\n"},
      {Level::critical, "x", "CRITICAL: x\n"},
      {static_cast<Level>(25), "odd", "Level 25: odd\n"},
  };
  // An empty message and an embedded newline pass through unchanged; 25 lies between info and
  // warning, has no name, and gets the numeric form.
  for (const Row& row : rows) {
    EXPECT_EQ(format_record(Record{"any", row.level, row.message}), row.expected) << row.expected;
  }
}

TEST_F(LogTest, DefaultSinkWritesToStandardError) {
  Logger& log = get("stderr.test");
  log.set_level(Level::debug);
  // No capture() here, so the default sink is active; the debug threshold lets the first record
  // through.
  const std::string out = capture_stderr([&] {
    log.debug("first");
    log.warning("second");
  });
  EXPECT_EQ(out, "DEBUG: first\nWARNING: second\n");
}

TEST_F(LogTest, ConcurrentRecordsDoNotInterleave) {
  Logger& log = get("stderr.threads");
  log.set_level(Level::debug);
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  // Long enough that a record written in pieces would be split by other threads' writes.
  const std::string pad(300, '.');
  const std::string out = capture_stderr([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          log.info("t" + std::to_string(t) + " r" + std::to_string(i) + " " + pad);
        }
      });
    }
    for (auto& th : threads) th.join();
  });

  std::set<std::string> lines;
  std::size_t start = 0;
  // The lines go into a set, so a lost, duplicated or garbled line leaves a count below 1600 or a
  // wanted line missing.
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.insert(out.substr(start, nl - start));
  }
  // `start` reaches the end only if the output ends with a line end.
  EXPECT_EQ(start, out.size()) << "text after the last line end";
  // 8 threads × 200 records = 1600 distinct lines expected.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRecords; ++i) {
      const std::string want = "INFO: t" + std::to_string(t) + " r" + std::to_string(i) + " " + pad;
      ASSERT_TRUE(lines.count(want)) << want.substr(0, 20);
    }
  }
}

}  // namespace
}  // namespace vlog
