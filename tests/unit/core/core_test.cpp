#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include "core/async.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url_text.h"
#include "support/process.h"
#include "support/run_loop.h"

using namespace orvik;
using namespace std::chrono;

TEST(Base64, StandardAndUrlSafeForms) {
  struct Case {
    std::string in, std, urlRaw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(b64Encode(c.in), c.std);
    EXPECT_EQ(b64UrlEncodeRaw(c.in.data(), c.in.size()), c.urlRaw);
    EXPECT_EQ(b64Decode(c.std).value_or("<bad>"), c.in);
    EXPECT_EQ(b64UrlDecodeRaw(c.urlRaw).value_or("<bad>"), c.in);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh==" /* non-zero trailing bits */, "=Zg="})
    EXPECT_FALSE(b64Decode(bad)) << bad;
  EXPECT_FALSE(b64UrlDecodeRaw("Zg=="));
  EXPECT_EQ(b64DecodeStdLenient("Zm9v\r\nZm9v").value_or("<bad>"), "foofoo");
}

TEST(PercentEncoding, OneRuleBothWaysStrictAndLenient) {
  struct Enc {
    std::string in;
    bool plus;
    std::string want;
  };
  for (const Enc& c : std::vector<Enc>{
           {"AZaz09-._~", false, "AZaz09-._~"},
           {"a b&c=d/é", false, "a%20b%26c%3Dd%2F%C3%A9"},
           {"a b+c", true, "a+b%2Bc"},
           {std::string("\0\xff", 2), false, "%00%FF"},
       })
    EXPECT_EQ(percentEncode(c.in, c.plus), c.want) << c.in;

  struct Dec {
    std::string in;
    bool plus;
    std::optional<std::string> strict;
    std::string lenient;
  };
  for (const Dec& c : std::vector<Dec>{
           {"a%20b%2fc", false, "a b/c", "a b/c"},
           {"a+b", true, "a b", "a b"},
           {"a+b", false, "a+b", "a+b"},
           {"%e3%81%82", false, "\xe3\x81\x82", "\xe3\x81\x82"},
           {"100%", false, std::nullopt, "100%"},
           {"%zz%41", false, std::nullopt, "%zzA"},
           {"%4", false, std::nullopt, "%4"},
           {"%00x", false, std::string("\0x", 2), std::string("\0x", 2)},
       }) {
    EXPECT_EQ(percentDecodeStrict(c.in, c.plus), c.strict) << c.in;
    EXPECT_EQ(percentDecodeLenient(c.in, c.plus), c.lenient) << c.in;
    // What is encoded decodes back to the same bytes.
    EXPECT_EQ(percentDecodeStrict(percentEncode(c.lenient, c.plus), c.plus), c.lenient) << c.in;
  }
}

TEST(Durations, RoundedSecondsInTheUsualForm) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0s, "0s"},         {499ms, "0s"},         {500ms, "1s"},         {45s, "45s"},
      {60s, "1m0s"},      {90s, "1m30s"},        {3600s, "1h0m0s"},     {7384s, "2h3m4s"},
      {2700s, "45m0s"},
  };
  for (auto& c : cases) EXPECT_EQ(durationText(c.d), c.text) << c.d.count();
  EXPECT_EQ(goDuration(2s), "2s");
  EXPECT_EQ(goDuration(60s), "1m0s");
  EXPECT_EQ(goDuration(1500ms), "1.5s");
  EXPECT_EQ(goDuration(250ms), "250ms");
}

