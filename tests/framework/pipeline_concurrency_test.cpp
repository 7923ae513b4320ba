// The publishing pipeline: non-blocking publish with counted drops, client
// lifetime, the output worker's retry with back-off, draining, the periodic
// report, and building the pipeline from the configuration.
#include "framework/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/virtual_time_base.h"
#include "framework/log.h"
#include "framework/support/temp_dir.h"

namespace velkarin::framework {
namespace {

using base::kSecond;
using nlohmann::json;
using ::testing::HasSubstr;

// Runs publishing pipelines against a scripted output and a virtual clock, then checks their
// counts and documents. Events go from a client into a bounded queue; the worker begun by Start
// hands them to the output in batches, and Stats tells what was published, dropped or failed. The
// test thread and the worker meet in OutputControl under its mutex. Where batch contents matter,
// events are published before Start and read after Drain. Tests about time wait until the expected
// sleepers are on the clock before they advance it. The last tests build pipelines from YAML and
// read what the file and console outputs wrote.
const AgentRecord kAgent{"edge-7", "velkarin", "2.3.5", "host-a", "id-1", "eph-1"};

// Real-time bound on waiting for the worker, so a broken test fails instead
// of hanging. Nothing asserts how long anything takes.
constexpr auto kPatience = std::chrono::seconds(20);

// An output the test controls: it records every write attempt, can fail the
// next attempts or every attempt, and can hold writes at a gate.
struct OutputControl {
  // Guards the plain fields below. It is not recursive, so a predicate for WaitFor or a change for
  // Set must use the fields directly; calling Attempts() there would deadlock. Tests read attempts
  // without it only after Drain has returned.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> attempts;
  std::size_t written_events = 0;
  int fail_next = 0;
  bool fail_always = false;
  bool gate_closed = false;

  template <class Pred>
  bool WaitFor(Pred pred) {
    // The predicate runs with mu held. The result is false if it still does not hold after
    // kPatience, so callers assert on it.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return pred(); });
  }
  void Set(auto&& change) {
    std::lock_guard lock(mu);
    change();
    cv.notify_all();
  }
  std::size_t Attempts() {
    std::lock_guard lock(mu);
    return attempts.size();
  }
};

// Passes every write to the shared control. The pipeline owns the output while the fixture keeps
// the control, so the records do not depend on the output's lifetime.
class FakeOutput : public outputs::Output {
 public:
  explicit FakeOutput(std::shared_ptr<OutputControl> control, bool discards = false)
      : control_(std::move(control)), discards_(discards) {}
  std::string_view Name() const override { return "fake"; }
  bool Discards() const override { return discards_; }
  base::Status Write(std::string_view documents) override {
    std::unique_lock lock(control_->mu);
    // Waits without a time limit, so a test that closes the gate has to open it again before it
    // drains the pipeline.
    control_->cv.wait(lock, [&] { return !control_->gate_closed; });
    control_->attempts.emplace_back(documents);
    // The lock is still held here, so a waiter can look only once Write has returned. It never
    // sees a successful attempt whose events are missing from written_events.
    control_->cv.notify_all();
    if (control_->fail_always || control_->fail_next > 0) {
      // With fail_always set this goes below zero, which still means that no counted failure is
      // left.
      --control_->fail_next;
      return base::MakeError("disk on fire");
    }
    control_->written_events += static_cast<std::size_t>(std::count(documents.begin(), documents.end(), '\n'));
    return {};
  }

