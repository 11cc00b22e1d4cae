#include "ffrule/ffprocess/run_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "ffrule/ffprocess/child.h"
#include "ffrule/runtime/runtime.h"
#include "testutil/eventually.h"

namespace ffrule::ffprocess {
namespace {

bool Open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A descriptor the loop refuses to watch ends the start with an error, not
// an exception out of the loop, and leaves neither the child nor any of its
// descriptors behind.
TEST(RunIOTest, ARefusedDescriptorEndsTheStartCleanly) {
  struct Case {
    const char* name;
    int SpawnedChild::*refused;
  } cases[] = {{"stdout", &SpawnedChild::out_fd}, {"stderr", &SpawnedChild::err_fd}};
  boost::asio::io_context loop;
  for (const Case& c : cases) {
    auto [child, err] = Spawn("/bin/sleep", {"sleep", "30"});
    ASSERT_FALSE(err) << err.Text();
    // A number no descriptor has: the loop cannot watch it.
    int real = child.*c.refused;
    int gone = ::dup(real);
    ::close(gone);
    child.*c.refused = gone;

    // Made on its loop, as the stream's core makes it.
    base::Result<std::shared_ptr<RunIO>> made;
    boost::asio::post(loop, [&] { made = RunIO::Make(loop, child, nullptr, nullptr); });
    loop.run();
    loop.restart();
    auto& [run, rerr] = made;
    EXPECT_FALSE(run) << c.name;
    EXPECT_TRUE(rerr.Text().starts_with("error on start cmd process: ")) << rerr.Text();
    // Killed and reaped: its pid is free.
    EXPECT_TRUE(::kill(child.pid, 0) != 0 && errno == ESRCH) << c.name;
    for (int fd : {child.out_fd, child.err_fd, child.pidfd}) {
      if (fd != gone) {
        EXPECT_FALSE(Open(fd)) << c.name << " left fd " << fd;
      }
    }
    ::close(real);
  }
}

// What a run reported, counted on its loop.
class CountingSink : public RunIO::Sink {
 public:
  void OnLine(std::string_view line) override {
    if (lines_++ == 0) first_ = std::chrono::steady_clock::now();
    bytes_ += line.size();
  }
  void OnChildExited() override { Check(exited_ = true); }
  void OnPipesClosed() override { Check(closed_ = true); }
  std::future<void> Ended() { return ended_.get_future(); }
  size_t Lines() const { return lines_; }
  size_t Bytes() const { return bytes_; }
  std::chrono::steady_clock::time_point First() const { return first_; }

