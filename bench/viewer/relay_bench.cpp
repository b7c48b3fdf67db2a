// Remote session figures, side by side in one run:
//  1. the relay receive path (open + reassemble + publish) against a bare OpenSSL AES-256-GCM
//     open loop over the same sealed messages;
//  2. frame latency from the device starting to send an image to a WaitFrame waiter waking,
//     over a real loopback WebSocket, with 1 and 100 waiters.
// Prints a table. Usage: bench_viewer [rounds]
#include <openssl/evp.h>

#include "core/alloc.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <numeric>
#include <thread>

#include "unit/viewer/fake_ws.cpp"  // the loopback WebSocket peer of the tests
#include "unit/viewer/harness.h"

using namespace orvik;
using namespace orvik::viewer;
using namespace std::chrono;

namespace {

// With 16384-byte parts this makes 13 messages per frame, the last one half full: 12 * 16384 =
// 196608, which leaves 8192 bytes.
constexpr size_t kFrameBytes = 200 * 1024;
constexpr size_t kPartBytes = 16384;  // the stand-in device's default part size

std::string fakeFrame(uint32_t seq) {
  std::string f(kFrameBytes, '\0');
  // The pattern depends on seq, so two frames in a row differ in content. The bytes between the
  // JPEG start and end markers set below are no decodable picture; nothing in this program decodes
  // them.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>((i * 131 + seq) & 0xff);
  f[0] = '\xFF', f[1] = '\xD8', f[f.size() - 2] = '\xFF', f[f.size() - 1] = '\xD9';
  return f;
}

// The video payloads (JPEG parts) of one frame.
std::vector<std::string> partsOf(uint32_t seq) {
  std::string f = fakeFrame(seq);
  // Rounds up, so a remainder gets a part of its own: (204800 + 16383) / 16384 = 13. The substr
  // below cuts the last part short by itself.
  uint16_t n = static_cast<uint16_t>((f.size() + kPartBytes - 1) / kPartBytes);
  std::vector<std::string> out;
  for (uint16_t i = 0; i < n; ++i) out.push_back(jpegPart(seq, i, n, 1280, 800, 0, std::string_view(f).substr(i * kPartBytes, kPartBytes)));
  return out;
}

// Takes a copy because it sorts. An even count gives the upper of the two middle values (4 values:
// index 2), and the list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// Nearest rank without interpolation: for 300 values and p 0.99 the index is int(0.99 * 299 + 0.5)
// = 296. The list must hold at least one value, as size() - 1 would wrap around on an empty one.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

void throughput(int rounds) {
  std::string secret(32, '\x5a');
  auto viewerKeys = deriveRelayKeys(secret, "salt-salt");
  auto deviceKeys = deriveRelayKeys(secret, "salt-salt");
  constexpr int kFrames = 64;
  std::vector<std::string> sealed;
  uint64_t ctr = 0;
  size_t bytes = 0;
  for (uint32_t seq = 1; seq <= kFrames; ++seq)
    for (auto& p : partsOf(seq)) {
      // AES-GCM uses one key for both directions of the operation, so sealing with the key the
      // viewer opens with gives what a device would send. The counter runs on across frames, so no
      // two messages share a value.
      sealed.push_back(sealMessage(deviceKeys->opener, ctr++, kKindVideo, 0, p));  // device to viewer
      bytes += sealed.back().size();
    }

  // Peer: the bare AES-256-GCM open loop over the same bytes.
  auto k = crypto::hkdfSha256(secret, "salt-salt", "orvik-remote-relay-v1|h2v", 32);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, cipher, k->data(), nullptr, nullptr);
  // The extra 64 bytes are room for what precedes the image bytes in the plaintext, such as the
  // two bytes the session handler below splits off.
  std::string out(kPartBytes + 64, '\0');
  auto bare = [&]() {
    auto t0 = steady_clock::now();
    for (auto& m : sealed) {
      const auto* in = reinterpret_cast<const unsigned char*>(m.data());
      // A sealed message is a 12-byte nonce, the ciphertext and a 16-byte tag, hence 28 bytes of
      // overhead: 1000 bytes hold 972 of ciphertext, which start at offset 12.
      int n = static_cast<int>(m.size() - 28), a = 0, b = 0;
      // Null for cipher and key keeps what was set up before the loop and changes the nonce alone,
      // so the key schedule is not part of the time measured.
      EVP_DecryptInit_ex2(ctx, nullptr, nullptr, in, nullptr);
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &a, in + 12, n);
      // The tag has to be set before the final call, which returns 1 when it matches. Aborting
      // keeps a failed open from being counted as a fast one.
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 12 + n));
      if (EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + a, &b) != 1) std::abort();
    }
    return duration<double>(steady_clock::now() - t0).count();
  };

  // Ours: open, then the sealed-message handler (dispatch, reassembly, publish) on the loop.
  auto ours = [&]() {
    // Each round replays frames 1 to 64, so it gets a session that has seen none of them. Session
    // and keys are made before the clock starts.
    auto s = SessionTest::make();
    auto opener = deriveRelayKeys(secret, "salt-salt");
    // The lambda is a temporary that lives to the end of this statement, so its captures stay
    // valid while runOnLoop drives the coroutine to its result.
    double secs = testutil::runOnLoop([&]() -> task<double> {
      std::string buf;
      auto t0 = steady_clock::now();
      for (auto& m : sealed) {
        if (!openMessage(opener->opener, m, buf)) std::abort();
        std::string_view p(buf);
        // The view points into buf, which the next open writes again, so the handler has to be
        // finished before the loop goes on.
        co_await SessionTest::sealed(*s, static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]), p.substr(2));
      }
      co_return duration<double>(steady_clock::now() - t0).count();
    }());
    // Proves that the last frame was put together and published; otherwise the figure could
    // describe messages that were dropped.
    if (!s->Frame() || s->Frame()->Seq != kFrames) std::abort();
    return secs;
  };

  // The two halves of ours, to see where the time goes.
  auto openOnly = [&]() {
    auto opener = deriveRelayKeys(secret, "salt-salt");
    std::string buf;
    auto t0 = steady_clock::now();
    for (auto& m : sealed)
      if (!openMessage(opener->opener, m, buf)) std::abort();
    return duration<double>(steady_clock::now() - t0).count();
  };
  // Opened ahead of time, so that handlerOnly measures no decryption.
  std::vector<std::string> plains;
  {
    auto opener = deriveRelayKeys(secret, "salt-salt");
    for (auto& m : sealed) {
      std::string buf;
      openMessage(opener->opener, m, buf);
      plains.push_back(std::move(buf));
    }
  }
  auto handlerOnly = [&]() {
    auto s = SessionTest::make();
    return testutil::runOnLoop([&]() -> task<double> {
      auto t0 = steady_clock::now();
      for (auto& p : plains)
        co_await SessionTest::sealed(*s, static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]), std::string_view(p).substr(2));
      co_return duration<double>(steady_clock::now() - t0).count();
    }());
  };

  std::vector<double> tb, to, too, tho;
  // The four paths take turns within a round, so a slow spell of the machine touches them alike
  // instead of spoiling one column.
  for (int r = 0; r < rounds; ++r) {
    tb.push_back(bare());
    to.push_back(ours());
    too.push_back(openOnly());
    tho.push_back(handlerOnly());
  }
  // Sealed bytes, nonce and tag included, are the basis of each MB/s figure, so the rows can be
  // compared. The share is a ratio of times: 10 ms bare against 12.5 ms gives 80 %.
  double mb = bytes / 1e6;
  double b = median(tb), o = median(to);
  printf("Relay receive path, %d frames of %zu KB in %zu sealed messages (%.1f MB), median of %d rounds\n", kFrames,
         kFrameBytes / 1024, sealed.size(), mb, rounds);
  printf("| path | MB/s | frames/s | share of bare open |\n|---|---|---|---|\n");
  printf("| bare OpenSSL AES-256-GCM open loop | %.0f | %.0f | 100 %% |\n", mb / b, kFrames / b);
  printf("| open + reassemble + publish (session) | %.0f | %.0f | %.0f %% |\n", mb / o, kFrames / o, 100.0 * b / o);
  double oo = median(too), ho = median(tho);
  printf("| of which: open (relay framing) | %.0f | %.0f | %.0f %% |\n", mb / oo, kFrames / oo, 100.0 * b / oo);
  printf("| of which: dispatch + reassemble + publish | %.0f | %.0f | - |\n\n", mb / ho, kFrames / ho);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void latency(int waiters, int frames) {
  FakeDevice dev;
  dev.connect();
  auto s = SessionTest::make({}, dev.rc);
  SessionTest::start(s);
  // The device seals ahead of time: the clock starts when it begins writing an image.
  std::vector<std::vector<std::string>> wire;
  // Frames count from 1 because a waiter starts with seen = 0, meaning nothing seen yet. Frame i
  // is therefore found at wire[i - 1].
  for (int i = 1; i <= frames; ++i) {
    std::vector<std::string> msgs;
    for (auto& p : partsOf(i)) msgs.push_back(dev.sealed(kKindVideo, p));
    wire.push_back(std::move(msgs));
  }
  // Written by the sender thread and read on the loop, hence atomic. The extra slot lets the frame
  // number serve as the index.
  std::vector<std::atomic<int64_t>> sentAt(frames + 1);
  std::vector<double> all, last;
  testutil::runOnLoop([&]() -> task<void> {
    int done = 0;
    Notifier finished;
    std::vector<std::vector<Clock::time_point>> woke(frames + 1);
    for (int w = 0; w < waiters; ++w)
      spawn([&]() -> task<void> {
        uint32_t seen = 0;
        while (seen < static_cast<uint32_t>(frames)) {
          auto f = co_await s->WaitFrame(seen, 5s);
          if (!f || f->Seq <= seen) break;
          seen = f->Seq;
          // Booked under the frame that really came: a waiter that goes from frame 4 to frame 6
          // adds nothing to frame 5.
          woke[seen].push_back(Clock::now());
        }
        // Counts waiters that gave up after 5 s as well, so the wait below ends even when frames
        // are lost.
        if (++done == waiters) finished.notifyAll();
      });
    std::thread sender([&] {
      // Gives the waiters time to enter WaitFrame before the first image is sent.
      std::this_thread::sleep_for(100ms);
      for (int i = 1; i <= frames; ++i) {
        sentAt[i] = steady_clock::now().time_since_epoch().count();
        for (auto& m : wire[i - 1]) dev.peer().sendBinary(m);
        // Keeps images apart, so that one is normally delivered before the next is stamped.
        std::this_thread::sleep_for(15ms);
      }
    });
    std::vector<Notifier*> wake{&finished};
    while (done < waiters) co_await waitAny(wake, deadlineAfter(60s));
    // The thread uses this coroutine's variables by reference and has to be joined before they go
    // out of scope.
    sender.join();
    for (int i = 1; i <= frames; ++i) {
      // The stamp was taken from steady_clock as a bare tick count, so Clock must share its epoch
      // and tick length for the difference to mean anything.
      Clock::time_point sent{Clock::duration(sentAt[i].load())};
      double worst = 0;
      for (auto t : woke[i]) {
        double us = duration<double, std::micro>(t - sent).count();
        all.push_back(us);
        worst = std::max(worst, us);
      }
      // The slowest wake of a frame is that of its last waiter: wakes after 80, 95 and 140 us add
      // 140. Frames nobody woke for add no sample.
      if (!woke[i].empty()) last.push_back(worst);
    }
  }());
  testutil::runOnLoop(s->Close());
  printf("| %d | %d | %.0f | %.0f | %.0f |\n", waiters, frames, pct(all, 0.5), pct(all, 0.99), pct(last, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();  // as the program does at start
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  throughput(rounds);
  printf("Frame latency, device starts writing a %zu KB image (%zu parts) on loopback -> WaitFrame waiter wakes, microseconds\n",
         kFrameBytes / 1024, (kFrameBytes + kPartBytes - 1) / kPartBytes);
  printf("| waiters | frames | p50 | p99 | p99 of the last waiter woken |\n|---|---|---|---|---|\n");
  latency(1, 300);
  latency(100, 300);
  return 0;
}
