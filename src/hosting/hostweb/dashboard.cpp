// The hosting's part of the dashboard reply.
#include "agent/call.h"
#include "hosting/hostagent/certs/cert_expiry.h"
#include "hosting/hostweb/h.h"

namespace hostweb {
namespace {

namespace json = base::json;

struct SiteSummary {
  std::string Name, PHP, DocRoot;
  bool SSL = false, WWW = false, SFTP = false, Forward = false;
  static constexpr auto jsonFields() {
    using S = SiteSummary;
    return std::tuple{json::field("name", &S::Name), json::field("ssl", &S::SSL),   json::field("php", &S::PHP),
                      json::field("www", &S::WWW),   json::field("sftp", &S::SFTP), json::field("forward", &S::Forward),
                      json::field("docroot", &S::DocRoot)};
  }
};

// A setting holding a JSON document, as a generic value; null when absent
// or not decodable.
json::Raw settingDocument(const store::Data& d, const std::string& key) {
  auto it = d.Settings.find(key);
  if (it == d.Settings.end()) return json::Raw("null");
  auto compact = json::Compact(it->second);
  if (compact.err) return json::Raw("null");
  return json::Raw(compact.value);
}

}  // namespace

void dashboard(web::Server& s, web::DashboardReply& reply) {
  std::vector<std::string> ownCerts;
  s.st().View([&](const store::Data& d) {
    int64_t ssl = 0, crons = 0;
    std::vector<SiteSummary> sites;
    for (const auto& site : d.Domains) {
      if (site.SSL) ++ssl;
      if (site.SSL && site.CertName.empty()) ownCerts.push_back(site.Name);
      sites.push_back({site.Name, site.PHP, site.DocRoot, site.SSL, site.WWW, site.SFTP, site.Forward.has_value()});
    }
    for (const auto& c : d.Crons)
      if (c.Enabled) ++crons;
    reply["domains"] = json::ToRaw(json::Object().set("total", static_cast<int64_t>(d.Domains.size())).set("ssl", ssl));
    reply["sites"] = json::ToRaw(sites);
    reply["databases"] = json::ToRaw(static_cast<int64_t>(d.DBs.size()));
    reply["crons"] = json::ToRaw(crons);
    reply["backup"] = json::ToRaw(
        json::Object().setRaw("last", settingDocument(d, "backup_last")).setRaw("config", settingDocument(d, "backup")));
  });
  // Decoded into the record so that the entries keep its member order; the
  // agent's reply line does not.
  std::vector<hostagent::CertInfo> certs;
  if (!ownCerts.empty() && agent::Call("ssl.expiry", json::Object().set("domains", ownCerts), certs)) certs.clear();
  reply["certs"] = json::ToRaw(certs);
}

}  // namespace hostweb
