#include "hosting/hostagent/mail/mail_apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "base/nofollow.h"
#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/mail/mail_render.h"
#include "hosting/hostagent/mail/mail_tls_floor.h"
#include "hosting/hostagent/mail/postconf_read.h"
#include "hosting/hostagent/mail/vmail_user.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace nofollow = base::nofollow;

constexpr const char* kManaged = "# verwaltet vom Panel\n";
constexpr const char* kVacationLink = ".dovecot.sieve";
constexpr const char* kVacationTarget = "sieve/panel.sieve";

// A log that nobody reads: mail.apply answers with what it changed and what
// did not take, not with the commands it ran.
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

// A file the servers also run without: written when it differs, what
// happened noted in the reply.
void noteWrite(MailApplyReply& reply, const std::string& path, std::string_view content, mode_t mode) {
  bool wrote = false;
  if (base::Error e = writeIfChanged(path, content, mode, &wrote)) {
    reply.Warnings.push_back(path + " nicht geschrieben, es gilt weiter die bisherige Fassung: " + e.text());
  } else if (wrote && !paths::DryRun()) {
    reply.Changed.push_back(path + " neu geschrieben");
  }
}

}  // namespace

base::Error writeIfChanged(const std::string& path, std::string_view content, mode_t mode, bool* wrote) {
  if (wrote) *wrote = false;
  auto now = base::ReadFile(path);
  if (!now.err && now.value == content) return {};
  if (base::Error e = agent::WriteFile(path, content, mode)) return e;
  if (wrote) *wrote = true;
  return {};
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

void mailBaseline(agent::Writer& log, const MailConfig& cfg, MailApplyReply& reply) {
  std::vector<std::string> names = {kPostfixMandatoryTLS};
  if (cfg.MaxSizeMB > 0) names.push_back("message_size_limit");
  auto now = postconfNow(names);
  std::vector<std::pair<std::string, std::string>> wanted;  // name, value
  if (cfg.MaxSizeMB > 0) wanted.emplace_back("message_size_limit", std::to_string(messageSizeLimit(cfg.MaxSizeMB)));
  if (now.err) {
    // Without the list as it is, a stricter one of the administrator's
    // could not be told from a lower one: the floor waits for the next apply.
    reply.Warnings.push_back("TLS-Untergrenze von Postfix nicht geprüft, die Einstellungen sind nicht lesbar: " +
                             now.err.text());
  } else if (auto held = now.value.find(kPostfixMandatoryTLS); held == now.value.end()) {
    wanted.emplace_back(kPostfixMandatoryTLS, kPostfixTLSFloor);  // test mode: nothing to compare with
  } else if (!postfixTLSAtFloor(held->second)) {
    wanted.emplace_back(kPostfixMandatoryTLS, raisePostfixTLS(held->second));
  }
  for (const auto& [name, value] : wanted) {
    auto held = now.value.find(name);
    if (held != now.value.end() && held->second == value) continue;
    if (auto r = agent::Run(&log, {}, "postconf", {"-e", name + "=" + value}); r.err) {
      reply.Warnings.push_back("Postfix-Einstellung " + name + " nicht gesetzt: " + r.err.text());
      continue;
    }
    if (held != now.value.end()) {
      reply.Changed.push_back(name + ": " + (held->second.empty() ? "(leer)" : held->second) + " → " + value);
    }
  }
  const std::string signing = std::string(kRspamdLocal) + "/dkim_signing.conf";
  noteWrite(reply, signing, rspamdDKIMSigning(), 0644);
}

base::Result<MailApplyReply> mailApply(agent::Writer& log, const MailConfig& cfg) {
  if (base::Error e = cfg.Validate()) return e;
  // Two applies at once would leave tables of both configurations.
  static std::mutex one;
  std::lock_guard<std::mutex> alone(one);
  const bool dry = paths::DryRun();
  MailApplyReply reply;
  if (!dry) {
    if (base::Error e = base::MkdirAll(kPostfixTableDir, 0755)) return e;
  }
  const VmailIDs ids = vmailIDs();
  const MailMaps maps = renderMaps(cfg, ids);
  const std::pair<const char*, const std::string*> tables[] = {
      {"domains", &maps.domains}, {"mailboxes", &maps.mailboxes}, {"aliases", &maps.aliases},
      {"senders", &maps.senders}, {"disabled", &maps.disabled},
  };
  // Postfix reads only the compiled tables, Dovecot the users file at once:
  // every text is written before the first of them is compiled, so that a
  // write that fails leaves the servers with the configuration the web
  // side still stores.
  std::vector<std::string> paths;
  for (const auto& [name, text] : tables) {
    paths.push_back(std::string(kPostfixTableDir) + "/" + name);
    bool wrote = false;
    if (base::Error e = writeIfChanged(paths.back(), kManaged + *text, 0644, &wrote)) return e;
    if (wrote && !dry) reply.Changed.push_back(paths.back() + " neu geschrieben");
  }
  for (const auto& path : paths) {
    if (auto r = agent::Run(&log, {}, "postmap", {path}); r.err) return r.err;
  }
  bool wroteUsers = false;
  if (base::Error e = writeIfChanged(kDovecotUsers, maps.users, 0640, &wroteUsers)) return e;
  if (wroteUsers && !dry) reply.Changed.push_back(std::string(kDovecotUsers) + " neu geschrieben");
  // From here on the new tables are in force: nothing fails the apply any
  // more, what does not take is said in the reply.
  if (!dry) {
    (void)agent::Run(nullptr, {}, "chown", {"root:dovecot", kDovecotUsers});
    if (base::Error e = writeVacationFiles(kVmailRoot, cfg, static_cast<uid_t>(ids.uid), static_cast<gid_t>(ids.gid))) {
      reply.Warnings.push_back("Abwesenheitsnotizen nicht vollständig geschrieben: " + e.text());
    }
  }
  const std::string rspamd = kRspamdLocal;
  noteWrite(reply, rspamd + "/actions.conf", spamActions(cfg.SpamLevel), 0644);
  noteWrite(reply, rspamd + "/greylist.conf", greylistConf(cfg.Greylist), 0644);
  noteWrite(reply, rspamd + "/antivirus.conf", antivirusConf(cfg.Antivirus), 0644);
  noteWrite(reply, rspamd + "/redis.conf", redisConf(), 0644);
  // Before the reloads, which make the servers read it.
  mailBaseline(log, cfg, reply);
  const std::pair<const char*, const char*> reloads[] = {
      {"reload", "postfix"}, {"reload", "dovecot"}, {"reload-or-restart", "rspamd"}};
  for (const auto& [verb, unit] : reloads) {
    if (auto r = agent::Run(&log, {}, "systemctl", {verb, unit}); r.err) {
      reply.Warnings.push_back(std::string(unit) + " nicht neu geladen: " + r.err.text());
    }
  }
  return reply;
}

void registerMailApplyAction() {
  agent::Register("mail.apply", [](const base::json::Raw& params) -> base::Result<base::json::Raw> {
    MailConfig cfg;
    if (base::Error e = agent::Decode(params, cfg)) return e;
    DiscardLog log;
    auto applied = mailApply(log, cfg);
    if (applied.err) return applied.err;
    return agent::Reply(applied.value);
  });
}

}  // namespace hostagent
