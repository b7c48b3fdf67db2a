// Helper of bench/capacity/run.sh: how many 10 fps sessions one machine carries.
//
//   bench_capacity SIM_URL AGENT_ADDR TOKEN AGENT_PID SIM_PID CODEC STEPS SECONDS OUT.jsonl
//
// CODEC is jpeg or h264; STEPS a comma-separated rising list of session counts (1,5,10,20,...).
// For every step the stand-in service gets more devices of 1280x800 that send a picture every
// 100 ms whether or not their screen changes ("steady"), `serve` gets a session to each, and one
// long-poll reader per session (GET /sessions/{sid}/frame?since_seq=N&timeout_ms=...) asks for
// each next frame as soon as it has the last. After a warm-up, for SECONDS:
//   - frame latency: the device's send (the stand-in's per-viewer send log, CLOCK_MONOTONIC)
//     to the answer's last byte at the reader (steady_clock, the same clock on Linux);
//   - delivered: of the frames sent in the window, the share some reader answer carried;
//   - CPU of `serve`, of its children (the H.264 decoders), of the stand-in service with its
//     children (the H.264 encoders), of this client, and of the whole machine (/proc);
//   - how long `serve`'s threads waited for a core (run queue), per second;
//   - `serve`'s resident memory at the end of the window and its peak.
// One JSON line per step goes to OUT.jsonl (and a summary line to stderr). The run stops after
// the step where p99 passes 100 ms, the CPU is saturated, frames go undelivered, or a session
// cannot be opened. Every wait has a deadline.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "raw_http.h"

using namespace orvik;
using namespace orvik::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kP99LimitMs = 100;
// Saturated: what the benchmark runs (serve, its children, the stand-in, this client) takes
// this share of all cores. The whole machine's figure is reported beside it but not used: on a
// machine shared with other work it is full whatever the benchmark does.
constexpr double kBusyLimitPct = 90;
constexpr double kDeliveredLimit = 0.95;  // below this the readers are not keeping up
constexpr int kWarmupSeconds = 3;
constexpr int kPollTimeoutMs = 3000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::vector<std::string> statFields(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return {};
  std::vector<std::string> out{"pid", "comm"};
  std::istringstream rest(s.substr(close + 2));
  std::string w;
  while (rest >> w) out.push_back(w);
  return out;  // out[k] is field k+1 of proc(5)
}

struct ProcTicks {
  long long own = 0;       // utime + stime
  long long reaped = 0;    // cutime + cstime: children that ended and were collected
  std::map<int, long long> children;  // live children: pid -> utime + stime (with their own reaped)
};

long long field(const std::vector<std::string>& f, size_t i) { return i < f.size() ? std::atoll(f[i].c_str()) : 0; }

ProcTicks ticksOf(int pid) {
  ProcTicks t;
  auto f = statFields(pid);
  t.own = field(f, 13) + field(f, 14);
  t.reaped = field(f, 15) + field(f, 16);
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      int p = std::atoi(e->d_name);
      if (p <= 0) continue;
      auto cf = statFields(p);
      if (cf.size() > 16 && std::atoi(cf[3].c_str()) == pid)
        t.children[p] = field(cf, 13) + field(cf, 14) + field(cf, 15) + field(cf, 16);
    }
    closedir(d);
  }
  return t;
}

// Ticks the children used between two readings: those alive at the end from where they were
// (or from nothing), those that ended from where they were to what their parent collected.
long long childTicks(const ProcTicks& a, const ProcTicks& b) {
  long long sum = b.reaped - a.reaped;
  for (auto& [pid, t] : b.children) {
    auto it = a.children.find(pid);
    sum += t - (it == a.children.end() ? 0 : it->second);
  }
  for (auto& [pid, t] : a.children)
    if (!b.children.count(pid)) sum -= t;
  return sum;
}

struct MachineTicks {
  long long busy = 0, total = 0;
};

MachineTicks machineTicks() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  f >> cpu;
  long long v[10] = {};
  for (auto& x : v) f >> x;
  MachineTicks m;
  for (int i = 0; i < 8; i++) m.total += v[i];  // guest time is already inside user time
  m.busy = m.total - v[3] - v[4];               // not idle, not waiting for I/O
  return m;
}

// Nanoseconds the threads of `pid` have spent ready to run but waiting for a core: what a busy
// machine adds to every latency, however little CPU the process itself needs.
long long runQueueWaitNs(int pid) {
  long long sum = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      long long run = 0, wait = 0;
      if (f >> run >> wait) sum += wait;
    }
    closedir(d);
  }
  return sum;
}

