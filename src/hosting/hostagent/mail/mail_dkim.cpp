/*
 * Returns the DKIM record value of a domain and has rspamadm make the key on the first request.
 * The action checks the domain and calls dkimKey, which creates the key and its record file if
 * there is no key yet, then reads the record back and extracts the value with joinQuoted. Later
 * requests find the key and return the same stored record. A dry run answers with a fixed sample
 * and touches no file.
 */
#include "hosting/hostagent/mail/mail_dkim.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "agent/registry.h"
#include "agent/runner.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/mail/mail_install.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

// 71 characters, recognisably not a key of this server.
constexpr const char* kSampleValue = "v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtestmodus";

struct DKIMRequest {
  std::string Domain;
  static constexpr auto jsonFields() { return std::tuple{base::json::field("domain", &DKIMRequest::Domain)}; }
};

// The "mail" in the name is the selector, which is also given to dkim_keygen and returned in the
// reply; the three have to agree.
std::string keyFile(const std::string& dir, const std::string& domain) { return dir + "/" + domain + ".mail.key"; }

}  // namespace

std::string dkimKeyPath(const std::string& domain) { return keyFile(kDKIMDir, domain); }

// A TXT string holds at most 255 bytes, so a long key comes in several quoted parts: ( "v=DKIM1;
// k=rsa; " "p=MIIB" ) becomes v=DKIM1; k=rsa; p=MIIB. Text without quotes gives an empty result,
// and an unclosed quote ends the search.
std::string joinQuoted(std::string_view record) {
  std::string out;
  for (size_t open = record.find('"'); open != std::string_view::npos; open = record.find('"', open + 1)) {
    const size_t close = record.find('"', open + 1);
    if (close == std::string_view::npos) break;
    out += record.substr(open + 1, close - open - 1);
    // Continues behind the closing quote; otherwise that quote would open the next piece and the
    // gap between two parts would be taken as text.
    open = close;
  }
  return out;
}

base::Result<std::string> dkimKey(const std::string& domain, const std::string& dir) {
  // Two first requests at once would make two keys, and the record of one
  // could end up beside the other.
  static std::mutex one;
  std::lock_guard<std::mutex> alone(one);
  const std::string key = keyFile(dir, domain);
  const std::string txt = key + ".txt";
  struct stat st;
  // lstat does not follow links, so even a dangling link under this name counts as a key and is
  // not replaced.
  if (::lstat(key.c_str(), &st) != 0) {
    base::ProcessOptions opts;
    opts.timeout = std::chrono::minutes(2);
    // Standard output is stored as the record file, so error messages must not mix into it.
    opts.mergeStderr = false;
    const base::ProcessResult made =
        base::RunProcess("rspamadm", {"dkim_keygen", "-s", "mail", "-d", domain, "-b", "2048", "-k", key}, opts);
    if (!made.failure.empty()) {
      const std::string said(base::TrimSpace(made.errors + made.output));
      return base::Error("DKIM-Schlüssel: rspamadm: " + (said.empty() ? made.failure : agent::lastLines(said, 6)));
    }
    (void)agent::WriteFile(txt, made.output, 0640);
    (void)agent::Run(nullptr, {}, "chown", {"_rspamd:_rspamd", key, txt});
    (void)::chmod(key.c_str(), 0640);
  }
  // New and old keys both take this path. If the record file is missing beside an existing key,
  // the call ends with this error and the key stays.
  auto record = base::ReadFile(txt);
  if (record.err) return record.err;
  return joinQuoted(record.value);
}

void registerMailDKIMAction() {
  agent::Register("mail.dkim", [](const base::json::Raw& params) -> base::Result<base::json::Raw> {
    DKIMRequest req;
    if (base::Error e = agent::Decode(params, req)) return e;
    // The domain becomes part of a file name and an argument of rspamadm, so it is checked before
    // either use.
    if (!ValidDomain(req.Domain)) return base::Error("ungültige Domain");
    std::string value = kSampleValue;
    if (!paths::DryRun()) {
      auto made = dkimKey(req.Domain, kDKIMDir);
      if (made.err) return made.err;
      value = made.value;
    }
    return agent::Reply(base::json::Object().set("selector", "mail").set("value", value));
  });
}

}  // namespace hostagent
