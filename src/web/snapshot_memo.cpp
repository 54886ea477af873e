#include "web/snapshot_memo.h"

namespace web {

std::shared_ptr<const std::string> SnapshotMemo::get(const std::shared_ptr<const store::Data>& doc,
                                                     const std::function<std::string(const store::Data&)>& make) {
  std::shared_ptr<const Entry> held = entry_.load(std::memory_order_acquire);
  if (held && !held->of.owner_before(doc) && !doc.owner_before(held->of)) {
    return std::shared_ptr<const std::string>(held, &held->text);
  }
  auto fresh = std::make_shared<Entry>(Entry{doc, make(*doc)});
  // Two requests racing over two versions may leave the older one here; the
  // next request then makes it again, and never answers with it.
  entry_.store(fresh, std::memory_order_release);
  return std::shared_ptr<const std::string>(fresh, &fresh->text);
}

}  // namespace web