TEST(Quote, EscapesLikePercentQ) {
  EXPECT_EQ(goQuote("Save"), "\"Save\"");
  EXPECT_EQ(goQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(goQuote("tab\there\n"), "\"tab\\there\\n\"");
  EXPECT_EQ(goQuote("保存"), "\"保存\"");
  EXPECT_EQ(goQuote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
}

TEST(Text, IntegersAndTrimming) {
  EXPECT_EQ(parseInt64("12"), 12);
  EXPECT_EQ(parseInt64("-3"), -3);
  EXPECT_EQ(parseInt64("+3"), 3);
  EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "1.5", " 7", "12ab", "+", "9223372036854775808"}) EXPECT_FALSE(parseInt64(bad)) << bad;
  EXPECT_EQ(trimSpace("  a b\t\n"), "a b");
  EXPECT_EQ(trimSpace("\u3000x\u3000"), "x");
  EXPECT_EQ(hexSpaced(reinterpret_cast<const uint8_t*>("\x00\x01\xab"), 3), "00 01 ab");
}

TEST(Json, MemberLookupPrefersExactThenIgnoresCase) {
  auto j = *parseJson(R"({"Pub":"upper","pub":"exact","PRIV":"p"})");
  EXPECT_EQ(str(j, "pub"), "exact");
  EXPECT_EQ(str(j, "priv"), "p");
  EXPECT_EQ(str(j, "missing"), "");
  auto n = *parseJson(R"({"x":10.9,"y":"7","b":1,"c":false})");
  EXPECT_EQ(integer(n, "x"), 10);
  EXPECT_EQ(integer(n, "y"), 0);  // a text is not a number
  EXPECT_EQ(integer(*parseJson(R"({"x":-5.7})"), "x"), -5);
  EXPECT_TRUE(boolOr(n, "b", true));  // a number is not a boolean: default
  EXPECT_FALSE(boolOr(n, "c", true));
}

TEST(Json, StrictReaderRejectsWrongTypes) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"n":5})", true},    {R"({"n":5.5})", false}, {R"({"n":1e2})", false},
      {R"({"n":"5"})", false}, {R"({"n":null})", true}, {R"({"N":7})", true},
  };
  for (auto& c : cases) {
    int n = 1;
    Json body = *parseJson(c.body);
    Reader r(body);
    r.int32("n", n);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
  }
}

// Plain strings are copied as they are; the text must stay the library's, with markup and the
// line separators escaped, for every kind of value.
TEST(Json, CompactTextIsTheLibrarysWithMarkupEscaped) {
  auto reference = [](const Json& j) {
    std::string s = j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace), out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '<') out += "\\u003c";
      else if (s[i] == '>') out += "\\u003e";
      else if (s[i] == '&') out += "\\u0026";
      else if (s.compare(i, 3, "\xE2\x80\xA8") == 0) out += "\\u2028", i += 2;
      else if (s.compare(i, 3, "\xE2\x80\xA9") == 0) out += "\\u2029", i += 2;
      else out += s[i];
    }
    return out;
  };
  Json cases = Json::array();
  cases.push_back(Json::parse(R"({"a":[1,-2,3.5,1e100,true,false,null,{},[]],"b":"plain text / with slash"})"));
  cases.push_back(
      Json::parse(R"({"quote\"key":"say \"hi\"\\ \n\t","html":"<b>&amp;</b>","ctl":"\u0001\u001f\u007f"})"));
  cases.push_back(Json::parse(R"({"jp":"その接続はありません","sep":"a\u2028b\u2029c","emoji":"\ud83d\ude00"})"));
  cases.push_back(Json(std::string("bad \xff\xfe utf-8 \xe3\x81")));
  cases.push_back(Json(std::string(300000, 'A') + "+/=="));
  cases.push_back(Json::parse(R"([0.94, 640, 1.5e-7, -0.0, 18446744073709551615, -9223372036854775808])"));
  cases.push_back(Json::parse(R"({"<key>":{"nested":["x&y",{"deep":"plain"}]}})"));
  for (const auto& c : cases) EXPECT_EQ(dumpCompact(c), reference(c)) << reference(c).substr(0, 200);
}

TEST(Json, FirstValueOnlyAndWhiteSpace) {
  EXPECT_TRUE(parseFirstJson(R"({"a":1} trailing garbage)").ok());
  EXPECT_TRUE(parseFirstJson("[1,2]]]").ok());
  EXPECT_FALSE(parseFirstJson(R"({"a":)").ok());
  EXPECT_EQ(parseFirstJson("  \n").err.msg, "EOF");
  EXPECT_EQ((*parseFirstJson("42 43")).get<int>(), 42);
}

