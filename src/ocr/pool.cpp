#include "ocr/pool.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "core/child.h"
#include "core/image.h"
#include "core/text.h"
#include "ocr/bands.h"
#include "ocr/protocol.h"
#include "ocr/worker.h"

namespace orvik::ocr {

namespace {

constexpr size_t kErrTail = 4096;  // the end of a worker's error output kept for its failure detail

Error failed(const std::string& detail) { return Error(ErrCode::OcrFailed, "文字認識に失敗しました: " + detail); }
Error timedOut(const std::string& detail) {
  return Error(ErrCode::OcrTimeout, "文字認識が時間内に終わりませんでした: " + detail, ErrKind::Timeout);
}

bool langsValid(const std::string& s) {
  if (s.empty() || s.front() == '+' || s.back() == '+' || s.find("++") != std::string::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+';
  });
}

}  // namespace

std::string selfExe() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "/proc/self/exe";
  buf.resize(size_t(n));
  return buf;
}

std::optional<BuiltinChoice> parseBuiltin(const std::string& ocrOption) {
  std::string v = trimSpace(ocrOption);
  if (v == "builtin") return BuiltinChoice{"jpn+eng", {}};
  if (v.rfind("builtin:", 0) != 0) return std::nullopt;
  BuiltinChoice c{v.substr(8), {}};
  if (!langsValid(c.langs)) c.err = Error("文字認識の言語の指定が正しくありません: " + c.langs);
  return c;
}

// ---- Workers --------------------------------------------------------------------------------

struct Pool::Worker {
  std::shared_ptr<Child> child;
  enum class State { Starting, Ready, Dead } state = State::Starting;
  bool claimed = false;  // a request's driver holds it
  bool retired = false;  // ended on purpose (idle, shutdown): not replaced
  bool wasReady = false;
  bool finished = false;  // dead, reaped, and `detail` says why
  std::string detail;
  std::optional<Answer> answer;  // the answer to the request in flight
  Error writeErr;                // the request could not be written
  Clock::time_point idleSince{};
  std::string errTail;
  bool errDone = false;
  Notifier changed;  // any of the above changed
};

// One recognition shared by the drivers of its workers: the bands still to hand out and what
// came back.
struct Pool::Job {
  std::shared_ptr<const std::string> image;
  std::vector<Band> bands;
  bool whole = true;  // one pass over the whole image
  size_t next = 0;    // the next band to hand out
  size_t done = 0;
  std::vector<std::string> tables;
  Error failure;       // a band that failed: no further band is handed out
  Error startFailure;  // a worker that never became ready (others may still finish)
  Clock::time_point deadline;
  OnceSignal* cancel = nullptr;
  int drivers = 0;
  Notifier changed;
  bool over() const { return failure || next >= bands.size(); }
};

std::shared_ptr<Pool> Pool::make(PoolOptions opt) { return std::shared_ptr<Pool>(new Pool(std::move(opt))); }

static size_t poolSize(size_t asked) {
  if (asked > 0) return std::min(asked, kMaxWorkers);
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
}

Pool::Pool(PoolOptions opt) : opt_(std::move(opt)), size_(poolSize(opt_.size)), turns_(size_) {
  if (opt_.exe.empty()) opt_.exe = selfExe();
}

Pool::~Pool() {
  // Child's destructor kills what is still running; the reapers collect them.
  for (auto& w : workers_) w->child->kill();
}

std::vector<pid_t> Pool::pids() const {
  std::vector<pid_t> out;
  for (auto& w : workers_)
    if (w->state != Worker::State::Dead) out.push_back(w->child->pid());
  return out;
}

Result<std::shared_ptr<Pool::Worker>> Pool::startWorker() {
  Child::Options o;
  // One thread per worker: the pool is the parallelism, and the engine's own threads only
  // fight over the same cores.
  o.env = {"OMP_THREAD_LIMIT=1"};
  auto c = Child::Start({opt_.exe, kWorkerCommand, opt_.langs}, o);
  if (!c) return c.err;
  auto w = std::make_shared<Worker>();
  w->child = *c;
  workers_.push_back(w);
  spawn(readAnswers(weak_from_this(), w));
  spawn(readErrors(w));
  spawn(watchStart(w, seam("OCR_WORKER_START", 60s)));
  return w;
}

