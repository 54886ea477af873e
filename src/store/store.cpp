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

// The file's document. Only an object is one: a bare null would otherwise
// read as an empty store and be saved over whatever the file was meant to
// hold. No step leads up from a schema below 0.
base::Error decode(const std::string& text, Data& doc) {
  base::json::Document parsed;
  if (base::Error e = parsed.parse(text, false)) return e;
  const base::json::Node root = parsed.root();
  if (root.kind() != base::json::Kind::Object) return base::json::typeError(root, "object");
  if (base::Error e = base::json::Decode(root, doc)) return e;
  if (doc.Schema < 0) return base::Errorf("schema: {} ist keine gültige Schemanummer", doc.Schema);
  return {};
}

}  // namespace

std::string Encode(const Data& d, size_t sizeHint) { return base::json::MarshalIndent(d, sizeHint); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  if (base::Error e = base::MkdirAll(dataDir, 0750)) return e;
  std::unique_ptr<Store> s(new Store());
  s->path_ = paths::Join(dataDir, "store.json");
  auto content = base::ReadFile(s->path_);
  if (content.err && !base::IsNotExist(content.err)) return content.err;
  auto doc = std::make_shared<Data>();
  if (!content.err) {
    if (base::Error e = decode(content.value, *doc)) return base::Error("store.json ist beschädigt: " + e.text());
  }
  if (doc->Schema > kSchema) return base::Error("store.json stammt von einer neueren Version");
  for (; doc->Schema < kSchema; ++doc->Schema) kMigrations[static_cast<size_t>(doc->Schema)](*doc);
  base::Error saved;
  {
    std::lock_guard<std::mutex> lock(s->writeMu_);
    saved = s->saveLocked(*doc);
  }
  s->doc_.store(std::move(doc));
  return {std::move(s), std::move(saved)};
}

base::Error Store::saveLocked(const Data& doc) {
  std::string content = Encode(doc, lastSize_ + lastSize_ / 4 + 4096);
  lastSize_ = content.size();
  return base::WriteFileAtomic(path_, path_ + ".tmp", content, 0600);
}

base::Error Store::Update(const std::function<base::Error(Data&)>& fn) {
  std::lock_guard<std::mutex> lock(writeMu_);
  // Only Update publishes, and it holds writeMu_: this is the latest document.
  auto next = std::make_shared<Data>(*doc_.load(std::memory_order_acquire));
  if (base::Error e = fn(*next)) return e;
  if (base::Error e = saveLocked(*next)) return e;
  doc_.store(std::move(next), std::memory_order_release);
  version_.fetch_add(1, std::memory_order_release);
  return {};
}

void Store::View(const std::function<void(const Data&)>& fn) {
  // The snapshot stays alive for the callback even if an Update replaces it
  // meanwhile.
  std::shared_ptr<const Data> doc = doc_.load(std::memory_order_acquire);
  fn(*doc);
}

}  // namespace store
