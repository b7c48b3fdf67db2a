// Child processes: real programs through real pipes on the loop.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>

#include "core/child.h"
#include "support/run_loop.h"

namespace orvik {
namespace {

using testutil::runOnLoop;

RunOutput run(std::vector<std::string> argv, std::string input = "", Clock::duration limit = 10s) {
  auto r = runOnLoop(runCollect(std::move(argv), std::move(input), limit));
  EXPECT_TRUE(r.ok()) << r.err.msg;
  return r.value;
}

int countFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Gone, or a zombie of some other parent (the container's init may be slow to reap).
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  auto p = line.rfind(')');
  return p != std::string::npos && p + 2 < line.size() && line[p + 2] == 'Z';
}

// No child of this process is left unreaped (running or zombie).
void expectNoChildren() {
  int st = 0;
  pid_t r = ::waitpid(-1, &st, WNOHANG);
  EXPECT_EQ(r, -1) << "an unreaped child: " << r;
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunCollect, EchoesStandardInputThroughCat) {
  auto ro = run({"cat"}, "hello\nworld");
  EXPECT_EQ(ro.out, "hello\nworld");
  EXPECT_EQ(ro.err, "");
  EXPECT_TRUE(ro.ok()) << ro.runError;
  EXPECT_EQ(WEXITSTATUS(ro.status), 0);
}

TEST(RunCollect, LargeInputAndOutputDoNotDeadlock) {
  // Far more than a pipe buffer both ways: writing and reading must run at the same time.
  std::string big(6 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 13));
  auto ro = run({"cat"}, big);
  ASSERT_EQ(ro.out.size(), big.size());
  EXPECT_TRUE(ro.out == big);
  EXPECT_TRUE(ro.ok());
}

TEST(RunCollect, ExitStatusAndStandardErrorTable) {
  struct Case {
    std::vector<std::string> argv;
    std::string runError, out, err;
  } cases[] = {
      {{"true"}, "", "", ""},
      {{"false"}, "exit status 1", "", ""},
      {{"sh", "-c", "echo out; echo 'bad thing' >&2; exit 3"}, "exit status 3", "out\n", "bad thing\n"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated", "", ""},
      {{"sh", "-c", "kill -SEGV $$"}, "signal: segmentation fault", "", ""},
  };
  for (auto& c : cases) {
    auto ro = run(c.argv);
    EXPECT_EQ(ro.runError, c.runError) << c.argv.back();
    EXPECT_EQ(ro.out, c.out) << c.argv.back();
    EXPECT_EQ(ro.err, c.err) << c.argv.back();
    EXPECT_FALSE(ro.timedOut);
  }
}

TEST(RunCollect, ChildThatStopsReadingEarlyIsNoFailure) {
  auto ro = run({"head", "-c", "3"}, std::string(8 << 20, 'x'));
  EXPECT_EQ(ro.out, "xxx");
  EXPECT_TRUE(ro.ok()) << ro.runError;
}

TEST(RunCollect, MissingProgramTable) {
  // Files that exist but cannot run: no shell is tried as a fallback.
  std::string dir = ::testing::TempDir();
  std::string noExec = dir + "/orvik-noexec", junk = dir + "/orvik-junk";
  std::ofstream(noExec) << "#!/bin/sh\necho hi\n";
  std::ofstream(junk) << "echo not a program\n";
  ::chmod(noExec.c_str(), 0644);
  ::chmod(junk.c_str(), 0755);
  struct Case {
    std::string prog, msg;
  } cases[] = {
      {"no-such-program-orvik", "exec: \"no-such-program-orvik\": executable file not found in $PATH"},
      {"/nonexistent/prog", "fork/exec /nonexistent/prog: no such file or directory"},
      {noExec, "fork/exec " + noExec + ": permission denied"},
      {junk, "fork/exec " + junk + ": exec format error"},
  };
  for (auto& c : cases) {
    auto r = runOnLoop(runCollect({c.prog}, "x", 5s));
    ASSERT_FALSE(r.ok()) << c.prog;
    EXPECT_EQ(r.err.msg, c.msg);
  }
  auto r = runOnLoop(runCollect({}, "", 5s));
  EXPECT_EQ(r.err.msg, "exec: no command");
}

TEST(RunCollect, TimeLimitKillsAndReapsTheWholeGroup) {
  // The shell starts a grandchild that holds the output pipe open; both must end.
  auto t0 = Clock::now();
  auto ro = run({"sh", "-c", "sleep 30 & echo $!; echo started >&2; wait"}, "", 300ms);
  auto took = Clock::now() - t0;
  EXPECT_TRUE(ro.timedOut);
  EXPECT_FALSE(ro.cancelled);
  EXPECT_EQ(ro.runError, "signal: killed");
  EXPECT_EQ(ro.err, "started\n");
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 300ms);
  pid_t grand = std::atoi(ro.out.c_str());
  ASSERT_GT(grand, 0) << ro.out;
  auto until = Clock::now() + 3s;
  while (!processGone(grand) && Clock::now() < until) usleep(10000);
  EXPECT_TRUE(processGone(grand));
  expectNoChildren();
}

TEST(RunCollect, CancelSignalKillsTheChild) {
  OnceSignal cancel;
  auto body = [&]() -> task<Result<RunOutput>> {
    spawn([&]() -> task<void> {
      co_await sleepFor(100ms);
      cancel.fire();
    });
    std::vector<std::string> argv{"sleep", "30"};
    co_return co_await runCollect(argv, "", 20s, &cancel);
  };
  auto t0 = Clock::now();
  auto r = runOnLoop(body());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->runError, "signal: killed");
  EXPECT_LT(Clock::now() - t0, 3s);
  expectNoChildren();
}

