#include "store/store.h"

#include <sys/stat.h>

#include <array>

#include "base/files.h"
#include "paths/paths.h"

namespace store {
namespace {

// One step per schema number 0..4; in this version they only let the number climb.
using Migration = void (*)(Data&);
void noChange(Data&) {}
const std::array<Migration, kSchema> kMigrations = {noChange, noChange, noChange, noChange, noChange};

}  // namespace

std::string Encode(const Data& d, size_t sizeHint) { return base::json::MarshalIndent(d, sizeHint); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  if (base::Error e = base::MkdirAll(dataDir, 0750)) return e;
  std::unique_ptr<Store> s(new Store());
  s->path_ = paths::Join(dataDir, "store.json");
  auto content = base::ReadFile(s->path_);
  if (content.err && !base::IsNotExist(content.err)) return content.err;
  if (!content.err) {
    if (base::Error e = base::json::Unmarshal(content.value, s->data_)) {
      return base::Error("store.json ist beschädigt: " + e.text());
    }
  }
  if (s->data_.Schema > kSchema) return base::Error("store.json stammt von einer neueren Version");
  while (s->data_.Schema < kSchema) {
    if (s->data_.Schema >= 0) kMigrations[static_cast<size_t>(s->data_.Schema)](s->data_);
    s->data_.Schema++;
  }
  base::Error saved;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    saved = s->saveLocked(s->data_);
  }
  return {std::move(s), std::move(saved)};
}

base::Error Store::saveLocked(const Data& doc) {
  std::string content = Encode(doc, lastSize_ + lastSize_ / 4 + 4096);
  lastSize_ = content.size();
  return base::WriteFileAtomic(path_, path_ + ".tmp", content, 0600);
}

base::Error Store::Update(const std::function<base::Error(Data&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  Data copy = data_;
  if (base::Error e = fn(copy)) return e;
  if (base::Error e = saveLocked(copy)) return e;
  data_ = std::move(copy);
  return {};
}

void Store::View(const std::function<void(const Data&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fn(data_);
}

}  // namespace store
