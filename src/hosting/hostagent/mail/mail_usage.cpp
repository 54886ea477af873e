/*
 * Measures mailboxes and deletes them, both by way of descriptors: the store root is opened first,
 * then a folder below it. The two treat failure differently. mailUsage counts a mailbox it cannot
 * open as 0 and goes on, while purgeMailbox returns the error, except that a missing store or
 * domain folder means there is nothing to delete. Deletion runs through removeWalk, which removes
 * files on the way down and folders on the way back up.
 */
#include "hosting/hostagent/mail/mail_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/nofollow.h"
#include "base/tree_walk.h"
#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/logstats/disk_usage.h"
#include "hosting/hostagent/mail/mail_config.h"
#include "hosting/hostagent/mail/mail_render.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace nf = base::nofollow;

struct UsageRequest {
  std::vector<std::string> Boxes;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("boxes", &UsageRequest::Boxes)}; }
};

struct PurgeRequest {
  std::string Address;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("address", &PurgeRequest::Address)}; }
};

// Only a mailbox's own folder: a real domain and a local part of its rule.
bool purgeable(const std::string& address) {
  auto [local, domain] = splitAddr(address);
  return ValidMailAddress(address) && ValidMailLocal(local) && ValidDomain(domain);
}

// As a path part, "." or ".." would lead to the domain folder or the store itself, so another
// mailbox's bytes would be counted.
bool plainName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// Removes name inside dir and everything below it, links as links; the
// first failure, after trying the rest.
class removeWalk : public base::tree::Visitor {
 public:
  base::Error first;

  base::Error visit(const base::tree::Entry& e, base::tree::Step&) override {
    // Without a stat result errno still holds the reason, so it has to be read before any other
    // call. ENOENT is no failure here or below: an entry that vanished during the walk is already
    // gone, as wanted.
    if (!e.st) {
      if (errno != ENOENT) keep(base::ErrnoError("lstat", e.name, errno));
      return {};
    }
    if (!S_ISDIR(e.st->st_mode) && ::unlinkat(e.dir, e.name.c_str(), 0) != 0 && errno != ENOENT) {
      keep(base::ErrnoError("unlinkat", e.name, errno));
    }
    return {};
  }
  // AT_REMOVEDIR removes only an empty folder, so this has to come after its contents. If a file
  // inside could not be deleted, this call fails too, but keep() has already stored the file's
  // error, which names the cause.
  base::Error leave(const base::tree::Entry& e) override {
    if (::unlinkat(e.dir, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      keep(base::ErrnoError("unlinkat", e.name, errno));
    }
    return {};
  }
  // Returning no error lets the walk go on to the remaining entries.
  base::Error unreadable(const base::tree::Entry& e, int err) override {
    keep(base::ErrnoError("open", e.name, err));
    return {};
  }

 private:
  void keep(base::Error e) {
    if (!first) first = std::move(e);
  }
};

base::Error removeTree(int dir, const std::string& name) {
  removeWalk w;
  (void)base::tree::Walk(dir, name, w, {.paths = false, .sorted = false});
  return std::move(w.first);
}

}  // namespace

std::map<std::string, int64_t> mailUsage(const std::vector<std::string>& boxes, const std::string& root) {
  std::map<std::string, int64_t> out;
  auto store = nf::OpenTrusted(root);
  for (const auto& address : boxes) {
    if (!ValidMailAddress(address)) continue;
    auto [local, domain] = splitAddr(address);
    int64_t bytes = 0;
    // If the store cannot be opened, every valid address is still listed, with 0.
    if (!store.err && plainName(local) && plainName(domain)) {
      if (auto home = nf::OpenBelow(store.value, domain + "/" + local); !home.err) bytes = treeBytes(home.value.fd());
    }
    out[address] = bytes;
  }
  return out;
}

base::Error purgeMailbox(const std::string& address, const std::string& root) {
  if (!purgeable(address)) return base::Error("ungültige Adresse");
  auto [local, domain] = splitAddr(address);
  auto store = nf::OpenTrusted(root);
  if (store.err) return base::IsNotExist(store.err) ? base::Error() : store.err;
  auto dir = nf::OpenBelow(store.value, domain);
  if (dir.err) return base::IsNotExist(dir.err) ? base::Error() : dir.err;
  return removeTree(dir.value.fd(), local);
}

void registerMailUsageActions() {
  agent::Register("mail.usage", [](const base::json::Raw& params) -> base::Result<base::json::Raw> {
    UsageRequest req;
    (void)agent::Decode(params, req);
    return agent::Reply(mailUsage(req.Boxes, kVmailRoot));
  });
  agent::Register("mail.purge", [](const base::json::Raw& params) -> base::Result<base::json::Raw> {
    PurgeRequest req;
    // Unlike mail.usage, a request that cannot be decoded ends here, before anything is deleted.
    if (base::Error e = agent::Decode(params, req)) return e;
    if (paths::DryRun()) {
      if (!purgeable(req.Address)) return base::Error("ungültige Adresse");
    } else if (base::Error e = purgeMailbox(req.Address, kVmailRoot)) {
      return e;
    }
    return agent::Reply(base::json::Object().set("ok", true));
  });
}

}  // namespace hostagent