TEST(RunCollect, OutputBeyondTheCapKillsTheChild) {
  auto r = runOnLoop(runCollect({"cat", "/dev/zero"}, "", 10s, nullptr, 1 << 20));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->runError, "output exceeds 1048576 bytes");
  EXPECT_LE(r->out.size(), size_t(1) << 20);
  expectNoChildren();
}

TEST(RunCollect, NoDescriptorLeaks) {
  // The first child brings up the event loop and its pools, which keep descriptors of their own.
  run({"true"}, "");
  int before = countFds();
  for (int i = 0; i < 5; ++i) run({"cat"}, "x");
  run({"sleep", "5"}, "", 50ms);
  runOnLoop(runCollect({"/nonexistent/prog"}, "", 1s));
  EXPECT_EQ(countFds(), before);
  expectNoChildren();
}

TEST(Child, ChildDoesNotInheritOtherChildrensPipes) {
  // While another child's pipes are open here, a new child must see exactly the descriptors it
  // sees when there is none (its three streams plus whatever this test process inherited).
  auto body = [](bool withOther) -> task<std::string> {
    std::shared_ptr<Child> other;
    if (withOther) {
      auto c = Child::Start({"sleep", "5"});
      EXPECT_TRUE(c.ok());
      other = *c;
    }
    std::vector<std::string> argv{"ls", "/proc/self/fd"};
    auto ro = co_await runCollect(argv, "", 5s);
    if (other) {
      other->kill();
      co_await other->wait(5s);
    }
    co_return ro->out;
  };
  std::string alone = runOnLoop(body(false));
  std::string beside = runOnLoop(body(true));
  EXPECT_EQ(beside, alone);
  EXPECT_NE(alone.find("0\n1\n"), std::string::npos) << alone;
}

