// Action batches: hits, the "inputs[%d]: %v" errors, pauses and the settle answer.
#include <gtest/gtest.h>

#include "fake_remote.h"

namespace orvik::api {
namespace {

using testing::elem;
using testing::FakeRemote;
using testutil::runOnLoop;

// Each array entry must convert, as the result of inputFromJson is dereferenced unchecked; entries
// with a bad type or a missing code still pass and fail later, in runAct.
ActReq batch(const std::string& inputs) {
  ActReq a;
  for (const auto& v : Json::parse(inputs)) a.Inputs.push_back(*inputFromJson(v));
  return a;
}

// Comparing the full list of names catches a surplus field as well as a missing one.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Act, HitsListTargetedInputsWithEmptyMatchedAndSrc) {
  FakeRemote r;
  // The centre of this box is 100 + 40/2 = 120 and 100 + 20/2 = 110, and the lower-case "ok" in
  // the batch has to find it.
  r.setElements({elem("OK", 100, 100, 40, 20, "uia")});
  // The score 0.956 is expected back as 0.96, rounded to two decimals.
  r.setHits({testing::hit(300, 310, 0.956)});
  r.latest = testing::frameOf(12, 1280, 800, 4321);
  r.settleResult = {true, std::chrono::milliseconds(210), 3};
  Response res;
  runOnLoop(runAct(res, r, batch(R"([{"type":"click","text":"ok"},{"type":"text","text":"hi"},
                                     {"type":"move","template":"logo"}])")));
  ASSERT_EQ(res.status, 200) << res.body;
  Json a = testing::body(res);
  EXPECT_EQ(keys(a), (std::vector<std::string>{"busy", "frame", "frames", "hits", "settled", "waited_ms"}));
  // The text input at index 1 has no target and so no hit; i keeps the position in the batch,
  // which is why it goes from 0 to 2.
  EXPECT_EQ(a["hits"], Json::parse(R"([{"i":0,"via":"struct","score":1,"x":120,"y":110,"matched":"OK","src":"uia"},
                                      {"i":2,"via":"pixel","score":0.96,"x":300,"y":310,"matched":"","src":""}])"));
  EXPECT_EQ(a["frame"], Json::parse(R"({"bytes":4321,"h":800,"seq":12,"w":1280})"));
  EXPECT_EQ(a["frames"], 3);
  EXPECT_EQ(a["settled"], true);
  EXPECT_EQ(a["busy"], false);
  // The click went to the element's centre, the text was typed, the move went to the hit.
  ASSERT_EQ(r.sent.size(), 5u);
  // A click makes three messages, at 0 to 2, beginning with the pointer move; the text follows at
  // 3 and the second move at 4.
  EXPECT_EQ(r.sent[0].ev, Json::parse(R"({"t":"mm","x":120,"y":110})"));
  EXPECT_EQ(r.sent[3].ev, Json::parse(R"({"s":"hi","t":"text"})"));
  EXPECT_EQ(r.sent[4].ev, Json::parse(R"({"t":"mm","x":300,"y":310})"));
}

TEST(Act, UntargetedBatchWithoutFrameHasNeitherHitsNorFrame) {
  FakeRemote r;
  r.isBusy = true;
  r.settleResult = {false, std::chrono::milliseconds(15000), 0};
  Response res;
  runOnLoop(runAct(res, r, batch(R"([{"type":"key","code":"Enter"}])")));
  Json a = testing::body(res);
  // The fields are left out, not sent as null or an empty list: a key has no target, and the fake
  // holds no frame.
  EXPECT_EQ(keys(a), (std::vector<std::string>{"busy", "frames", "settled", "waited_ms"}));
  EXPECT_EQ(a["busy"], true);
  EXPECT_EQ(a["settled"], false);  // a settle that runs out is no failure
  EXPECT_EQ(res.status, 200);
}

TEST(Act, SettleDefaultsAndGivenValues) {
  struct Case {
    int64_t settle, timeout;
    bool ignore;
    int64_t wantQuietMs, wantLimitMs;
  } cases[] = {{0, 0, false, 600, 15000}, {-5, -1, true, 600, 15000}, {200, 3000, true, 200, 3000}};
  for (const auto& c : cases) {
    FakeRemote r;
    ActReq a;  // no inputs: only settles
    a.SettleMs = c.settle, a.TimeoutMs = c.timeout, a.IgnoreBusy = c.ignore;
    Response res;
    runOnLoop(runAct(res, r, a));
    // The exact list also shows that no structure, template or text lookup ran for an empty batch.
    EXPECT_EQ(r.calls, std::vector<std::string>{"settle"});
    EXPECT_EQ(r.settleArgs.quiet, std::chrono::milliseconds(c.wantQuietMs));
    EXPECT_EQ(r.settleArgs.limit, std::chrono::milliseconds(c.wantLimitMs));
    EXPECT_EQ(r.settleArgs.ignoreBusy, c.ignore);
  }
}

TEST(Act, DelayPausesAndCountsInWaitedMs) {
  FakeRemote r;
  // A settle of zero length leaves the batch itself as the source of waited_ms.
  r.settleResult = {true, std::chrono::milliseconds(0), 0};
  Response res;
  runOnLoop(runAct(res, r, batch(R"([{"type":"click","x":1,"y":1,"delay_ms":300},{"type":"click","x":2,"y":2},
                                     {"type":"key","code":"A","delay_ms":-4}])")));
  Json a = testing::body(res);
  // Only the 300 ms delay reaches pause; the absent and the negative one don't.
  ASSERT_EQ(r.pauses.size(), 1u);
  EXPECT_EQ(r.pauses[0], std::chrono::milliseconds(300));
  // 300 ms asked for, plus two clicks of 30 + 40 ms and a key of 30 ms.
  EXPECT_GE(a["waited_ms"].get<int64_t>(), 300 + 70 + 70 + 30);
  // The second click starts only after the pause.
  EXPECT_GE(r.sent[3].at - r.sent[2].at, std::chrono::milliseconds(300));
}

// The index in the error counts from zero, and 404 for a target not found is kept apart from 400
// for a malformed input.
TEST(Act, FailingInputsStopTheBatch) {
  struct Case {
    const char* name;
    const char* inputs;
    int status;
    std::string msg;
    // The first case counts one click (3 messages), the second a key (2) plus a text (1), the
    // third nothing.
    size_t sentBefore;  // messages of the inputs before the failing one stay sent
  } cases[] = {
      {"second input's template is not on the screen", R"([{"type":"click","x":1,"y":1},{"type":"click","template":"nope"}])",
       404, "inputs[1]: 狙いが見つかりませんでした —— ピクセル: テンプレート \"nope\" は画面に見つかりませんでした", 3},
      {"third input has an unknown type", R"([{"type":"key","code":"A"},{"type":"text","text":"x"},{"type":"hover","x":5}])",
       400, "inputs[2]: 知らない type です: hover", 3},
      {"first input misses its code", R"([{"type":"key"}])", 400, "inputs[0]: code が要ります(例 Enter, KeyA)", 0},
  };
  for (const auto& c : cases) {
    FakeRemote r;
    // An empty hit list is a search that worked and found nothing, unlike a failing match call.
    r.setHits({});
    r.latest = testing::frameOf(1);
    Response res;
    runOnLoop(runAct(res, r, batch(c.inputs)));
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(testing::body(res)["error"], c.msg) << c.name;
    EXPECT_EQ(r.sent.size(), c.sentBefore) << c.name;
    EXPECT_EQ(r.count("settle"), 0) << c.name;  // no settle after a failure
  }
  FakeRemote refused;  // the device forbids input
  // Here the input is well formed and the failure comes from send; its message has to arrive
  // unchanged behind the inputs[0] prefix.
  refused.sendResult = [](const Json&) { return Error("この端末は操作を許可していません(端末側のプロフィール窓で外されています)"); };
  Response res;
  runOnLoop(runAct(res, refused, batch(R"([{"type":"cad"}])")));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(testing::body(res)["error"], "inputs[0]: この端末は操作を許可していません(端末側のプロフィール窓で外されています)");
}

}  // namespace
}  // namespace orvik::api