 private:
  std::shared_ptr<OutputControl> control_;
  bool discards_;
};

// Puts n into the time stamp as well as the field: n = 4 gives the fraction .123456705. A test can
// so tie a document back to its event.
Event NumberedEvent(int n) {
  Event e;
  // 2024-05-01T12:00:00.123456701Z onwards.
  e.timestamp = base::WallTime::FromUnixNanos(1'714'564'800'123'456'701 + n);
  e.fields["n"] = n;
  return e;
}

// Keeps the order of the lines, so one comparison checks contents and sequence. A line that is not
// JSON, or has no n, throws.
std::vector<int> NumbersIn(const std::string& documents) {
  std::vector<int> numbers;
  std::istringstream lines(documents);
  for (std::string line; std::getline(lines, line);) numbers.push_back(json::parse(line).at("n"));
  return numbers;
}

class PipelineTest : public ::testing::Test {
 protected:
  // The pipeline comes back unstarted, so a test can fill the queue before a worker takes from it.
  // Back-off, report and drain limit run on time_ and move only when the test advances it.
  std::unique_ptr<EventPipeline> Make(std::size_t queue_events, std::size_t bulk = 2048,
                                      base::Duration backoff_max = 60 * kSecond, bool discards = false) {
    PipelineOptions options;
    options.time = &time_;
    options.backoff_max = backoff_max;
    return std::make_unique<EventPipeline>(std::make_unique<FakeOutput>(control_, discards),
                                           Processors::FromConfig(YAML::Node(), kAgent).value(),
                                           PipelineSettings{queue_events, bulk}, options);
  }
  std::shared_ptr<Client> ConnectTo(EventPipeline& pipeline) {
    auto client = pipeline.Connect({PublishMode::kDropIfFull});
    EXPECT_TRUE(client.ok());
    return client.value();
  }
  // The stats once the counts add up to `total` events (the worker reports
  // a batch's outcome after writing it).
  PublishStats SettledStats(EventPipeline& pipeline, std::uint64_t total) {
    // 20000 sleeps of 1 ms come to at least 20 seconds of real time. After that the latest stats
    // are returned as they stand, and the caller's expectations fail on them.
    for (int i = 0; i < 20000; ++i) {
      const auto s = pipeline.Stats();
      // Failed events are left out of the sum: each is later published or dropped as well and
      // would count twice.
      if (s.published + s.dropped >= total) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pipeline.Stats();
  }

  // A fixture member outlives the pipelines local to a test body, so the pointer in
  // PipelineOptions stays valid for as long as they run.
  base::VirtualTimeBase time_;
  std::shared_ptr<OutputControl> control_ = std::make_shared<OutputControl>();
};

// --- publishing never blocks ---

TEST_F(PipelineTest, FullQueueDropsAndCountsWithoutBlocking) {
  auto pipeline = Make(4);
  auto client = ConnectTo(*pipeline);
  // A full queue refuses the newcomer and keeps what it has: 0 to 3 stay, 4 to 9 are dropped.
  for (int i = 0; i < 10; ++i) client->Publish(NumberedEvent(i));  // nobody takes them yet
  EXPECT_EQ(pipeline->Stats().dropped, 6u);

  pipeline->Start();
  // The limit is virtual time and nothing advances the clock here, so Drain ends by emptying the
  // queue and not by running out.
  EXPECT_TRUE(pipeline->Drain(5 * kSecond));
  const PublishStats s = pipeline->Stats();
  EXPECT_EQ(s.published, 4u);
  EXPECT_EQ(s.dropped, 6u);
  ASSERT_EQ(control_->attempts.size(), 1u);
  EXPECT_EQ(NumbersIn(control_->attempts[0]), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(PipelineTest, ManyProducersAgainstAStuckOutputNeverBlock) {
  auto pipeline = Make(64, 16);
  control_->Set([&] { control_->gate_closed = true; });
  pipeline->Start();
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        auto client = ConnectTo(*pipeline);
        for (int i = 0; i < kEach; ++i) client->Publish(NumberedEvent(p * kEach + i));
      });
    }
  }  // every producer returned although the output is stuck
  // Of 8 * 2000 = 16000 events at most 64 queued and 16 in a batch are kept, so at least 15920 are
  // dropped. How many the worker has picked up depends on timing, hence a lower bound.
  const auto stuck = pipeline->Stats();
  EXPECT_EQ(stuck.published, 0u);
  // At most one batch in the worker's hands and a full queue were kept.
  EXPECT_GE(stuck.dropped, static_cast<std::uint64_t>(kProducers * kEach - 64 - 16));

