#pragma once
// One real desktop per test suite: tools/desktop/desktop.sh starts it, the stand-in serves its
// display as an X11 device, and a real `serve` has a session open to it. A suite names its
// device, passcode and `serve` options (Self::kDevice, Self::kPass, Self::agentArgs(),
// Self::agentEnv()) and whether the packages it needs are installed (Self::available()).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json.h"
#include "integration/registry/agent_sim.h"
#include "support/process.h"

namespace orvik::testutil {

inline std::string desktopScript() { return std::string(ORVIK_SOURCE_DIR) + "/tools/desktop/desktop.sh"; }

inline std::string trimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

template <class Self>
class DesktopSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using namespace std::chrono_literals;
    if (!Self::available()) return;
    dir_ = makeTempDir() + "/desk";
    auto r = runProc({desktopScript(), "start", dir_}, {}, 60s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    display_ = trimEnd(r.out);
    sim_ = new Sim(startSim());
    Json d = deviceConfig(Self::kDevice, "Linux Desktop", "linux", 1280, 800, Self::kPass);
    d["x11"] = display_;
    d["xauthority"] = dir_ + "/Xauthority";
    d["fps"] = 30;
    putDevice(*sim_, d);
    std::vector<std::string> args{"--server", sim_->url};
    for (const auto& a : Self::agentArgs()) args.push_back(a);
    agent_ = new Agent(startAgent(args, Self::agentEnv()));
    sid_ = openSession(*agent_, Self::kDevice, Self::kPass);
  }
  static void TearDownTestSuite() {
    using namespace std::chrono_literals;
    delete agent_;
    agent_ = nullptr;
    delete sim_;
    sim_ = nullptr;
    if (!dir_.empty()) runProc({desktopScript(), "stop", dir_}, {}, 30s);
  }

  // Starts an application inside the desktop and waits for its window.
  static void startApp(const std::vector<std::string>& argv, const std::string& windowClass) {
    using namespace std::chrono_literals;
    std::vector<std::string> a{desktopScript(), "run", dir_, "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    auto r = runProc(a, {}, 20s);
    ASSERT_EQ(r.status, 0) << r.err;
    auto w = runProc({desktopScript(), "wait", dir_, windowClass, "30"}, {}, 40s);
    ASSERT_EQ(w.status, 0) << windowClass << " did not open: " << w.err;
  }

  static inline Sim* sim_ = nullptr;
  static inline Agent* agent_ = nullptr;
  static inline std::string dir_, display_, sid_;
};

}  // namespace orvik::testutil