Result<std::shared_ptr<Pool::Worker>> Pool::claim() {
  std::shared_ptr<Worker> pick;
  for (auto& w : workers_)
    if (!w->claimed && w->state == Worker::State::Ready) {
      pick = w;
      break;
    }
  if (!pick)
    for (auto& w : workers_)
      if (!w->claimed && w->state == Worker::State::Starting) {
        pick = w;
        break;
      }
  if (!pick) {
    if (workers_.size() >= size_) return failed("no worker free");  // a turn guarantees one
    auto w = startWorker();
    if (!w) return failed(w.err.msg);
    pick = *w;
  }
  pick->claimed = true;
  return pick;
}

void Pool::release(const std::shared_ptr<Worker>& w) {
  w->claimed = false;
  w->idleSince = Clock::now();
  w->changed.notifyAll();
  if (!retiring_ && !stopping_ && !held_ && workers_.size() > 1) {
    retiring_ = true;
    spawn(retireIdle(shared_from_this()));
  }
}

void Pool::forget(const std::shared_ptr<Worker>& w) { std::erase(workers_, w); }

void Pool::keepWarm() {
  if (stopping_) return;
  if (held_) {
    while (workers_.size() < size_)
      if (!startWorker()) break;
    return;
  }
  if (workers_.empty()) (void)startWorker();
}

void Pool::hold(bool on) {
  if (on == held_ || stopping_) return;
  held_ = on;
  if (on) {
    keepWarm();
    return;
  }
  // The idle minute counts from the end of the last session.
  auto now = Clock::now();
  for (auto& w : workers_)
    if (!w->claimed) w->idleSince = now;
  if (!retiring_ && workers_.size() > 1) {
    retiring_ = true;
    spawn(retireIdle(shared_from_this()));
  }
}

task<void> Pool::readErrors(std::shared_ptr<Worker> w) {
  std::string buf(4096, '\0');
  for (;;) {
    auto r = co_await w->child->readSome(Child::Stream::Err, buf.data(), buf.size());
    if (!r || *r == 0) break;
    w->errTail.append(buf.data(), *r);
    if (w->errTail.size() > kErrTail) w->errTail.erase(0, w->errTail.size() - kErrTail);
  }
  w->errDone = true;
  w->changed.notifyAll();
}

task<void> Pool::watchStart(std::shared_ptr<Worker> w, Clock::duration limit) {
  auto deadline = deadlineAfter(limit);
  while (w->state == Worker::State::Starting && Clock::now() < deadline) co_await waitAnyOf(deadline, &w->changed);
  if (w->state == Worker::State::Starting) w->child->kill();  // loading never ends: the reader reports it
}

task<void> Pool::readAnswers(std::weak_ptr<Pool> pool, std::shared_ptr<Worker> w) {
  AnswerReader rd;
  std::string buf(65536, '\0');
  std::string why;  // what went wrong, when the worker itself did not say
  for (bool go = true; go;) {
    auto r = co_await w->child->readSome(Child::Stream::Out, buf.data(), buf.size());
    if (!r || *r == 0) break;
    if (!rd.feed(std::string_view(buf.data(), *r))) {
      why = "malformed answer";
      break;
    }
    while (auto a = rd.next()) {
      if (w->state == Worker::State::Starting) {
        if (!a->ok) {
          why = a->payload;
          go = false;
          break;
        }
        w->state = Worker::State::Ready;
        w->wasReady = true;
      } else if (w->claimed && !w->answer) {
        w->answer = std::move(*a);
      } else {
        why = "unasked answer";
        go = false;
        break;
      }
      w->changed.notifyAll();
    }
  }

  // Gone or no longer to be trusted: nobody may claim it from now on.
  w->state = Worker::State::Dead;
  if (auto p = pool.lock()) p->forget(w);
  w->changed.notifyAll();
  // Let it leave on its own (a worker that could not load its models exits with its reason),
  // else end it; then read the rest of its error output.
  if (!w->child->exited()) co_await w->child->wait(why.empty() ? 1s : 200ms);
  if (!w->child->exited()) {
    w->child->kill();
    co_await w->child->wait(5s);
  }
  auto until = deadlineAfter(1s);
  while (!w->errDone && Clock::now() < until) co_await waitAnyOf(until, &w->changed);
  w->child->cancel();

  std::string detail = trimSpace(w->errTail);
  if (detail.empty()) detail = why;
  if (detail.empty()) detail = w->child->exited() ? exitText(w->child->status()) : "signal: killed";
  w->detail = detail;
  w->finished = true;
  w->changed.notifyAll();
  if (auto p = pool.lock(); p && w->wasReady && !w->retired) p->keepWarm();
}