long statusKib(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double l = 0;
  f >> l;
  return l;
}

// ---- the readers ----

struct Sample {
  size_t reader;
  uint32_t seq;
  int64_t atNs;
};

// One session with its long-poll connection: a request is always in flight.
struct Reader {
  std::string device, sid;
  int fd = -1;
  uint32_t seq = 0;
  std::string head;
  bool inBody = false;
  size_t bodyLeft = 0, bodyBytes = 0;
  int status = 0;
  uint32_t answerSeq = 0;
};

class Bench {
 public:
  Bench(std::string sim, std::string agent, std::string token) : sim_(std::move(sim)), agent_(std::move(agent)), token_(std::move(token)) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
  }
  ~Bench() {
    for (auto& r : readers_)
      if (r.fd >= 0) close(r.fd);
    close(ep_);
  }

  // A device of the stand-in service and a session of `serve` to it, with its reader.
  void addSession(const std::string& id, bool h264) {
    Json dev = Json::object();
    dev["id"] = id;
    dev["name"] = "Capacity " + id;
    dev["platform"] = "windows";
    dev["w"] = 1280;
    dev["h"] = 800;
    dev["fps"] = 10;
    dev["passcode"] = "1";
    dev["iters"] = 1000;
    dev["stats_sec"] = 0;
    dev["steady"] = true;
    dev["h264"] = h264;
    auto r = httpRequest(sim_, "POST", "/_sim/devices", dumpCompact(dev));
    if (r.status != 200) throw std::runtime_error("device: " + r.body);
    r = httpRequest(agent_, "POST", "/sessions", "{\"device\":\"" + id + "\",\"passcode\":\"1\"}", token_);
    if (r.status != 200) throw std::runtime_error("open session: " + std::to_string(r.status) + " " + r.body);
    Reader rd;
    rd.device = id;
    rd.sid = str(bodyJson(r), "sid");
    r = httpRequest(agent_, "GET", "/sessions/" + rd.sid + "/frame?timeout_ms=15000", "", token_);
    if (r.status != 200) throw std::runtime_error("first frame: " + std::to_string(r.status) + " " + r.body);
    rd.seq = static_cast<uint32_t>(std::stoul(headerValue(r.head, "X-Frame-Seq")));
    rd.fd = connectTo(agent_);
    readers_.push_back(std::move(rd));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = readers_.size() - 1;
    epoll_ctl(ep_, EPOLL_CTL_ADD, readers_.back().fd, &ev);
    ask(readers_.back());
  }

  size_t sessions() const { return readers_.size(); }

  // Serves the readers until `until` (at least once over what is there); answers that end in
  // [from, until] are kept as samples.
  void pump(int64_t fromNs, int64_t untilNs) {
    epoll_event evs[256];
    for (bool first = true;; first = false) {
      int64_t left = untilNs - nowNs();
      if (left <= 0 && !first) break;
      int n = epoll_wait(ep_, evs, 256, static_cast<int>(std::clamp<int64_t>(left / 1000000 + 1, 0, 200)));
      int64_t at = nowNs();
      for (int k = 0; k < n; k++) {
        size_t i = evs[k].data.u64;
        Reader& r = readers_[i];
        if (!readSome(r)) continue;
        if (r.status == 200) {
          if (r.answerSeq <= r.seq) throw std::runtime_error("an answer older than asked for");
          r.seq = r.answerSeq;
          bytes_ += r.bodyBytes;
          if (at >= fromNs && at <= untilNs) samples_.push_back({i, r.seq, at});
          received_[i].insert(r.seq);
        } else if (r.status != 204) {
          throw std::runtime_error("frame answer " + std::to_string(r.status) + " for " + r.sid);
        }
        ask(r);
      }
    }
  }

  // Measures one step; fills `out` with the figures.
  void measure(int seconds, int agentPid, int simPid, Json& out) {
    samples_.clear();
    received_.clear();
    bytes_ = 0;
    pump(0, nowNs() + int64_t(kWarmupSeconds) * 1000000000);
    samples_.clear();
    received_.clear();
    bytes_ = 0;
    const long hz = sysconf(_SC_CLK_TCK);
    auto a0 = ticksOf(agentPid), s0 = ticksOf(simPid), self0 = ticksOf(getpid());
    auto m0 = machineTicks();
    const long long q0 = runQueueWaitNs(agentPid);
    const int64_t t0 = nowNs();
    pump(t0, t0 + int64_t(seconds) * 1000000000);
    const int64_t t1 = nowNs();
    auto a1 = ticksOf(agentPid), s1 = ticksOf(simPid), self1 = ticksOf(getpid());
    auto m1 = machineTicks();
    const long long q1 = runQueueWaitNs(agentPid);
    const double wall = static_cast<double>(t1 - t0) / 1e9;
    auto cpu = [&](long long ticks) { return 100.0 * static_cast<double>(ticks) / static_cast<double>(hz) / wall; };

    // When each frame was sent, from the stand-in's per-viewer log; far enough back for an
    // overloaded step whose answers carry frames seconds old.
    std::vector<std::unordered_map<uint32_t, int64_t>> sentAt(readers_.size());
    size_t sentInWindow = 0, deliveredInWindow = 0;
    const int64_t lastCounted = t1 - 500000000;  // a frame sent later may still be on its way
    for (size_t i = 0; i < readers_.size(); i++) {
      auto r = httpRequest(sim_, "GET", "/_sim/devices/" + readers_[i].device + "/sent?since_ns=" + std::to_string(t0 - 60000000000LL), "");
      if (r.status != 200) throw std::runtime_error("send log: " + r.body);
      Json j = bodyJson(r);
      for (auto& v : j["viewers"]) {
        for (auto& e : v["sent"]) {
          uint32_t seq = e[0].get<uint32_t>();
          int64_t ns = e[1].get<int64_t>();
          sentAt[i][seq] = ns;
          if (ns >= t0 && ns <= lastCounted) {
            ++sentInWindow;
            if (received_[i].count(seq)) ++deliveredInWindow;
          }
        }
      }
    }
    std::vector<double> ms;
    size_t unknown = 0;
    for (auto& s : samples_) {
      auto it = sentAt[s.reader].find(s.seq);
      if (it == sentAt[s.reader].end()) {
        ++unknown;
        continue;
      }
      ms.push_back(static_cast<double>(s.atNs - it->second) / 1e6);
    }
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    out["sessions"] = readers_.size();
    out["seconds"] = wall;
    out["frames"] = ms.size();
    out["frames_unmatched"] = unknown;
    out["fps_per_session"] = static_cast<double>(samples_.size()) / wall / static_cast<double>(readers_.size());
    out["delivered"] = sentInWindow ? static_cast<double>(deliveredInWindow) / static_cast<double>(sentInWindow) : 0.0;
    out["frame_kib"] = samples_.empty() ? 0.0 : static_cast<double>(bytes_) / static_cast<double>(samples_.size()) / 1024.0;
    out["p50_ms"] = pct(ms, 50);
    out["p90_ms"] = pct(ms, 90);
    out["p99_ms"] = pct(ms, 99);
    out["max_ms"] = pct(ms, 100);
    out["serve_cpu_pct"] = cpu(a1.own - a0.own);
    out["serve_children_cpu_pct"] = cpu(childTicks(a0, a1));
    out["serve_children"] = a1.children.size();
    out["sim_cpu_pct"] = cpu(s1.own - s0.own + childTicks(s0, s1));
    out["client_cpu_pct"] = cpu(self1.own - self0.own);
    out["own_cpu_pct"] = num(out, "serve_cpu_pct") + num(out, "serve_children_cpu_pct") + num(out, "sim_cpu_pct") +
                         num(out, "client_cpu_pct");
    out["machine_busy_pct"] = 100.0 * static_cast<double>(m1.busy - m0.busy) / static_cast<double>(std::max(1LL, m1.total - m0.total)) * cores;
    out["cores"] = cores;
    out["serve_runq_wait_ms_per_s"] = static_cast<double>(q1 - q0) / 1e6 / wall;
    out["serve_rss_kib"] = statusKib(agentPid, "VmRSS:");
    out["serve_hwm_kib"] = statusKib(agentPid, "VmHWM:");
    out["load1"] = loadAverage();
  }

 private:
  void ask(Reader& r) {
    r.head.clear();
    r.inBody = false;
    r.bodyLeft = r.bodyBytes = 0;
    r.status = 0;
    sendAll(r.fd, "GET /sessions/" + r.sid + "/frame?since_seq=" + std::to_string(r.seq) + "&timeout_ms=" +
                      std::to_string(kPollTimeoutMs) + " HTTP/1.1\r\nHost: " + agent_ + "\r\nAuthorization: Bearer " + token_ +
                      "\r\n\r\n");
  }

  // Reads what is there; true once the whole answer has arrived. Like a load generator the
  // reader keeps the header and only counts the body's bytes.
  bool readSome(Reader& r) {
    static char tmp[1 << 18];
    for (;;) {
      ssize_t n = recv(r.fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n == 0) throw std::runtime_error("serve closed the connection of " + r.sid);
      if (n < 0) break;
      size_t got = static_cast<size_t>(n), off = 0;
      if (!r.inBody) {
        size_t before = r.head.size();
        r.head.append(tmp, std::min<size_t>(got, 8192));
        auto e = r.head.find("\r\n\r\n");
        if (e == std::string::npos) {
          if (r.head.size() > 8192) throw std::runtime_error("answer header too long");
          continue;
        }
        off = e + 4 - before;
        r.head.resize(e + 2);
        r.status = std::atoi(r.head.c_str() + 9);
        std::string cl = headerValue(r.head, "Content-Length");
        r.bodyLeft = cl.empty() ? 0 : std::stoul(cl);
        std::string seq = headerValue(r.head, "X-Frame-Seq");
        r.answerSeq = seq.empty() ? 0 : static_cast<uint32_t>(std::stoul(seq));
        r.inBody = true;
      }
      size_t body = got - off;
      if (body > r.bodyLeft) throw std::runtime_error("more bytes than the answer announced");
      r.bodyLeft -= body;
      r.bodyBytes += body;
    }
    return r.inBody && r.bodyLeft == 0;
  }

  std::string sim_, agent_, token_;
  int ep_ = -1;
  std::vector<Reader> readers_;
  std::vector<Sample> samples_;
  std::map<size_t, std::set<uint32_t>> received_;
  size_t bytes_ = 0;
};