  control_->Set([&] { control_->gate_closed = false; });
  EXPECT_TRUE(pipeline->Drain(5 * kSecond));
  const auto s = pipeline->Stats();
  EXPECT_EQ(s.published + s.dropped, static_cast<std::uint64_t>(kProducers * kEach));
  EXPECT_EQ(s.published, control_->written_events);
  EXPECT_EQ(s.failed, 0u);
}

// An output that throws events away is not written to for what is published
// while the worker runs, yet every event is counted once: as published
// while the pipeline runs, as dropped once it has stopped. What was queued
// before the start still goes through the worker.
TEST_F(PipelineTest, DiscardingOutputCountsEveryEventOnceWithoutWritingIt) {
  auto pipeline = Make(4, 2048, 60 * kSecond, /*discards=*/true);
  auto client = ConnectTo(*pipeline);
  for (int i = 0; i < 3; ++i) client->Publish(NumberedEvent(i));
  pipeline->Start();
  // Makes sure the queued events have been written, so those published next find the worker
  // running and the queue empty.
  ASSERT_TRUE(control_->WaitFor([&] { return control_->written_events == 3; })) << control_->written_events;
  for (int i = 3; i < 103; ++i) client->Publish(NumberedEvent(i));  // far more than the queue holds
  const PublishStats running = SettledStats(*pipeline, 103);
  EXPECT_EQ(running.published, 103u);
  EXPECT_EQ(running.dropped, 0u);
  EXPECT_TRUE(pipeline->Drain(5 * kSecond));
  client->Publish(NumberedEvent(103));
  const PublishStats s = pipeline->Stats();
  EXPECT_EQ(s.published, 103u);
  EXPECT_EQ(s.dropped, 1u);
  ASSERT_EQ(control_->Attempts(), 1u);
  EXPECT_EQ(NumbersIn(control_->attempts[0]), (std::vector<int>{0, 1, 2}));
}

TEST_F(PipelineTest, ClosedClientDropsWhileOthersPublish) {
  auto pipeline = Make(16);
  auto closed = ConnectTo(*pipeline);
  auto open = ConnectTo(*pipeline);
  closed->Close();
  closed->Close();  // twice is fine
  closed->Publish(NumberedEvent(1));
  open->Publish(NumberedEvent(2));
  pipeline->Start();
  EXPECT_TRUE(pipeline->Drain(5 * kSecond));
  EXPECT_EQ(pipeline->Stats().published, 1u);
  EXPECT_EQ(pipeline->Stats().dropped, 1u);
  ASSERT_EQ(control_->attempts.size(), 1u);
  EXPECT_EQ(NumbersIn(control_->attempts[0]), std::vector<int>{2});
}

// The publish runs in a thread of its own so that the five-second wait can notice if it blocks on
// the destroyed pipeline.
TEST_F(PipelineTest, ClientOutlivingThePipelineDrops) {
  auto pipeline = Make(16);
  auto client = ConnectTo(*pipeline);
  pipeline->Start();
  pipeline.reset();
  auto publish = std::async(std::launch::async, [&] {
    client->Publish(NumberedEvent(1));
    client->Close();
  });
  EXPECT_EQ(publish.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "Publish blocked";
}

TEST_F(PipelineTest, PublishAfterStopOrDrainIsDropped) {
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "drain" : "stop");
    auto pipeline = Make(16);
    auto client = ConnectTo(*pipeline);
    pipeline->Start();
    if (drain) {
      EXPECT_TRUE(pipeline->Drain(kSecond));
    } else {
      pipeline->Stop();
    }
    client->Publish(NumberedEvent(1));
    EXPECT_EQ(pipeline->Stats().dropped, 1u);
    EXPECT_EQ(pipeline->Stats().published, 0u);
  }
}

// The count of three, not six, shows that the second Stop does not count the lost events again.
TEST_F(PipelineTest, StopIsIdempotentAndCountsWhatWasQueued) {
  auto pipeline = Make(16);
  auto client = ConnectTo(*pipeline);
  for (int i = 0; i < 3; ++i) client->Publish(NumberedEvent(i));
  pipeline->Stop();  // never started: the three are lost, and counted
  pipeline->Stop();
  pipeline->Start();  // a stopped pipeline stays stopped
  EXPECT_EQ(pipeline->Stats().dropped, 3u);
  EXPECT_EQ(control_->Attempts(), 0u);
}