task<void> Pool::retireIdle(std::shared_ptr<Pool> self) {
  while (!self->stopping_ && !self->held_ && self->workers_.size() > 1) {
    const auto keep = seam("OCR_WORKER_IDLE", 60s);
    auto now = Clock::now();
    auto wake = now + keep;
    for (auto& w : self->workers_)
      if (!w->claimed && w->state == Worker::State::Ready) wake = std::min(wake, w->idleSince + keep);
    if (wake > now) {
      co_await waitAnyOf(wake, &self->stop_.notifier());
      continue;
    }
    // Idle past the limit: the oldest such worker leaves, as long as another remains.
    std::shared_ptr<Worker> go;
    for (auto& w : self->workers_)
      if (!w->claimed && w->state == Worker::State::Ready && w->idleSince + keep <= now &&
          (!go || w->idleSince < go->idleSince))
        go = w;
    if (!go) continue;
    go->retired = true;
    self->forget(go);
    go->child->closeStdin();  // it leaves at the end of its input; its reader collects it
  }
  self->retiring_ = false;
}

// ---- One recognition ------------------------------------------------------------------------

task<void> Pool::send(std::shared_ptr<Job> job, std::shared_ptr<Worker> w, size_t band) {
  RequestHead h;
  h.imageBytes = uint32_t(job->image->size());
  if (!job->whole) {
    h.top = uint32_t(job->bands[band].top);
    h.rows = uint32_t(job->bands[band].rows);
  }
  std::string head = encodeRequestHead(h);
  Error e = co_await w->child->write(head, job->deadline);
  if (!e) e = co_await w->child->write(*job->image, job->deadline);
  if (e) {
    w->writeErr = e;
    w->changed.notifyAll();
  }
}

task<void> Pool::drive(std::shared_ptr<Pool> self, std::shared_ptr<Job> job, Semaphore::Permit permit,
                       std::shared_ptr<Worker> w) {
  using State = Worker::State;
  auto stopped = [&] { return job->cancel && job->cancel->fired(); };
  std::vector<Notifier*> ns{&w->changed, &job->changed};
  if (job->cancel) ns.push_back(&job->cancel->notifier());

  // Models still loading: wait, unless the other workers take every band meanwhile.
  while (w->state == State::Starting && !job->over() && !stopped() && Clock::now() < job->deadline) {
    auto wake = ns;
    co_await waitAny(std::move(wake), job->deadline);
  }
  bool keep = w->state != State::Dead;
  if (w->state == State::Starting) {
    if (!job->over())
      job->startFailure = stopped() ? timedOut("context canceled") : timedOut("context deadline exceeded");
  } else if (w->state == State::Dead) {
    auto until = deadlineAfter(6s);
    while (!w->finished && Clock::now() < until) co_await waitAnyOf(until, &w->changed);
    job->startFailure = failed(w->detail.empty() ? "signal: killed" : w->detail);
  }

  while (w->state == State::Ready && !job->over()) {
    const size_t band = job->next++;
    w->answer.reset();
    w->writeErr = Error();
    spawn(send(job, w, band));
    while (!w->answer && !w->writeErr && w->state != State::Dead && !stopped() && Clock::now() < job->deadline) {
      auto wake = ns;
      co_await waitAny(std::move(wake), job->deadline);
    }
    if (w->answer) {
      ++self->answered_;
      Answer a = std::move(*w->answer);
      w->answer.reset();
      if (a.ok) {
        job->tables[band] = std::move(a.payload);
        ++job->done;
      } else if (!job->failure) {
        job->failure = failed(a.payload);
      }
      continue;
    }
    // No answer: the worker is of no further use. Killed when it outlived the limit or the
    // caller went away, as the command would be; its replacement starts when none is left.
    keep = false;
    if (w->state != State::Dead) w->child->kill();
    if (!job->failure) {
      if (stopped())
        job->failure = timedOut("signal: killed");
      else if (Clock::now() >= job->deadline)
        job->failure = timedOut("signal: killed");
    }
    auto until = deadlineAfter(6s);
    while (!w->finished && Clock::now() < until) co_await waitAnyOf(until, &w->changed);
    if (!job->failure) job->failure = failed(w->writeErr && w->detail.empty() ? w->writeErr.msg : w->detail);
  }

  if (keep && w->state != State::Dead) self->release(w);
  permit.reset();
  --job->drivers;
  job->changed.notifyAll();
}