int run(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr, "usage: bench_capacity SIM_URL AGENT_ADDR TOKEN AGENT_PID SIM_PID jpeg|h264 STEPS SECONDS OUT.jsonl\n");
    return 2;
  }
  std::string sim = hostPort(argv[1]), agent = argv[2], token = argv[3], codec = argv[6];
  int agentPid = std::atoi(argv[4]), simPid = std::atoi(argv[5]), seconds = std::atoi(argv[8]);
  if (codec != "jpeg" && codec != "h264") throw std::runtime_error("codec must be jpeg or h264");
  std::vector<int> steps;
  std::stringstream ss(argv[7]);
  for (std::string s; std::getline(ss, s, ',');) steps.push_back(std::atoi(s.c_str()));
  std::ofstream out(argv[9], std::ios::app);
  const bool h264 = codec == "h264";
  Bench b(sim, agent, token);
  // Device ids of one series never meet the other's, nor the stand-in's own.
  const long base = h264 ? 820000000 : 810000000;
  for (int n : steps) {
    Json step = Json::object();
    step["codec"] = codec;
    std::string why;
    try {
      // The readers already there are served between two openings: a connection that sends no
      // next request for a while is closed by serve.
      while (static_cast<int>(b.sessions()) < n) {
        b.addSession(std::to_string(base + static_cast<long>(b.sessions())), h264);
        b.pump(0, 0);
      }
      b.measure(seconds, agentPid, simPid, step);
    } catch (const std::exception& e) {
      why = std::string("failed: ") + e.what();
      step["sessions"] = b.sessions();
      step["error"] = e.what();
    }
    if (why.empty()) {
      if (num(step, "p99_ms") > kP99LimitMs) why = "p99 above 100 ms";
      else if (num(step, "own_cpu_pct") >= kBusyLimitPct * integer(step, "cores")) why = "CPU saturated";
      else if (num(step, "delivered") < kDeliveredLimit) why = "frames not delivered";
    }
    if (!why.empty()) step["stop"] = why;
    out << dumpCompact(step) << "\n";
    out.flush();
    std::fprintf(stderr, "%s %3d sessions: p50 %.1f p99 %.1f ms, delivered %.3f, serve %.0f%% + children %.0f%%, sim %.0f%%, all ours %.0f%%, machine %.0f%%, serve waited for a core %.0f ms/s, rss %ld KiB%s%s\n",
                 codec.c_str(), static_cast<int>(integer(step, "sessions")), num(step, "p50_ms"), num(step, "p99_ms"),
                 num(step, "delivered"), num(step, "serve_cpu_pct"), num(step, "serve_children_cpu_pct"), num(step, "sim_cpu_pct"),
                 num(step, "own_cpu_pct"), num(step, "machine_busy_pct"), num(step, "serve_runq_wait_ms_per_s"), static_cast<long>(integer(step, "serve_rss_kib")), why.empty() ? "" : " -- stop: ",
                 why.c_str());
    if (!why.empty()) break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_capacity: %s\n", e.what());
    return 1;
  }
}
