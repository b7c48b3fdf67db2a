// The input messages each input type sends, their pauses, the checks, and the input
// endpoint's answer for targeted inputs.
#include <gtest/gtest.h>

#include "fake_remote.h"

namespace orvik::api {
namespace {

using testing::FakeRemote;
using testutil::runOnLoop;

// For inputs that must convert. Inputs that inputFromJson itself has to refuse go to it directly,
// as in WrongTypesAreErrors. A missing or unknown type still converts, because doInputTo is what
// checks it.
InputReq parse(const std::string& json) {
  auto r = inputFromJson(Json::parse(json));
  EXPECT_TRUE(r.ok()) << r.err.msg;
  return *r;
}

struct SeqCase {
  const char* name;
  const char* input;
  std::vector<const char*> messages;  // compact JSON, in order
  // Holds one entry fewer than messages: three messages have two gaps, and a single message has an
  // empty list.
  std::vector<int> gapsMs;            // pause before each message after the first
};

// Carries no state of its own; it only ties the SeqCase table to the test body, which then runs
// once per row.
class InputSequence : public ::testing::TestWithParam<SeqCase> {};

TEST_P(InputSequence, SendsTheMessagesWithTheirPauses) {
  const auto& c = GetParam();
  FakeRemote r;
  // The sink refers to r instead of owning it, so r has to outlive the run. runOnLoop returns the
  // finished result, so r.sent is complete when it is read below.
  InputSink sink = [&r](Json ev) { return r.send(std::move(ev)); };
  Error e = runOnLoop(doInputTo(sink, parse(c.input)));
  ASSERT_FALSE(e) << e.msg;
  // Fatal on purpose: the loops below index r.sent by the positions in c.messages, and a shorter
  // list would be read past its end.
  ASSERT_EQ(r.sent.size(), c.messages.size());
  // Order-sensitive comparison (keys sorted like every map we write); numbers by value.
  for (size_t i = 0; i < c.messages.size(); ++i)
    EXPECT_EQ(r.sent[i].ev, Json::parse(c.messages[i])) << "message " << i << ": " << dumpCompact(r.sent[i].ev);
  // Checks the table row itself. With the sizes tied this way, sent[i + 1] stays in range for each
  // gap.
  ASSERT_EQ(c.gapsMs.size() + 1, c.messages.size());
  for (size_t i = 0; i < c.gapsMs.size(); ++i) {
    // The cast drops fractions of a millisecond, so a measured 29.9 ms counts as 29 and fails a
    // minimum of 30. The lower bound has no tolerance; only the upper one allows for delay.
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(r.sent[i + 1].at - r.sent[i].at).count();
    EXPECT_GE(gap, c.gapsMs[i]) << "gap before message " << i + 1;
    // A loaded machine wakes timers late; a pause taken twice (30 ms or more extra) still fails.
    EXPECT_LE(gap, c.gapsMs[i] + 25) << "gap before message " << i + 1;
  }
}

// A click with a position is move, 30 ms, down, 40 ms, up; without a position the move and its
// pause fall away. A double click adds 60 ms between the first up and the second down. A chord
// presses in the given order and releases in reverse, with no pause between the releases. The name
// of each row becomes part of the test's name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Types, InputSequence,
    ::testing::Values(
        SeqCase{"click_truncates",
                R"({"type":"click","x":100.9,"y":20})",
                {R"({"t":"mm","x":100,"y":20})", R"({"b":0,"t":"md","x":100,"y":20})",
                 R"({"b":0,"t":"mu","x":100,"y":20})"},
                {30, 40}},
        SeqCase{"click_negative_truncates_toward_zero",
                R"({"type":"click","x":-3.7,"button":2})",
                {R"({"t":"mm","x":-3})", R"({"b":2,"t":"md","x":-3})", R"({"b":2,"t":"mu","x":-3})"},
                {30, 40}},
        SeqCase{"click_without_position", R"({"type":"click"})",
                {R"({"b":0,"t":"md"})", R"({"b":0,"t":"mu"})"}, {40}},
        SeqCase{"dblclick",
                R"({"type":"dblclick","x":5,"y":5})",
                {R"({"t":"mm","x":5,"y":5})", R"({"b":0,"t":"md","x":5,"y":5})", R"({"b":0,"t":"mu","x":5,"y":5})",
                 R"({"b":0,"t":"md","x":5,"y":5})", R"({"b":0,"t":"mu","x":5,"y":5})"},
                {30, 40, 60, 40}},
        SeqCase{"keys_chord",
                R"({"type":"keys","codes":["ShiftLeft","KeyA"]})",
                {R"({"code":"ShiftLeft","t":"kd"})", R"({"code":"KeyA","t":"kd"})", R"({"code":"KeyA","t":"ku"})",
                 R"({"code":"ShiftLeft","t":"ku"})"},
                {30, 30, 0}},
        SeqCase{"key", R"({"type":"key","code":"Enter"})",
                {R"({"code":"Enter","t":"kd"})", R"({"code":"Enter","t":"ku"})"}, {30}},
        SeqCase{"scroll_dy_only", R"({"type":"scroll","dy":-3})", {R"({"dx":0,"dy":-3,"t":"wh"})"}, {}},
        SeqCase{"scroll_at", R"({"type":"scroll","dx":1.5,"x":7,"y":8})", {R"({"dx":1.5,"dy":0,"t":"wh","x":7,"y":8})"}, {}},
        SeqCase{"move", R"({"type":"move","x":1,"y":2})", {R"({"t":"mm","x":1,"y":2})"}, {}},
        SeqCase{"down_at_pointer", R"({"type":"down","button":1})", {R"({"b":1,"t":"md"})"}, {}},
        SeqCase{"up", R"({"type":"up","y":9})", {R"({"b":0,"t":"mu","y":9})"}, {}},
        SeqCase{"text", R"({"type":"text","text":"こんにちは <ok>"})", {R"({"s":"こんにちは \u003cok\u003e","t":"text"})"}, {}},
        SeqCase{"cad", R"({"type":"cad"})", {R"({"t":"cad"})"}, {}},
        SeqCase{"case_insensitive_members", R"({"TYPE":"move","X":3})", {R"({"t":"mm","x":3})"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// All these inputs convert without error, so the refusal comes from doInputTo. "Click" is refused
// even with a valid point: the value of type is case-sensitive, although member names such as
// "TYPE" are not.
TEST(InputChecks, RefuseBeforeSendingAnything) {
  struct Case {
    const char* input;
    const char* msg;
  } cases[] = {
      {R"({})", "type が要ります"},
      {R"({"type":"key"})", "code が要ります(例 Enter, KeyA)"},
      {R"({"type":"keys","codes":[]})", "codes が要ります(例 [\"ControlLeft\",\"KeyC\"])"},
      {R"({"type":"text"})", "text が空です"},
      {R"({"type":"Click","x":1,"y":1})", "知らない type です: Click"},
      {R"({"type":"hover"})", "知らない type です: hover"},
  };
  for (const auto& c : cases) {
    // A fresh fake per row keeps a message sent by one row from being counted against the next.
    FakeRemote r;
    InputSink sink = [&r](Json ev) { return r.send(std::move(ev)); };
    Error e = runOnLoop(doInputTo(sink, parse(c.input)));
    EXPECT_EQ(e.msg, c.msg) << c.input;
    EXPECT_TRUE(r.sent.empty()) << c.input;
  }
}

TEST(InputChecks, StopsAtTheFirstFailedSend) {
  FakeRemote r;
  // Fails just the press of KeyC, the second message of the chord, so the stop happens with one
  // key already held.
  r.sendResult = [](const Json& ev) { return ev["t"] == "kd" && ev["code"] == "KeyC" ? Error("relay closed") : Error(); };
  InputSink sink = [&r](Json ev) { return r.send(std::move(ev)); };
  Error e = runOnLoop(doInputTo(sink, parse(R"({"type":"keys","codes":["ControlLeft","KeyC"]})")));
  EXPECT_EQ(e.msg, "relay closed");
  ASSERT_EQ(r.sent.size(), 2u);  // ControlLeft down was sent and stays down; nothing follows
  // The fake records a message even when its send fails, so entry 1 is the failed attempt and not
  // a delivered key.
  EXPECT_EQ(r.sent[1].ev["code"], "KeyC");
}

// For type "text" the text member is what gets typed, so only a template makes it targeted. For a
// click the same member names the element to look for.
TEST(InputReqTargeted, ByTemplateOrByNameExceptForTyping) {
  struct Case {
    const char* input;
    bool targeted;
  } cases[] = {
      {R"({"type":"text","text":"hello"})", false},
      {R"({"type":"click","text":"OK"})", true},
      {R"({"type":"text","text":"hello","template":"field"})", true},
      {R"({"type":"click","x":1,"y":2})", false},
      {R"({"type":"move","template":"icon"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.input).targeted(), c.targeted) << c.input;
}

TEST(InputReqRead, WrongTypesAreErrors) {
  // In turn: a string for a number, a fraction for the button, a string for a list, a number for a
  // flag, and an array in place of the object. Fractions are fine for x, as the click with 100.9
  // shows.
  for (const char* bad : {R"({"x":"10"})", R"({"button":1.5})", R"({"codes":"KeyA"})", R"({"exact":1})", R"([1])"})
    EXPECT_FALSE(inputFromJson(Json::parse(bad)).ok()) << bad;
  EXPECT_TRUE(inputFromJson(Json()).ok());  // null leaves the defaults
  // A null member counts as absent. X is optional so that "no position" stays distinct from
  // position 0.
  auto in = parse(R"({"type":"click","x":null,"delay_ms":250,"threshold":0.5,"exact":true})");
  EXPECT_FALSE(in.X.has_value());
  EXPECT_EQ(in.Delay, 250);
  EXPECT_EQ(in.Threshold, 0.5);
  EXPECT_TRUE(in.Exact);
}

// The input endpoint's work after the session lookup.
TEST(RunInput, TargetedAnswerNamesTheLayerAndTheElement) {
  FakeRemote r;
  // The answer gives the centre: 400 + 24 / 2 = 412 and 210 + 40 / 2 = 230. "save" equals "Save"
  // apart from case, hence the score 1.
  r.setElements({testing::elem("Save", 400, 210, 24, 40, "uia")});
  Response res;
  runOnLoop(runInput(res, r, parse(R"({"type":"click","text":"save"})")));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(testing::body(res), Json::parse(R"({"matched":"Save","ok":true,"score":1,"src":"uia","via":"struct","x":412,"y":230})"));
  // Once located, the click is the usual move, down and up, starting at the centre found.
  ASSERT_EQ(r.sent.size(), 3u);
  EXPECT_EQ(r.sent[0].ev, Json::parse(R"({"t":"mm","x":412,"y":230})"));
}

TEST(RunInput, PixelHitScoreIsRoundedAndHasNoElementMembers) {
  FakeRemote r;
  r.setHits({testing::hit(50, 60, 0.93671)});
  Response res;
  runOnLoop(runInput(res, r, parse(R"({"type":"move","template":"icon"})")));
  ASSERT_EQ(res.status, 200) << res.body;
  // Compared as raw text, which also pins the member order and the closing newline. The score
  // 0.93671 is shown as 0.94.
  EXPECT_EQ(res.body, R"({"ok":true,"score":0.94,"via":"pixel","x":50,"y":60})"
                      "\n");  // no "matched"/"src" outside the structure layer
}

TEST(RunInput, UntargetedAnswerIsOkOnly) {
  FakeRemote r;
  Response res;
  runOnLoop(runInput(res, r, parse(R"({"type":"text","text":"hello"})")));
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_TRUE(r.calls.empty());  // typing is never located
}

TEST(RunInput, Failures) {
  {  // the device forbids input
    FakeRemote r;
    // Each send is refused. The message must reach the client unchanged in "error", with status
    // 400, unlike the 404 for a target that was not found.
    r.sendResult = [](const Json&) { return Error("この端末は操作を許可していません(端末側のプロフィール窓で外されています)"); };
    Response res;
    runOnLoop(runInput(res, r, parse(R"({"type":"click","x":1,"y":1})")));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(testing::body(res)["error"], "この端末は操作を許可していません(端末側のプロフィール窓で外されています)");
  }
  {  // the target is nowhere: 404, nothing sent
    FakeRemote r;
    r.setElements({});
    Response res;
    runOnLoop(runInput(res, r, parse(R"({"type":"click","text":"Nope"})")));
    EXPECT_EQ(res.status, 404);
    EXPECT_TRUE(r.sent.empty());
  }
}

}  // namespace
}  // namespace orvik::api
