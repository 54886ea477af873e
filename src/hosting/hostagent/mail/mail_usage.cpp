#include "hosting/hostagent/mail/mail_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/nofollow.h"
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

bool plainName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// Removes name inside dir and everything below it, links as links; the
// first failure, after trying the rest.
base::Error removeTree(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? base::Error() : base::ErrnoError("lstat", name, errno);
  }
  base::Error first;
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::ErrnoError("open", name, errno);
    nf::Dir folder(fd);
    std::vector<std::string> inside;
    if (DIR* d = ::fdopendir(::dup(fd))) {
      while (struct dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") inside.push_back(n);
      }
      ::closedir(d);
    }
    for (const auto& n : inside) {
      if (base::Error e = removeTree(folder.fd(), n); e && !first) first = e;
    }
  }
  if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT && !first) {
    first = base::ErrnoError("unlinkat", name, errno);
  }
  return first;
}

}  // namespace

std::map<std::string, int64_t> mailUsage(const std::vector<std::string>& boxes, const std::string& root) {
  std::map<std::string, int64_t> out;
  auto store = nf::OpenTrusted(root);
  for (const auto& address : boxes) {
    if (!ValidMailAddress(address)) continue;
    auto [local, domain] = splitAddr(address);
    int64_t bytes = 0;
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