TEST_F(PipelineTest, EventWithoutTimestampIsStampedAtPublish) {
  auto pipeline = Make(16);
  auto client = ConnectTo(*pipeline);
  client->Publish(Event{});
  pipeline->Start();
  ASSERT_TRUE(pipeline->Drain(5 * kSecond));
  ASSERT_EQ(control_->attempts.size(), 1u);
  const std::string stamp = json::parse(control_->attempts[0]).at("@timestamp");
  EXPECT_GE(std::stoi(stamp.substr(0, 4)), 2024) << stamp;  // not the zero time
}

// --- failed writes ---

TEST_F(PipelineTest, FailedBatchIsKeptAndRetriedWithGrowingBackoff) {
  // Queue of 4, batches of 4: the worker holds one batch while it retries,
  // the queue fills behind it and the rest is dropped.
  auto pipeline = Make(4, 4, 4 * kSecond);
  control_->Set([&] { control_->fail_next = 4; });
  auto client = ConnectTo(*pipeline);
  for (int i = 0; i < 4; ++i) client->Publish(NumberedEvent(i));
  pipeline->Start();

  // Sleepers: the stats report and the back-off.
  const std::vector<base::Duration> backoffs = {1 * kSecond, 2 * kSecond, 4 * kSecond, 4 * kSecond};
  // The delay doubles from one second up to the four given to Make. The steps add up to 11
  // seconds, short of the 30-second report, so that sleeper stays asleep throughout.
  for (std::size_t k = 0; k < backoffs.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(control_->WaitFor([&] { return control_->attempts.size() == k + 1; }));
    // The attempt is visible before the worker has gone to sleep. Advancing too early would let
    // the back-off start from the later time and end after the step meant to release it.
    ASSERT_TRUE(time_.WaitForSleepers(2));
    if (k == 0) {
      // The worker already holds 0 to 3, so the queue is empty: 4 to 7 fit, 8 and 9 are dropped.
      for (int i = 4; i < 10; ++i) client->Publish(NumberedEvent(i));
      EXPECT_EQ(pipeline->Stats().dropped, 2u);  // 4 in the worker, 4 queued
    }
    // Stops one nanosecond short of the deadline, where nothing may wake; the last nanosecond then
    // releases the retry. This pins the delay without measuring real time.
    time_.Advance(backoffs[k] - base::kNanosecond);
    EXPECT_EQ(time_.Sleepers(), 2u) << "retried before its back-off";
    EXPECT_EQ(control_->Attempts(), k + 1);
    time_.Advance(base::kNanosecond);
  }
  ASSERT_TRUE(pipeline->Drain(5 * kSecond));

  std::lock_guard lock(control_->mu);
  ASSERT_EQ(control_->attempts.size(), 6u);  // 4 failed, then the kept batch, then the rest
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(NumbersIn(control_->attempts[k]), (std::vector<int>{0, 1, 2, 3}));
  }
  EXPECT_EQ(NumbersIn(control_->attempts[5]), (std::vector<int>{4, 5, 6, 7}));
  const PublishStats s = pipeline->Stats();
  EXPECT_EQ(s.published, 8u);
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(s.failed, 4u);  // four events, however often their batch was retried
}

// With batches of two the worker keeps retrying events 0 and 1 while 2, 3 and 4 wait. No write
// succeeds, so only the limit can end Drain.
TEST_F(PipelineTest, DrainGivesUpAtItsLimitWhenWritesKeepFailing) {
  auto pipeline = Make(16, 2);
  control_->Set([&] { control_->fail_always = true; });
  auto client = ConnectTo(*pipeline);
  for (int i = 0; i < 5; ++i) client->Publish(NumberedEvent(i));
  pipeline->Start();
  ASSERT_TRUE(control_->WaitFor([&] { return !control_->attempts.empty(); }));

  // Starts as true so that the check below proves Drain itself returned false. The join makes it
  // well defined to read the variable from this thread.
  bool drained = true;
  std::jthread drainer([&] { drained = pipeline->Drain(5 * kSecond); });
  ASSERT_TRUE(time_.WaitForSleepers(3));  // report, back-off, Drain's limit
  time_.Advance(5 * kSecond);
  drainer.join();
  EXPECT_FALSE(drained);
  const PublishStats s = pipeline->Stats();
  EXPECT_EQ(s.published, 0u);
  EXPECT_EQ(s.dropped, 5u);  // the batch given up and the three still queued
  EXPECT_EQ(s.failed, 2u);   // the one batch that was tried
}

