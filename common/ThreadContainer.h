// The worker threads of a fan-out: one per computer, each running one proxy
// call (talmo_proxy.h) and handing its result back through a job shared with
// the caller.
//
// The hand-off, with both condition locks created at condition 1:
//
//   caller                                  worker
//   ------                                  ------
//   start worker(job) ------------------->  call the peer (no lock held)
//                                           gParametersLock: outComputer, sessionID
//   lockWhenCondition(done, 0)  <---------  done: lock, unlockWithCondition(0)
//   gParametersLock: read the job
//   exit: lock, unlockWithCondition(0) -->  lockWhenCondition(exit, 0), thread ends
//
// so the job is never read while it is written, and a worker outlives its
// call only until the caller has read the results.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/plist/value.h"

// A lock with an integer condition: lockWhenCondition waits until the
// condition has the value asked for.
class ConditionLock {
 public:
  explicit ConditionLock(int condition) : condition_(condition) {}
  ConditionLock(const ConditionLock&) = delete;
  ConditionLock& operator=(const ConditionLock&) = delete;

  void lock();
  void lockWhenCondition(int condition);
  // The same, giving up at deadline: false (and not locked) then.
  bool lockWhenCondition(int condition, std::chrono::steady_clock::time_point deadline);
  void unlock();
  void unlockWithCondition(int condition);
  int condition() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int condition_;
};

// One computer's job. The caller fills it before the worker starts; after
// that every change is made under gParametersLock.
struct ProxyJob {
  std::string ipAddress;
  std::optional<std::string> userName;
  std::optional<std::string> password;
  bool shouldSaveToKeychain = false;
  std::optional<std::string> sessionID;    // replaced or removed by the worker
  std::optional<plist::Value> properties;  // write jobs only
  std::optional<plist::Value> clientContext;
  std::optional<std::string> name;  // the volume, for the volume plug-in's jobs
  std::shared_ptr<ConditionLock> doneCondition = std::make_shared<ConditionLock>(1);
  std::shared_ptr<ConditionLock> exitCondition = std::make_shared<ConditionLock>(1);
  std::optional<plist::Value> outComputer;  // the peer reply, set by the worker
};

// The process-wide lock of every job's hand-off.
std::mutex& gParametersLock();

class ThreadContainer {
 public:
  ThreadContainer() = delete;

  // Creates gParametersLock (once per process; gParametersLock() calls it).
  static void initialize();

  // The proxy call a worker runs: (job, session ID in/out, reply out) ->
  // whether it produced a reply. A call that throws produces none.
  using Call = std::function<bool(const ProxyJob& job, std::optional<std::string>* session_id, plist::Value* reply)>;

  // The lines a worker logs: `starting` (one %@ for the address, or, when
  // it holds "%08lx", the thread identity and the address) and, unless
  // empty, `timing` (the address, then the milliseconds as %.04f).
  struct Lines {
    std::string starting;
    std::string timing;
  };

  // A worker body, the whole life of a new detached thread: log, run call,
  // hand the results over and wait to be released.
  static void runJob(const std::shared_ptr<ProxyJob>& job, const Call& call, const Lines& lines);

  // Starts runJob on a detached thread; false when no thread could be made
  // (the job is then marked done without results, so collect never waits).
  static bool detachJob(const std::shared_ptr<ProxyJob>& job, Call call, Lines lines);

  // The caller's side: waits until the worker is done, takes the job's
  // results under gParametersLock, then releases the worker. With a
  // deadline the wait ends there at the latest: no results then
  // (timedOut), and the worker, released already, ends when its call does.
  struct Results {
    std::optional<plist::Value> outComputer;
    std::optional<std::string> sessionID;
    bool timedOut = false;
  };
  static Results collect(ProxyJob& job);
  static Results collect(ProxyJob& job, std::chrono::steady_clock::time_point deadline);
};
