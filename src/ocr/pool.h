#pragma once
// The built-in recognition engine: a small pool of long-lived worker processes (the program's
// own binary run as `ocr-worker LANGS`), each with its language models loaded once.
//
// Workers are separate processes on purpose: an image from a hostile device that crashes or
// hangs the engine costs one worker, which is killed (at the time limit, when it hangs) and
// replaced; its request is answered with the error a failing command gets.
//
// At most `size` recognitions run at once, one per worker; further requests wait their turn in
// the order they came, within their time limit. Workers start on first use; one is kept warm
// after that (a worker idle for a minute goes while another remains). While held, all of them
// are started and kept. A tall image is shared
// by the workers that are free or can be started at the time: it is cut into bands
// (ocr/bands.h) that they read side by side; with one worker free it is read in one pass.
//
// Loop thread only.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/error.h"
#include "ocr/cache.h"

namespace orvik::ocr {

// No more workers than this, whatever the number of cores: each holds its models in memory.
inline constexpr size_t kMaxWorkers = 8;

struct PoolOptions {
  std::string exe;                // the program's own binary (selfExe())
  std::string langs = "jpn+eng";  // the language models, as tesseract names them
  size_t size = 0;                // workers at most; 0: one per core, at most kMaxWorkers
};

// The path of the running program's binary.
std::string selfExe();

// "builtin" or "builtin:LANGS" as the --ocr value: the languages ("jpn+eng" for plain
// "builtin"); nullopt for any other value (an OCR command). Languages are names of letters,
// digits and '_' joined by '+'; anything else is an error.
struct BuiltinChoice {
  std::string langs;
  Error err;
};
std::optional<BuiltinChoice> parseBuiltin(const std::string& ocrOption);

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> make(PoolOptions opt);
  ~Pool();

  // Recognises one picture (PNG or JPEG bytes): the word table's words in image pixels and
  // their text. Errors, worded as a failing OCR command's:
  //   "文字認識に失敗しました: %s" (the worker failed or died; the detail is its error output
  //     or how it ended, e.g. "signal: killed"),
  //   "文字認識が時間内に終わりませんでした: %s" (the deadline passed or `cancel` fired: the
  //     worker is killed and replaced).
  // A wait for a turn that `cancel`, `giveUp` (the session's end) or the deadline ends gives
  // what a waiting command gets. `giveUp` never stops a recognition that runs.
  task<Result<Recognised>> recognise(std::string image, Clock::time_point deadline, OnceSignal* cancel = nullptr,
                                     OnceSignal* giveUp = nullptr);

  // While held (any session is open), every worker the pool may have is started and kept
  // loaded, also when idle; once let go, workers idle for a minute from then on retire as
  // before, one staying warm.
  void hold(bool on);
  bool held() const { return held_; }

  // Ends every worker and waits until each is reaped (input closed; killed when it does not
  // leave within 2 s). Later requests fail.
  task<void> shutdown();

  size_t size() const { return size_; }
  const std::string& langs() const { return opt_.langs; }
  // Process ids of the workers alive now, and how many images (bands count one each) they
  // have answered: for tests and benchmarks.
  std::vector<pid_t> pids() const;
  uint64_t answered() const { return answered_; }

  struct Worker;
  struct Job;

 private:
  explicit Pool(PoolOptions opt);
  Result<std::shared_ptr<Worker>> claim();
  Result<std::shared_ptr<Worker>> startWorker();
  void release(const std::shared_ptr<Worker>& w);
  void forget(const std::shared_ptr<Worker>& w);
  void keepWarm();

  static task<void> readAnswers(std::weak_ptr<Pool> pool, std::shared_ptr<Worker> w);
  static task<void> readErrors(std::shared_ptr<Worker> w);
  static task<void> watchStart(std::shared_ptr<Worker> w, Clock::duration limit);
  static task<void> drive(std::shared_ptr<Pool> self, std::shared_ptr<Job> job, Semaphore::Permit permit,
                          std::shared_ptr<Worker> w);
  static task<void> send(std::shared_ptr<Job> job, std::shared_ptr<Worker> w, size_t band);
  static task<void> retireIdle(std::shared_ptr<Pool> self);

  PoolOptions opt_;
  size_t size_;
  Semaphore turns_;
  std::vector<std::shared_ptr<Worker>> workers_;  // starting or ready
  bool stopping_ = false;
  OnceSignal stop_;
  bool retiring_ = false;  // retireIdle runs
  bool held_ = false;
  uint64_t answered_ = 0;
};

}  // namespace orvik::ocr