// --- the periodic report ---

TEST_F(PipelineTest, ReportsCountsToTheFrameworkLogEveryThirtySeconds) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto log = NamedLogger("publisher");
  log->sinks().push_back(sink);
  {
    // The inner scope destroys the pipeline before the sink is taken off again, since spdlog's
    // sink list must not change while another thread logs.
    auto pipeline = Make(2);
    auto client = ConnectTo(*pipeline);
    for (int i = 0; i < 3; ++i) client->Publish(NumberedEvent(i));
    pipeline->Start();
    EXPECT_EQ(SettledStats(*pipeline, 3).published, 2u);
    ASSERT_TRUE(time_.WaitForSleepers(1));
    time_.Advance(29 * kSecond);
    EXPECT_TRUE(sink->last_formatted().empty());
    time_.Advance(kSecond);
    ASSERT_TRUE(time_.WaitForSleepers(1));  // the report was made before the next sleep
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("published 2, dropped 1, failed 0"));
  }
  log->sinks().pop_back();
}

// --- building from the configuration ---

YAML::Node Config(const std::string& text) { return YAML::Load(text); }

// An output counts as enabled when its section is present, even empty or null, unless enabled is
// false. An unknown type is refused only when enabled: kafka with enabled: false passes, kafka: {}
// does not.
TEST(PipelineConfigTest, ExactlyOneOutputMustBeEnabled) {
  const std::string rule =
      "exactly one output must be enabled (output.console, output.file or output.discard); ";
  struct Case {
    std::string yaml;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"{}", rule + "none is"},
      {"output: {}", rule + "none is"},
      {"output: {console: {enabled: false}}", rule + "none is"},
      {"output: {console: {}, discard: {}}", rule + "2 are: console, discard"},
      {"output: {console: {enabled: true}, file: {path: /tmp/x}, discard: {}}",
       rule + "3 are: console, file, discard"},
      {"output: {console: {enabled: false}, discard: {}}", ""},
      {"output: {discard: }", ""},
      {"output: {kafka: {enabled: false}, discard: {}}", ""},
      {"output: {kafka: {}}", "unknown output type \"kafka\""},
      {"output: {discard: {enabled: maybe}}", "output.discard.enabled"},
      {"output: console", "output: expected a map"},
      {"output: {console: {stream: stdin}}", "output.console.stream"},
      {"output: {discard: {bulk_max_size: 0}}", "output.discard.bulk_max_size"},
      {"output: {discard: {}}\nqueue: {mem: {events: lots}}", "queue.mem.events"},
      {"output: {discard: {}}\nprocessors: [{rename: {}}]", "\"rename\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto pipeline = EventPipeline::Create(Config(c.yaml), kAgent);
    if (c.error.empty()) {
      EXPECT_TRUE(pipeline.ok()) << pipeline.error();
    } else {
      ASSERT_FALSE(pipeline.ok());
      EXPECT_THAT(pipeline.error(), HasSubstr(c.error));
    }
  }
}

TEST(PipelineConfigTest, SelectsTheEnabledOutput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"output: {console: {enabled: false}, discard: {}}", "discard"},
      {"output: {console: {stream: stderr, pretty: true}}", "console"},
      {"output: {file: {path: /tmp/velkarin-pipeline-test}, console: {enabled: false}}", "file"},
  };
  for (const auto& [yaml, name] : cases) {
    auto pipeline = EventPipeline::Create(Config(yaml), kAgent);
    ASSERT_TRUE(pipeline.ok()) << pipeline.error();
    EXPECT_EQ(pipeline.value()->output().Name(), name);
  }
}