task<Result<Recognised>> Pool::recognise(std::string image, Clock::time_point deadline, OnceSignal* cancel,
                                         OnceSignal* giveUp) {
  auto self = shared_from_this();
  if (stopping_) co_return failed("shutting down");
  if (image.size() > kMaxImageBytes) co_return failed("image over " + std::to_string(kMaxImageBytes) + " bytes");
  std::vector<OnceSignal*> stops{cancel, giveUp};
  auto turn = co_await turns_.acquire(deadline, std::move(stops));
  if (!turn) {
    if (cancel && cancel->fired()) co_return timedOut("context canceled");
    if (giveUp && giveUp->fired()) co_return failed("接続が切れました");
    co_return timedOut("context deadline exceeded");
  }
  if (stopping_) co_return failed("shutting down");

  auto job = std::make_shared<Job>();
  job->image = std::make_shared<const std::string>(std::move(image));
  job->deadline = deadline;
  job->cancel = cancel;

  // A tall image goes to every worker free or startable now; with one, it is read whole.
  std::vector<Semaphore::Permit> permits;
  permits.push_back(std::move(*turn));
  auto size = imageSize(*job->image);
  const int parts = size ? bandsFor(size->h) : 1;
  while (int(permits.size()) < parts && turns_.inUse() < turns_.limit() && turns_.waiting() == 0) {
    auto more = co_await turns_.acquire(deadline);
    if (!more) break;
    permits.push_back(std::move(*more));
  }
  if (permits.size() >= 2) {
    auto plan = [img = job->image, parts]() {
      auto grey = decodeGray(*img);
      return grey ? planBands(*grey, parts) : std::vector<Band>{};
    };
    job->bands = co_await offloadCpu(std::move(plan));
  }
  job->whole = job->bands.size() < 2;
  if (job->whole) job->bands = {Band{0, 0, 0, INT_MAX}};
  job->tables.resize(job->bands.size());
  while (permits.size() > job->bands.size()) permits.pop_back();

  for (auto& p : permits) {
    auto w = claim();
    if (!w) {
      if (job->drivers == 0) co_return w.err;
      break;
    }
    ++job->drivers;
    spawn(drive(self, job, std::move(p), *w));
  }
  permits.clear();
  while (job->drivers > 0) co_await waitAnyOf(Clock::time_point::max(), &job->changed);

  if (job->done < job->bands.size()) {
    if (job->failure) co_return job->failure;
    if (job->startFailure) co_return job->startFailure;
    co_return failed("no answer");
  }
  auto merge = [job]() {
    Recognised out;
    out.table = true;
    if (job->whole) {
      out.words = vision::parseTSV(job->tables[0]).words;
    } else {
      std::vector<std::vector<vision::Word>> perBand;
      for (auto& t : job->tables) perBand.push_back(vision::parseTSV(t).words);
      out.words = mergeBands(job->bands, perBand);
    }
    for (size_t i = 0; i < out.words.size(); ++i) {
      if (i) out.text += ' ';
      out.text += out.words[i].Text;
    }
    return out;
  };
  co_return co_await offloadCpu(std::move(merge));
}

task<void> Pool::shutdown() {
  stopping_ = true;
  stop_.fire();
  auto all = workers_;
  for (auto& w : all) {
    w->retired = true;
    w->child->closeStdin();
  }
  auto grace = deadlineAfter(2s);
  for (auto& w : all)
    if (!w->child->exited()) co_await w->child->wait(std::max(Clock::duration::zero(), grace - Clock::now()));
  for (auto& w : all) {
    if (w->child->exited()) continue;
    w->child->kill();
    co_await w->child->wait(5s);
  }
  // Their readers finish on their own now that the pipes are at their end.
  for (auto& w : all) {
    auto until = deadlineAfter(2s);
    while (!w->finished && Clock::now() < until) co_await waitAnyOf(until, &w->changed);
  }
  workers_.clear();
}

}  // namespace orvik::ocr