 private:
  void Check(bool) {
    if (exited_ && closed_) ended_.set_value();
  }
  size_t lines_ = 0, bytes_ = 0;
  std::chrono::steady_clock::time_point first_;
  bool exited_ = false, closed_ = false;
  std::promise<void> ended_;
};

// A CountingSink whose line count can be watched from the test's thread.
struct SeenSink : CountingSink {
  void OnLine(std::string_view line) override {
    CountingSink::OnLine(line);
    seen++;
  }
  std::atomic<int> seen{0};
};

// Starts `script` under sh with its pipes read into `sink`, the run made
// and begun on `loop`: "" and `run` set, or the error that refused it.
std::string StartScript(boost::asio::io_context& loop, const std::string& script,
                        std::shared_ptr<RunIO::Sink> sink, std::shared_ptr<RunIO>& run) {
  std::promise<std::string> started;
  runtime::Runtime::PostNow(loop, [&] {
    auto [child, err] = Spawn("/bin/sh", {"sh", "-c", script});
    if (err) return started.set_value(err.Text());
    auto [made, merr] = RunIO::Make(loop, child, std::move(sink), nullptr);
    if (merr) return started.set_value(merr.Text());
    run = made;
    run->Begin();
    started.set_value("");
  });
  return started.get_future().get();
}

// A child that writes in bursts with short pauses between them, more in all
// than its pipe holds: after its first large read the loop reads it on the
// short pace to the end, through the rounds of the pauses that find nothing
// to read. On a loop paced at 10 s the run ends well under one pace after its
// first line (which may wait for a pace: the loop had no cause to hurry);
// going back to the long pace at the first pause, it waited out a pace at
// least once more (with the pipe full and the child held meanwhile).
TEST(RunIOTest, AFastWriterIsReadOnTheShortPaceThroughItsPauses) {
  // Long beside the run's own time on a busy machine (60 small programs
  // started under the sanitizers), so only a wait for a pace can pass it.
  constexpr auto kLongPace = std::chrono::seconds(10);
  constexpr int kBursts = 20;
  constexpr size_t kBurst = 8000;
  runtime::Runtime rt(1, 1, kLongPace);
  auto& loop = rt.Loop(0);
  std::string script = "i=0; while [ $i -lt " + std::to_string(kBursts) + " ]; do head -c " +
                       std::to_string(kBurst) +
                       " /dev/zero | tr '\\0' x; echo; sleep 0.02; i=$((i+1)); done";
  auto sink = std::make_shared<CountingSink>();
  auto ended = sink->Ended();
  std::shared_ptr<RunIO> run;
  ASSERT_EQ(StartScript(loop, script, sink, run), "");
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto ended_at = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  std::promise<void> dropped;
  boost::asio::post(loop, [&] {
    took = ended_at - sink->First();
    EXPECT_EQ(sink->Lines(), static_cast<size_t>(kBursts));
    EXPECT_EQ(sink->Bytes(), kBursts * kBurst);
    EXPECT_EQ(run->WaitError(), "");
    run.reset();
    dropped.set_value();
  });
  dropped.get_future().wait();
  EXPECT_LT(took, kLongPace);
}

// Lines a child writes at every kind of interval, on both pipes, each
// reach the sink while the child still runs: a read that finds a pipe
// empty waits for the pipe's next readiness, and a line written between
// that read and the wait is not left in the pipe until the child's end.
TEST(RunIOTest, NoLineWaitsInThePipeForTheChildsEnd) {
  constexpr int kLines = 60;
  runtime::Runtime rt(1, 1, std::chrono::milliseconds(50));
  auto& loop = rt.Loop(0);
  std::string script = "i=0; while [ $i -lt " + std::to_string(kLines) +
                       " ]; do echo out$i; echo err$i >&2; case $((i % 5)) in"
                       " 0) sleep 0.05;; 1) sleep 0.001;; 3) sleep 0.2;; 4) sleep 0.049;; esac;"
                       " i=$((i+1)); done; exec sleep 60";
  auto sink = std::make_shared<SeenSink>();
  auto ended = sink->Ended();
  std::shared_ptr<RunIO> run;
  ASSERT_EQ(StartScript(loop, script, sink, run), "");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sink->seen.load() < 2 * kLines && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sink->seen.load(), 2 * kLines);
  boost::asio::post(loop, [&] { run->Signal(SIGKILL); });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::promise<void> dropped;
  boost::asio::post(loop, [&] {
    run.reset();
    dropped.set_value();
  });
  dropped.get_future().wait();
}

// The runs of one loop share its watch of their pipes: a run that ends
// gives its place up to the next one, and neither its end nor the next
// start keeps a line of another run from arriving while that run writes.
TEST(RunIOTest, TheRunsOfOneLoopEachGetTheirLinesWhileOthersComeAndGo) {
  runtime::Runtime rt(1, 1, std::chrono::milliseconds(50));
  auto& loop = rt.Loop(0);
  // A writer that goes on until it is killed: one line every 20 ms.
  const std::string steady = "i=0; while :; do echo line$i; i=$((i+1)); sleep 0.02; done";
  auto long_sink = std::make_shared<SeenSink>();
  auto long_ended = long_sink->Ended();
  std::shared_ptr<RunIO> long_run;
  ASSERT_EQ(StartScript(loop, steady, long_sink, long_run), "");
  for (int round = 0; round < 3; round++) {
    // A short run that ends by itself after its lines, on both pipes.
    auto sink = std::make_shared<SeenSink>();
    auto ended = sink->Ended();
    std::shared_ptr<RunIO> run;
    ASSERT_EQ(StartScript(loop, "seq 1 50; seq 1 30 >&2", sink, run), "");
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(sink->seen.load(), 80) << round;
    std::promise<void> dropped;
    boost::asio::post(loop, [&] {
      run.reset();
      dropped.set_value();
    });
    dropped.get_future().wait();
    // The long run still reports while the short ones come and go.
    int before = long_sink->seen.load();
    EXPECT_TRUE(testutil::Eventually([&] { return long_sink->seen.load() >= before + 5; }))
        << round;
  }
  boost::asio::post(loop, [&] { long_run->Signal(SIGKILL); });
  ASSERT_EQ(long_ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::promise<void> dropped;
  boost::asio::post(loop, [&] {
    long_run.reset();
    dropped.set_value();
  });
  dropped.get_future().wait();
}

}  // namespace
}  // namespace ffrule::ffprocess
