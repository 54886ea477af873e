#include "web/snapshot_memo.h"

namespace web {

std::shared_ptr<const std::string> SnapshotMemo::get(const store::Store& st,
                                                     const std::function<std::string(const store::Data&)>& make) {
  // The count, not the document: every request reads it, and reading a
  // snapshot would write its reference count, a memory line all request
  // threads would pass between them.
  const uint64_t version = st.Version();
  std::shared_ptr<const Entry> held = entry_.load(std::memory_order_acquire);
  if (held && held->version == version) return std::shared_ptr<const std::string>(held, &held->text);
  // At least as new as the version read: a text kept under that version is
  // never older than what it stands for.
  const std::shared_ptr<const store::Data> doc = st.Snapshot();
  auto fresh = std::make_shared<Entry>(Entry{version, make(*doc)});
  // Two requests racing over two versions may leave the older one here; the
  // next request then makes it again, and never answers with it.
  entry_.store(fresh, std::memory_order_release);
  return std::shared_ptr<const std::string>(fresh, &fresh->text);
}

}  // namespace web
