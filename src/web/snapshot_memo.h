// A reply derived only from the store's document, computed once per version
// of it: every Update publishes a new snapshot, so a memo tied to the
// snapshot it was made from is stale exactly when the store has changed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "store/records.h"

namespace web {

class SnapshotMemo {
 public:
  // The text make returns for doc; make runs only when doc is not the
  // snapshot the held text was made from.
  std::shared_ptr<const std::string> get(const std::shared_ptr<const store::Data>& doc,
                                         const std::function<std::string(const store::Data&)>& make);

 private:
  struct Entry {
    // Weak: the memo keeps no old document alive, and while the control
    // block lives no later snapshot can be taken for this one.
    std::weak_ptr<const store::Data> of;
    std::string text;
  };
  std::atomic<std::shared_ptr<const Entry>> entry_;
};

}  // namespace web