TEST(Json, CompactOutputEscapesMarkupAndSortsMaps) {
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = "<b>&";
  EXPECT_EQ(dumpCompact(sortKeys(j)), R"({"a":"\u003cb\u003e\u0026","z":1})");
  Json rec = Json::object();
  rec["x"] = 1;
  rec["w"] = 2;
  EXPECT_EQ(dumpCompact(rec), R"({"x":1,"w":2})");  // records keep their declared order
  EXPECT_EQ(dumpCompact(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");  // invalid UTF-8 replaced
  EXPECT_EQ(dumpCompact(Json(0.94)), "0.94");
}

TEST(Notifier, WakesEveryWaiterAtOnceAndDeadlinesEndWaits) {
  testutil::runOnLoop([]() -> task<void> {
    Notifier n;
    int woken = 0;
    for (int i = 0; i < 100; ++i)
      spawn([&]() -> task<void> {
        if (co_await waitAnyOf(deadlineAfter(5s), &n)) ++woken;
      });
    co_await sleepFor(10ms);
    EXPECT_EQ(n.waiting(), 100u);
    auto t0 = Clock::now();
    n.notifyAll();
    co_await sleepFor(1ms);
    EXPECT_EQ(woken, 100);
    EXPECT_LT(Clock::now() - t0, 500ms);
    auto t1 = Clock::now();
    bool byNotifier = co_await waitAnyOf(deadlineAfter(50ms), &n);
    EXPECT_FALSE(byNotifier);
    EXPECT_GE(Clock::now() - t1, 45ms);
  }());
}

TEST(Offload, RunsOffTheLoopAndResumesOnIt) {
  testutil::runOnLoop([]() -> task<void> {
    auto loopThread = std::this_thread::get_id();
    auto worker = co_await offloadCpu([] { return std::this_thread::get_id(); });
    EXPECT_TRUE(worker != loopThread);
    EXPECT_TRUE(std::this_thread::get_id() == loopThread);
  }());
}

// Nested brackets are refused beyond a fixed depth by every parser of outside text, the same
// way malformed text is, and without touching the stack once per level.
TEST(Json, NestingBeyondTheLimitIsRefusedLikeMalformedText) {
  auto nested = [](int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  auto inObject = [&](int depth) { return "{\"x\":" + nested(depth - 1) + "}"; };
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"64 arrays", nested(64), true},
      {"65 arrays", nested(65), false},
      {"object holding 63 arrays", inObject(64), true},
      {"object holding 64 arrays", inObject(65), false},
      {"100000 levels", nested(100000), false},
      {"brackets inside strings do not count", "[\"" + std::string(200, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(200, '{') + "\"]", true},
      {"deep but cut off", std::string(70, '['), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJson(c.text).has_value(), c.ok) << c.name;
    EXPECT_EQ(parseStrict(c.text).ok(), c.ok) << c.name;
    EXPECT_EQ(parseFirstJson(c.text + " trailing").ok(), c.ok) << c.name;
  }
  auto e = parseFirstJson(nested(65));
  EXPECT_EQ(e.err.msg,
            "parse error at line 1, column 65: syntax error while parsing value - nesting deeper than 64 levels");
  // Only the first value counts: deep text after it is never parsed.
  EXPECT_TRUE(parseFirstJson("{} " + nested(100)).ok());
}

// A wait's registration lives exactly as long as its coroutine frame: a frame destroyed
// without resuming (the loop torn down at exit) leaves no pointer in the notifier, and a
// notifier that goes first leaves none in the frame. Under the sanitizers either mistake is a
// use after free.
TEST(Notifier, RegistrationFollowsTheWaitingFrame) {
  {
    Notifier outlives;
    {
      asio::io_context ctx;
      for (int i = 0; i < 3; ++i)
        asio::co_spawn(ctx, [](Notifier* n) -> task<void> { co_await waitAnyOf(deadlineAfter(1h), n); }(&outlives),
                       asio::detached);
      ctx.run_for(std::chrono::milliseconds(20));
      EXPECT_EQ(outlives.waiting(), 3u);
    }  // the frames go with the context, never resumed
    EXPECT_EQ(outlives.waiting(), 0u);
    outlives.notifyAll();
  }
  {
    asio::io_context ctx;
    bool woken = false;
    auto n = std::make_unique<Notifier>();
    Notifier other;
    asio::co_spawn(ctx, [](Notifier* a, Notifier* b, bool* w) -> task<void> {
      *w = co_await waitAnyOf(deadlineAfter(1h), a, b);
    }(n.get(), &other, &woken), asio::detached);
    ctx.run_for(std::chrono::milliseconds(20));
    n.reset();  // wakes the waiter; the waiter must not touch it afterwards
    ctx.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(woken);
    EXPECT_EQ(other.waiting(), 0u);
  }
}

namespace {
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(AtomicFile, ReplacesWholeWithItsOwnModeOrLeavesTheOldFile) {
  std::string dir = testutil::makeTempDir();
  std::string path = dir + "/secret.json";
  // New, and over an earlier file with looser bits: the result is owner-only either way.
  struct Case {
    const char* name;
    int before;  // -1: no file yet
  } cases[] = {{"new file", -1}, {"over 0644", 0644}, {"over 0666", 0666}, {"over 0600", 0600}};
  for (auto& c : cases) {
    ::unlink(path.c_str());
    if (c.before >= 0) {
      ASSERT_FALSE(writeFile(path, "old", 0600));
      ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    }
    ASSERT_FALSE(writeFileAtomic(path, "{\"k\": 1}\n", 0600)) << c.name;
    EXPECT_EQ(*readFile(path), "{\"k\": 1}\n") << c.name;
    EXPECT_EQ(modeOf(path), 0600u) << c.name;
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"secret.json"}) << c.name;
  }

  // A write that fails half way (the file size limit cuts it off) leaves the old file as it
  // was, mode included, and no temporary file behind.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error e = writeFileAtomic(path, std::string(100000, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("write " + path + ": ", 0), 0u) << e.text();
  EXPECT_EQ(*readFile(path), "{\"k\": 1}\n");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"secret.json"});

  // A target that cannot be replaced (a directory) fails at the rename, again leaving nothing.
  std::string sub = dir + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  ASSERT_FALSE(writeFile(sub + "/keep", "x", 0600));
  Error r = writeFileAtomic(sub, "data", 0600);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.text().rfind("rename " + sub + ": ", 0), 0u) << r.text();
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"secret.json", "sub"}));
  EXPECT_EQ(namesIn(sub), std::vector<std::string>{"keep"});
}

