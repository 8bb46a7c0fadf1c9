// A Parley backend that keeps what is registered and browsed in memory, for
// the publisher and browser tests. Registrations answer at once with the
// result set for their service type.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelhub/Parley.h"

namespace discovery_test {

// Installs itself as the Parley backend for its lifetime, so keep one at a time: the destructor
// sets the backend to null and does not restore an earlier one. Each accepted registration becomes
// a Live shared by the fake's list and the returned handle; destroying the handle marks it
// withdrawn but leaves it listed. Browsing stores the caller's callbacks, which add() and remove()
// then invoke by hand.
class FakeParley : public keelhub::parley::Backend {
 public:
  FakeParley() { keelhub::parley::set_backend(this); }
  ~FakeParley() override { keelhub::parley::set_backend(nullptr); }

  struct Live {
    keelhub::parley::ServiceSpec wanted;
    bool withdrawn = false;
  };

  std::unique_ptr<keelhub::parley::Handle> register_service(const keelhub::parley::ServiceSpec& wanted,
                                                            keelhub::parley::ResultCallback on_result,
                                                            int* error) override {
    std::lock_guard guard(mutex_);
    // A refused type leaves no trace in registered_ and its result callback is not called; the
    // caller learns of it through *error and the null handle.
    if (auto refused = refuse_.find(wanted.type); refused != refuse_.end()) {
      *error = refused->second;
      return nullptr;
    }
    registered_.push_back(std::make_shared<Live>(Live{wanted}));
    // Runs with mutex_ held, and std::mutex is not recursive, so the callback must not call
    // registered(), live() or register anything itself.
    if (on_result) on_result(answer_);
    return std::make_unique<Handle>(registered_.back());
  }
  std::unique_ptr<keelhub::parley::Handle> browse(const std::string& type, const std::string&, int,
                                                  keelhub::parley::ServiceCallback on_added,
                                                  keelhub::parley::ServiceCallback on_removed) override {
    std::lock_guard guard(mutex_);
    browses_.push_back(type);
    // Only the latest browse receives events, since its callbacks replace the earlier ones.
    // Destroying the returned handle does not stop them.
    added_ = std::move(on_added);
    removed_ = std::move(on_removed);
    return std::make_unique<keelhub::parley::Handle>();
  }

  // Every registration made, in order, with whether it has been withdrawn.
  std::vector<Live> registered() const {
    std::lock_guard guard(mutex_);
    std::vector<Live> out;
    for (const auto& l : registered_) out.push_back(*l);
    return out;
  }
  // Takes no lock of its own because registered() already locks and returns copies.
  std::vector<Live> live() const {
    std::vector<Live> out;
    for (const auto& l : registered()) {
      if (!l.withdrawn) out.push_back(l);
    }
    return out;
  }
  void refuse(const std::string& type, int error) { refuse_[type] = error; }
  void answer(int result) { answer_ = result; }
  const std::vector<std::string>& browses() const { return browses_; }
  // Needs an earlier browse() to have supplied the callback.
  void add(const plist::Value& service) { added_(service); }
  void remove(const plist::Value& service) { removed_(service); }

 private:
  class Handle : public keelhub::parley::Handle {
   public:
    explicit Handle(std::shared_ptr<Live> l) : live_(std::move(l)) {}
    ~Handle() override { live_->withdrawn = true; }

   private:
    // Shared ownership lets a handle that outlives the fake still set its flag.
    std::shared_ptr<Live> live_;
  };

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Live>> registered_;
  std::map<std::string, int> refuse_;
  int answer_ = 0;
  std::vector<std::string> browses_;
  keelhub::parley::ServiceCallback added_, removed_;
};

}  // namespace discovery_test
