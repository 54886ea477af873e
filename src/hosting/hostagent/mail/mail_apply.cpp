#include "hosting/hostagent/mail/mail_apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "base/nofollow.h"
#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/mail/mail_render.h"
#include "hosting/hostagent/mail/vmail_user.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace nofollow = base::nofollow;

constexpr const char* kManaged = "# verwaltet vom Panel\n";
constexpr const char* kVacationLink = ".dovecot.sieve";
constexpr const char* kVacationTarget = "sieve/panel.sieve";

// A log that nobody reads: mail.apply answers only with success or the error.
struct DiscardLog : agent::Writer {
  std::string text;
  void write(std::string_view data) override { text.append(data); }
};

base::Error vacationFiles(const nofollow::Dir& store, const MailBox& box, uid_t uid, gid_t gid) {
  auto [local, domain] = splitAddr(box.Address);
  auto sieveDir = nofollow::MkdirAllBelow(store, domain + "/" + local + "/sieve", 0700, uid, gid);
  if (sieveDir.err) return sieveDir.err;
  auto home = nofollow::OpenBelow(store, domain + "/" + local);
  if (home.err) return home.err;
  const std::string script = renderSieve(box);
  if (script.empty()) {
    (void)::unlinkat(home.value.fd(), kVacationLink, 0);
    (void)::unlinkat(sieveDir.value.fd(), "panel.sieve", 0);
    return {};
  }
  if (base::Error e = nofollow::WriteFileAt(sieveDir.value, "panel.sieve", script, 0600, uid, gid)) return e;
  (void)::unlinkat(home.value.fd(), kVacationLink, 0);
  if (::symlinkat(kVacationTarget, home.value.fd(), kVacationLink) != 0) {
    return base::ErrnoError("symlink", box.Address + "/" + kVacationLink, errno);
  }
  if (::fchownat(home.value.fd(), kVacationLink, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::ErrnoError("chown", box.Address + "/" + kVacationLink, errno);
  }
  return {};
}

}  // namespace

base::Error writeIfChanged(const std::string& path, std::string_view content, mode_t mode) {
  auto now = base::ReadFile(path);
  if (!now.err && now.value == content) return {};
  return agent::WriteFile(path, content, mode);
}

base::Error writeVacationFiles(const std::string& root, const MailConfig& cfg, uid_t uid, gid_t gid) {
  auto store = nofollow::OpenTrusted(root);
  if (store.err) return store.err;
  base::Error first;
  std::set<std::string> domains;
  for (const auto& box : cfg.Boxes) {
    if (base::Error e = vacationFiles(store.value, box, uid, gid); e && !first) first = e;
    domains.insert(splitAddr(box.Address).second);
  }
  // What Dovecot made there before (Maildir folders) belongs to the mail user too.
  for (const auto& domain : domains) {
    auto dir = nofollow::OpenBelow(store.value, domain);
    if (dir.err) continue;
    if (base::Error e = nofollow::ChownTree(dir.value, uid, gid); e && !first) first = e;
  }
  return first;
}

base::Error mailBaseline(agent::Writer& log) {
  base::Error first;
  if (auto r = agent::Run(&log, {}, "postconf", {"-e", postfixMandatoryTLS()}); r.err) first = r.err;
  const std::string signing = std::string(kRspamdLocal) + "/dkim_signing.conf";
  if (base::Error e = writeIfChanged(signing, rspamdDKIMSigning(), 0644); e && !first) first = e;
  return first;
}

base::Error mailApply(agent::Writer& log, const MailConfig& cfg) {
  if (base::Error e = cfg.Validate()) return e;
  // Two applies at once would leave tables of both configurations.
  static std::mutex one;
  std::lock_guard<std::mutex> alone(one);
  const bool dry = paths::DryRun();
  if (!dry) {
    if (base::Error e = base::MkdirAll(kPostfixTableDir, 0755)) return e;
  }
  const VmailIDs ids = vmailIDs();
  const MailMaps maps = renderMaps(cfg, ids);
  const std::pair<const char*, const std::string*> tables[] = {
      {"domains", &maps.domains}, {"mailboxes", &maps.mailboxes}, {"aliases", &maps.aliases},
      {"senders", &maps.senders}, {"disabled", &maps.disabled},
  };
  for (const auto& [name, text] : tables) {
    const std::string path = std::string(kPostfixTableDir) + "/" + name;
    if (base::Error e = writeIfChanged(path, kManaged + *text, 0644)) return e;
    if (auto r = agent::Run(&log, {}, "postmap", {path}); r.err) return r.err;
  }
  if (base::Error e = writeIfChanged(kDovecotUsers, maps.users, 0640)) return e;
  if (!dry) {
    (void)agent::Run(nullptr, {}, "chown", {"root:dovecot", kDovecotUsers});
    (void)writeVacationFiles(kVmailRoot, cfg, static_cast<uid_t>(ids.uid), static_cast<gid_t>(ids.gid));
  }
  const std::string rspamd = kRspamdLocal;
  (void)writeIfChanged(rspamd + "/actions.conf", spamActions(cfg.SpamLevel), 0644);
  (void)writeIfChanged(rspamd + "/greylist.conf", greylistConf(cfg.Greylist), 0644);
  (void)writeIfChanged(rspamd + "/antivirus.conf", antivirusConf(cfg.Antivirus), 0644);
  (void)writeIfChanged(rspamd + "/redis.conf", redisConf(), 0644);
  if (cfg.MaxSizeMB > 0) {
    (void)agent::Run(&log, {}, "postconf",
                     {"-e", "message_size_limit=" + std::to_string(messageSizeLimit(cfg.MaxSizeMB))});
  }
  // Before the reloads, which make the servers read it; they run also when
  // it failed, for the tables are new already.
  base::Error baseline = mailBaseline(log);
  (void)agent::Run(&log, {}, "systemctl", {"reload", "postfix"});
  (void)agent::Run(&log, {}, "systemctl", {"reload", "dovecot"});
  (void)agent::Run(&log, {}, "systemctl", {"reload-or-restart", "rspamd"});
  return baseline;
}

void registerMailApplyAction() {
  agent::Register("mail.apply", [](const base::json::Raw& params) -> base::Result<base::json::Raw> {
    MailConfig cfg;
    if (base::Error e = agent::Decode(params, cfg)) return e;
    DiscardLog log;
    if (base::Error e = mailApply(log, cfg)) return e;
    return agent::Reply(base::json::Object().set("ok", true));
  });
}

}  // namespace hostagent