// ---- Semaphore --------------------------------------------------------------------------------

TEST(Semaphore, AtMostTheLimitRunAndTurnsGoInTheOrderAsked) {
  testutil::runOnLoop([]() -> task<void> {
    Semaphore sem(2);
    std::vector<int> order;
    int running = 0, most = 0, refused = 0;
    for (int i = 0; i < 7; ++i)
      spawn([&, i]() -> task<void> {
        auto p = co_await sem.acquire(deadlineAfter(5s));
        if (!p) {
          ++refused;
          co_return;
        }
        order.push_back(i);
        most = std::max(most, ++running);
        co_await sleepFor(std::chrono::milliseconds(2 + (i * 7) % 5));  // finishing out of order
        --running;
      });
    while (order.size() + refused < 7) co_await sleepFor(5ms);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(most, 2);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    while (running > 0) co_await sleepFor(1ms);
    EXPECT_EQ(sem.inUse(), 0u);
    EXPECT_EQ(sem.waiting(), 0u);
  }());
}

TEST(Semaphore, ALetGoPermitGoesToTheWaiterNotToANewcomer) {
  testutil::runOnLoop([]() -> task<void> {
    Semaphore sem(1);
    std::vector<std::string> order;
    auto first = co_await sem.acquire(deadlineAfter(5s));
    EXPECT_TRUE(first);
    if (!first) co_return;
    spawn([&]() -> task<void> {
      auto p = co_await sem.acquire(deadlineAfter(5s));
      if (p) order.push_back("waiter");
    });
    co_await sleepFor(5ms);
    EXPECT_EQ(sem.waiting(), 1u);
    // Let go and ask again in the same turn: the one already waiting goes first.
    first->reset();
    auto again = co_await sem.acquire(deadlineAfter(5s));
    if (again) order.push_back("newcomer");
    EXPECT_EQ(order, (std::vector<std::string>{"waiter", "newcomer"}));
  }());
}

