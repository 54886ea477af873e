// A reply derived only from the store's document, computed once per version
// of it: every Update makes a new version, so a memo tied to the version it
// was made for is stale exactly when the store has changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/store.h"

namespace web {

class SnapshotMemo {
 public:
  // The text make returns for the store's document; make runs only when the
  // store has changed since the held text was made.
  std::shared_ptr<const std::string> get(const store::Store& st,
                                         const std::function<std::string(const store::Data&)>& make);

 private:
  struct Entry {
    uint64_t version;
    std::string text;
  };
  std::atomic<std::shared_ptr<const Entry>> entry_;
};

}  // namespace web