// The spoofed agent name has to give way to the one in kAgent while the extra key survives, so the
// metadata is merged into the event's map and does not replace it.
TEST(PipelineEndToEndTest, EveryFileLineCarriesTimestampAndMetadata) {
  TempDir dir;
  auto pipeline = EventPipeline::Create(
      Config("output: {file: {path: '" + dir.path().string() + "'}}\nqueue: {mem: {events: 8}}"),
      kAgent);
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  auto client = pipeline.value()->Connect({PublishMode::kDropIfFull}).value();
  for (int i = 0; i < 5; ++i) {
    Event e = NumberedEvent(i);
    e.fields["log.level"] = "info";
    e.fields["agent"] = {{"name", "spoofed"}, {"extra", true}};
    client->Publish(std::move(e));
  }
  pipeline.value()->Start();
  ASSERT_TRUE(pipeline.value()->Drain(5 * kSecond));

  std::ifstream file(dir.path() / "velkarin");  // the file name defaults to the plug-in's
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)");
  int n = 0;
  for (std::string line; std::getline(file, line); ++n) {
    SCOPED_TRACE(line);
    // rfind at position 0 tests for a prefix: the time stamp must come first in the raw text,
    // which the parsed document would not show.
    EXPECT_EQ(line.rfind("{\"@timestamp\":\"", 0), 0u);
    const json doc = json::parse(line);
    EXPECT_TRUE(std::regex_match(doc.at("@timestamp").get<std::string>(), rfc3339));
    EXPECT_EQ(doc.at("@timestamp"), "2024-05-01T12:00:00.12345670" + std::to_string(n + 1) + "Z");
    EXPECT_EQ(doc.at("ecs").at("version"), "1.12.0");
    EXPECT_EQ(doc.at("host").at("name"), "host-a");
    const json& agent = doc.at("agent");
    EXPECT_EQ(agent.at("name"), "edge-7");
    EXPECT_EQ(agent.at("type"), "velkarin");
    EXPECT_EQ(agent.at("version"), "2.3.5");
    EXPECT_EQ(agent.at("id"), "id-1");
    EXPECT_EQ(agent.at("ephemeral_id"), "eph-1");
    EXPECT_EQ(agent.at("extra"), true);
    EXPECT_EQ(doc.at("log").at("level"), "info");
    EXPECT_EQ(doc.at("n"), n);
  }
  // Without this an empty or missing file would pass, since the loop would not run at all.
  EXPECT_EQ(n, 5);
}

TEST(PipelineEndToEndTest, ConsoleWritesOneDocumentPerLineOrIndented) {
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty);
    auto pipeline = EventPipeline::Create(
        Config(std::string("output: {console: {pretty: ") + (pretty ? "true" : "false") + "}}"),
        kAgent);
    ASSERT_TRUE(pipeline.ok()) << pipeline.error();
    auto client = pipeline.value()->Connect({PublishMode::kDropIfFull}).value();
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) client->Publish(NumberedEvent(i));
    pipeline.value()->Start();
    const bool drained = pipeline.value()->Drain(5 * kSecond);
    // The capture ends before the ASSERT, so a failed drain does not leave stdout redirected for
    // later tests.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(drained);
    if (!pretty) {
      EXPECT_EQ(NumbersIn(out), (std::vector<int>{0, 1, 2}));
      continue;
    }
    // Indented documents follow one another; each starts with "@timestamp".
    EXPECT_EQ(out.rfind("{\n  \"@timestamp\": \"2024-05-01T12:00:00.123456701Z\",\n", 0), 0u)
        << out;
    std::vector<int> numbers;
    std::size_t start = 0;
    // Inner closing braces are indented, so a brace alone at the start of a line ends a document.
    // If the newline before it is at 10, the document is characters 0 to 11 and the next one
    // starts at 13.
    for (std::size_t end; (end = out.find("\n}\n", start)) != std::string::npos; start = end + 3) {
      numbers.push_back(json::parse(out.substr(start, end + 2 - start)).at("n"));
    }
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
  }
}

}  // namespace
}  // namespace velkarin::framework