TEST(Child, StreamsBothWays) {
  auto body = []() -> task<std::string> {
    auto c = Child::Start({"cat"});
    EXPECT_TRUE(c.ok());
    auto& ch = **c;
    std::string got;
    std::vector<std::string> parts;  // no braced list inside a coroutine (g++ 12)
    parts.push_back("one ");
    parts.push_back("two ");
    parts.push_back("three");
    for (const std::string& part : parts) {
      EXPECT_FALSE(co_await ch.write(part));
      while (got.size() < part.size() || got.substr(got.size() - part.size()) != part) {
        auto r = co_await ch.readSome(Child::Stream::Out);
        if (!r || r->empty()) break;
        got += *r;
      }
    }
    ch.closeStdin();
    auto eof = co_await ch.readSome(Child::Stream::Out);
    EXPECT_TRUE(eof.ok());
    EXPECT_EQ(*eof, "");
    auto st = co_await ch.wait(5s);
    EXPECT_TRUE(st.has_value());
    if (st) {
      EXPECT_EQ(exitText(*st), "exit status 0");
    }
    // Writing after the end of input is an error, not a crash.
    auto e = co_await ch.write("late");
    EXPECT_TRUE(bool(e));
    co_return got;
  };
  EXPECT_EQ(runOnLoop(body()), "one two three");
}

// Extra variables reach the child beside the inherited ones; one of the same name replaces the
// inherited value rather than appearing twice.
TEST(Child, ExtraEnvironmentAddsAndReplaces) {
  ::setenv("ORVIK_CHILD_KEPT", "kept", 1);
  ::setenv("ORVIK_CHILD_SWAP", "old", 1);
  auto body = []() -> task<std::string> {
    Child::Options o;
    o.in = false;
    o.env.push_back("ORVIK_CHILD_NEW=new");
    o.env.push_back("ORVIK_CHILD_SWAP=swapped");
    auto c = Child::Start({"/bin/sh", "-c", "env | grep '^ORVIK_CHILD_' | sort"}, o);
    EXPECT_TRUE(c.ok()) << c.err.msg;
    std::string got;
    if (!c) co_return got;
    for (;;) {
      auto r = co_await (*c)->readSome(Child::Stream::Out);
      if (!r || r->empty()) break;
      got += *r;
    }
    co_await (*c)->wait(5s);
    co_return got;
  };
  EXPECT_EQ(runOnLoop(body()), "ORVIK_CHILD_KEPT=kept\nORVIK_CHILD_NEW=new\nORVIK_CHILD_SWAP=swapped\n");
  ::unsetenv("ORVIK_CHILD_KEPT");
  ::unsetenv("ORVIK_CHILD_SWAP");
}

TEST(Child, WaitHasALimitAndKillEnds) {
  auto body = []() -> task<void> {
    auto c = Child::Start({"sleep", "30"}, Child::Options{false, false, false});
    EXPECT_TRUE(c.ok());
    auto t0 = Clock::now();
    auto st = co_await (*c)->wait(100ms);
    EXPECT_FALSE(st.has_value());
    EXPECT_GE(Clock::now() - t0, 100ms);
    EXPECT_FALSE((*c)->exited());
    (*c)->kill();
    st = co_await (*c)->wait(5s);
    EXPECT_TRUE(st.has_value());
    if (st) {
      EXPECT_EQ(exitText(*st), "signal: killed");
    }
  };
  runOnLoop(body());
  expectNoChildren();
}

TEST(Child, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid = 0;
  auto body = [&]() -> task<void> {
    {
      auto c = Child::Start({"sleep", "30"});
      EXPECT_TRUE(c.ok());
      pid = (*c)->pid();
    }
    // The reaper runs on the loop: give it a moment.
    auto until = Clock::now() + 3s;
    while (::kill(pid, 0) == 0 && Clock::now() < until) co_await sleepFor(10ms);
  };
  runOnLoop(body());
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  expectNoChildren();
}

TEST(Child, ExitedChildIsReapedPromptly) {
  auto body = []() -> task<Clock::duration> {
    auto c = Child::Start({"true"}, Child::Options{false, false, false});
    EXPECT_TRUE(c.ok());
    auto t0 = Clock::now();
    auto st = co_await (*c)->wait(5s);
    EXPECT_TRUE(st.has_value());
    co_return Clock::now() - t0;
  };
  EXPECT_LT(runOnLoop(body()), 1s);
  expectNoChildren();
}

}  // namespace
}  // namespace orvik
