// Address rules of enrolment, the enrolment file, the dialled URL and the reconnection delays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "bridge/client.h"
#include "bridge/enroll.h"
#include "core/files.h"
#include "core/text.h"
#include "support/process.h"

using namespace orvik;
using namespace orvik::bridge;

TEST(Enrolment, NormalisesTheBridgeAddress) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"wss://vendrel.test/ws/", "https://vendrel.test"},
      {"ws://vendrel.test:8080/ws", "http://vendrel.test:8080"},
      {"https://vendrel.test/", "https://vendrel.test"},
      {"  https://vendrel.test///  ", "https://vendrel.test"},
      {"https://vendrel.test/base/ws", "https://vendrel.test/base"},
      {"vendrel.test", "vendrel.test"},
      {"WSS://vendrel.test/ws", "WSS://vendrel.test"},  // only the lower-case scheme is rewritten
  };
  for (auto& c : cases) {
    auto r = normaliseBridge(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Input made only of blanks and slashes has nothing left after trimming, so it gets the same
  // error as an empty one.
  for (const char* empty : {"", "   ", "///", " / "}) {
    auto r = normaliseBridge(empty);
    ASSERT_FALSE(r.ok()) << empty;
    EXPECT_EQ(r.err.msg, "--bridge に vendrel の場所が要ります(例 https://vendrel.example)");
  }
}

TEST(Enrolment, SavedAddressIsAWebSocketAddressEndingInWs) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://vendrel.test", "wss://vendrel.test/ws"},
      {"https://vendrel.test/", "wss://vendrel.test/ws"},
      {"http://127.0.0.1:9/bridge//", "ws://127.0.0.1:9/bridge/ws"},
      {"ws://vendrel.test:81/", "ws://vendrel.test:81/ws"},
      {"wss://vendrel.test", "wss://vendrel.test/ws"},
  };
  for (auto& c : cases) EXPECT_EQ(wsAddress(c.in), c.want) << c.in;
}

// A usable file needs id and token as non-empty strings, with member names in any case. The caller
// gets no reason for a refusal, just an empty optional.
TEST(Enrolment, LoadTreatsEveryUnusableFileAsAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool usable;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"not JSON", "{bridge", false},
      {"array", "[]", false},
      {"null", "null", false},
      {"no token", R"({"bridge":"wss://b/ws","id":"h1"})", false},
      {"empty id", R"({"bridge":"wss://b/ws","id":"","token":"t"})", false},
      {"wrong type", R"({"bridge":"wss://b/ws","id":"h1","token":5})", false},
      {"complete", R"({"bridge":"wss://b/ws","id":"h1","token":"t","tenant":"T","account":"A","added_at":"x"})", true},
      {"keys in another case", R"({"Bridge":"wss://b/ws","ID":"h1","TOKEN":"t"})", true},
      {"no bridge (not validated)", R"({"id":"h1","token":"t"})", true},
  };
  for (auto& c : cases) {
    std::string dir = testutil::makeTempDir();
    // A failed write must stop the test here, or the unusable cases would pass merely because the
    // file is absent.
    if (c.content) ASSERT_FALSE(writeFile(joinPath(dir, "vendrel.json"), *c.content));
    auto e = LoadEnrollment(dir);
    EXPECT_EQ(e.has_value(), c.usable) << c.name;
    if (e && c.usable) {
      EXPECT_EQ(e->ID, "h1");
      EXPECT_EQ(e->Token, "t");
    }
  }
}

TEST(Enrolment, EmptyAddressFailsBeforeAnyRequest) {
  EnrollArgs a;
  a.bridge = "  ";
  a.email = "a@b";
  a.password = "pw";
  a.stateDir = testutil::makeTempDir() + "/sub";
  auto r = Enroll(a);
  EXPECT_EQ(r.err.msg, "--bridge に vendrel の場所が要ります(例 https://vendrel.example)");
  // The directory "sub" was never made, so its absence shows that the address is checked before
  // anything touches the disk.
  EXPECT_FALSE(isDir(a.stateDir));
}

// The query is decoded, merged and written again in form encoding: "h 1" becomes "h+1" and "t+k&"
// becomes "t%2Bk%26". An old token is replaced rather than repeated, and other parameters stay.
// Values of a repeated key keep their order, so "a=%41&a=2" comes out as "a=A&a=2".
TEST(BridgeDial, QueryIsSortedAndOurParametersReplaceOthers) {
  struct Case {
    const char* url;
    const char* want;
    const char* host;
  } cases[] = {
      {"wss://b.test/ws", "wss://b.test/ws?handlerId=h+1&handlerType=orvik-agent&handlerVersion=0.3.19&token=t%2Bk%26", "b.test"},
      {"ws://b.test:81/ws?x=1&token=old", "ws://b.test:81/ws?handlerId=h+1&handlerType=orvik-agent&handlerVersion=0.3.19&token=t%2Bk%26&x=1",
       "b.test:81"},
      {"ws://[::1]:5/ws?z=a+b&a=%41&a=2", "ws://[::1]:5/ws?a=A&a=2&handlerId=h+1&handlerType=orvik-agent&handlerVersion=0.3.19&token=t%2Bk%26&z=a+b",
       "[::1]:5"},
  };
  for (auto& c : cases) {
    Options o;
    o.URL = c.url;
    o.ID = "h 1";
    o.Token = "t+k&";
    o.Version = "0.3.19";
    std::string host;
    auto r = dialURL(o, &host);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.err.msg;
    EXPECT_EQ(*r, c.want) << c.url;
    // The host keeps its port, and its brackets if it is an IPv6 address.
    EXPECT_EQ(host, c.host) << c.url;
  }
  Options bad;
  bad.URL = "ws://b test/ws";
  EXPECT_FALSE(dialURL(bad).ok());
}

// Starting at 2s, the fifth delay is 32s; doubling gives 64s, which is cut to 60s and printed as
// "1m0s" from then on.
TEST(BridgeDial, DelayDoublesToOneMinuteAndStays) {
  std::vector<std::string> seen;
  std::chrono::seconds d(2);
  for (int i = 0; i < 8; ++i) {
    seen.push_back(goDuration(d));
    d = nextDelay(d);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s", "1m0s"}));
}

TEST(BridgeDial, NewGivesNoClientForABlankAddress) {
  int registered = 0;
  Options o;
  o.URL = " \t ";
  // Counts registrations, to show that a blank address is turned away before the callback is
  // hooked up.
  o.OnChange = [&](std::function<void()>) { ++registered; };
  EXPECT_EQ(New(o), nullptr);
  EXPECT_EQ(registered, 0);
  o.URL = "ws://127.0.0.1:1/ws";
  auto c = New(o);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(registered, 1);
  // Making a client does not by itself count as being connected.
  EXPECT_FALSE(c->Connected());
}