TEST(Semaphore, WaitersGiveUpOnTheirDeadlineOrStopAndLeaveNoTrace) {
  testutil::runOnLoop([]() -> task<void> {
    Semaphore sem(1);
    auto held = co_await sem.acquire(deadlineAfter(5s));
    EXPECT_TRUE(held);
    if (!held) co_return;
    // The deadline.
    auto t0 = Clock::now();
    auto late = co_await sem.acquire(deadlineAfter(30ms));
    EXPECT_FALSE(late);
    EXPECT_GE(Clock::now() - t0, 25ms);
    // A stop signal that fires while waiting, and one that had already fired.
    OnceSignal stop;
    bool stoppedOut = false, done = false;
    spawn([&]() -> task<void> {
      std::vector<OnceSignal*> stops{&stop};
      auto p = co_await sem.acquire(deadlineAfter(10s), std::move(stops));
      stoppedOut = !p;
      done = true;
    });
    co_await sleepFor(5ms);
    EXPECT_EQ(sem.waiting(), 1u);
    stop.fire();
    while (!done) co_await sleepFor(1ms);
    EXPECT_TRUE(stoppedOut);
    std::vector<OnceSignal*> fired{&stop};
    auto afterStop = co_await sem.acquire(deadlineAfter(10s), std::move(fired));
    EXPECT_FALSE(afterStop);
    // Nobody is left in the queue: letting go frees the permit, and the next one is at once.
    EXPECT_EQ(sem.waiting(), 0u);
    held->reset();
    EXPECT_EQ(sem.inUse(), 0u);
    auto next = co_await sem.acquire(Clock::now());
    EXPECT_TRUE(next);
  }());
}

// A waiter whose coroutine is destroyed (its io_context goes away with it, as at shutdown)
// leaves the queue; one destroyed after it was handed a permit passes the permit on.
TEST(Semaphore, ADestroyedWaiterLeavesNoDanglingEntry) {
  Semaphore sem(1);
  auto held = testutil::runOnLoop(sem.acquire(deadlineAfter(5s)));
  ASSERT_TRUE(held);
  for (bool handedOver : {false, true}) {
    bool resumed = false;
    {
      asio::io_context other;
      asio::co_spawn(
          other,
          [](Semaphore& s, bool& r) -> task<void> {
            auto p = co_await s.acquire(deadlineAfter(10s));
            r = true;
          }(sem, resumed),
          asio::detached);
      other.poll();
      ASSERT_EQ(sem.waiting(), 1u);
      if (handedOver) {
        held->reset();  // granted to the waiter, which never gets to run
        EXPECT_EQ(sem.waiting(), 0u);
        EXPECT_EQ(sem.inUse(), 1u);
      }
    }
    EXPECT_FALSE(resumed);
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_EQ(sem.inUse(), handedOver ? 0u : 1u);
  }
  // Whatever is left works as before.
  auto again = testutil::runOnLoop(sem.acquire(Clock::now()));
  EXPECT_TRUE(again);
  EXPECT_EQ(sem.inUse(), 1u);
}
