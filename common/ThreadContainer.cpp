// Fan-out workers and their hand-off to the caller (see ThreadContainer.h).
#include "common/ThreadContainer.h"

#include <exception>
#include <system_error>
#include <thread>

#include "common/talmo_common.h"
#include "common/talmo_logging.h"

// --- ConditionLock -------------------------------------------------------------------------

void ConditionLock::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  // The mutex guards only the fields and is released on return; ownership is the held_ flag, so a
  // holder can keep the lock for long without blocking condition() or other waiters' checks.
  changed_.wait(guard, [this] { return !held_; });
  held_ = true;
}

void ConditionLock::lockWhenCondition(int condition) {
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait(guard, [this, condition] { return !held_ && condition_ == condition; });
  held_ = true;
}

bool ConditionLock::lockWhenCondition(int condition, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The predicate is tested once more at the deadline, so a condition already met counts even when
  // the deadline has passed.
  if (!changed_.wait_until(guard, deadline, [this, condition] { return !held_ && condition_ == condition; })) {
    return false;
  }
  held_ = true;
  return true;
}

void ConditionLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = false;
  }
  // Waiters may want different conditions, so waking just one could pick a thread that goes back
  // to sleep while the right one is never woken.
  changed_.notify_all();
}

void ConditionLock::unlockWithCondition(int condition) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = false;
    condition_ = condition;
  }
  changed_.notify_all();
}

int ConditionLock::condition() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return condition_;
}

// --- ThreadContainer -----------------------------------------------------------------------

namespace {

std::mutex* g_parameters_lock = nullptr;
std::once_flag g_parameters_once;

// Takes the lock whatever its condition is, so signalling twice is harmless: the condition simply
// stays 0.
void signal(ConditionLock& lock) {
  lock.lock();
  lock.unlockWithCondition(0);
}

}  // namespace

void ThreadContainer::initialize() {
  std::call_once(g_parameters_once, [] { g_parameters_lock = new std::mutex; });  // lives as long as the process
}

std::mutex& gParametersLock() {
  ThreadContainer::initialize();
  return *g_parameters_lock;
}

void ThreadContainer::runJob(const std::shared_ptr<ProxyJob>& job, const Call& call, const Lines& lines) {
  std::string address;
  std::optional<std::string> session_id;
  std::shared_ptr<ConditionLock> done, exit;
  {
    std::lock_guard<std::mutex> guard(gParametersLock());
    address = job->ipAddress;
    session_id = job->sessionID;
    done = job->doneCondition;
    exit = job->exitCondition;
  }
  // The format decides the argument list: with "%08lx" the thread identity must come before the
  // address.
  if (lines.starting.find("%08lx") != std::string::npos) {
    NLog(lines.starting.c_str(), static_cast<unsigned long>(talmo::logging::thread_identity()), address);
  } else {
    NLog(lines.starting.c_str(), address);
  }
  const std::uint64_t started = _timestamp();

  plist::Value reply;
  bool replied = false;
  try {
    replied = call(*job, &session_id, &reply);
  } catch (const std::exception& e) {
    NError("%s(%@): Exception '%s' raised", "runJob", address, e.what());
    replied = false;
  } catch (...) {
    replied = false;
  }
  if (!lines.timing.empty()) {
    // A difference of 2500 from _timestamp() is logged as 2.5.
    NLog(lines.timing.c_str(), address, static_cast<double>(_timestamp() - started) / 1000.0);
  }

  {
    std::lock_guard<std::mutex> guard(gParametersLock());
    // The reply is stored only on success, but the session ID is written back either way, so a
    // change made by a failed or throwing call still reaches the caller.
    if (replied) job->outComputer = std::move(reply);
    job->sessionID = session_id;
  }
  // Must follow the block above, because collect reads the results as soon as done reaches 0.
  signal(*done);
  exit->lockWhenCondition(0);
  exit->unlock();
}

bool ThreadContainer::detachJob(const std::shared_ptr<ProxyJob>& job, Call call, Lines lines) {
  try {
    // The thread holds its own reference to the job, which keeps it alive if the caller drops it
    // after a timeout.
    std::thread([job, call = std::move(call), lines = std::move(lines)] { runJob(job, call, lines); }).detach();
    return true;
  } catch (const std::system_error& e) {
    NError("%s(%@): Could not start a thread (%s)", "detachJob", job->ipAddress, e.what());
    signal(*job->doneCondition);
    signal(*job->exitCondition);
    return false;
  }
}

ThreadContainer::Results ThreadContainer::collect(ProxyJob& job) {
  return collect(job, std::chrono::steady_clock::time_point::max());
}

ThreadContainer::Results ThreadContainer::collect(ProxyJob& job, std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<ConditionLock> done, exit;
  {
    std::lock_guard<std::mutex> guard(gParametersLock());
    done = job.doneCondition;
    exit = job.exitCondition;
  }
  Results results;
  // time_point::max() stands for no deadline and takes the untimed wait.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    done->lockWhenCondition(0);
  } else if (!done->lockWhenCondition(0, deadline)) {
    results.timedOut = true;
    // The results stay unread because the worker may still be in its call; with exit already at 0
    // it later passes its final wait at once.
    signal(*exit);
    return results;
  }
  // A plain unlock leaves the condition at 0, so collecting the same job again does not block.
  done->unlock();
  {
    std::lock_guard<std::mutex> guard(gParametersLock());
    results.outComputer = job.outComputer;
    results.sessionID = job.sessionID;
  }
  signal(*exit);
  return results;
}
