// GET /api/mail: the server's state, the server-wide settings and the mail
// figures of every site, as the mail page shows them.
#include <algorithm>

#include "hosting/hostweb/h.h"
#include "hosting/hostweb/mail/mail_state.h"
#include "web/helpers.h"

namespace hostweb {
namespace {

namespace json = base::json;

struct MailSettings {
  std::string Hostname, Email, SpamLevel;
  bool Greylist = false, Antivirus = false;
  int64_t MaxSizeMB = 0;
  static constexpr auto jsonFields() {
    using S = MailSettings;
    return std::tuple{json::field("hostname", &S::Hostname),     json::field("email", &S::Email),
                      json::field("spam_level", &S::SpamLevel),  json::field("greylist", &S::Greylist),
                      json::field("antivirus", &S::Antivirus),   json::field("max_size_mb", &S::MaxSizeMB)};
  }
};

struct DomainLine {
  std::string Name;
  bool On = false;
  int64_t Boxes = 0, Aliases = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &DomainLine::Name), json::field("on", &DomainLine::On),
                      json::field("boxes", &DomainLine::Boxes), json::field("aliases", &DomainLine::Aliases)};
  }
};

// The server's state as the agent told it. When the agent could not be
// asked, which services there are is unknown: null, not an empty list.
struct ShownStatus {
  // Stays default-made while Asked is false; jsonEncode then writes it with its services set to
  // null.
  hostagent::MailStatus Status;
  bool Asked = false;
  void jsonEncode(json::Writer& w) const {
    if (Asked) return json::Encode(w, Status);
    w.beginObject();
    // Walks MailStatus's own field list, so the browser finds the same fields as in a real status,
    // and a field added there shows up here without a change. Only the one named "services" is
    // treated apart.
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (field.name == "services") {
              w.key(field.name);
              w.null();
            } else {
              json::encodeField(w, Status, field);
            }
          };
          (one(f), ...);
        },
        hostagent::MailStatus::jsonFields());
    w.endObject();
  }
};

struct Overview {
  ShownStatus Status;
  MailSettings Settings;
  std::vector<DomainLine> Domains;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("status", &Overview::Status), json::field("settings", &Overview::Settings),
                      json::field("domains", &Overview::Domains)};
  }
};

template <class T>
int64_t countOf(const std::vector<T>& list, const std::string& domain) {
  return std::count_if(list.begin(), list.end(),
                       [&](const T& x) { return hostagent::splitAddr(x.Address).second == domain; });
}

}  // namespace

void h::mailOverview(web::Request&, web::Response& w) {
  const MailState st = mailState();
  Overview out;
  // When the agent cannot be asked, Asked stays false and the page is still answered with 200, its
  // settings and sites complete.
  if (auto asked = callMailStatus(st.Hostname); !asked.err) out.Status = {std::move(asked.value), true};
  // Filled by position, so the values must stand in the order in which MailSettings declares its
  // members: two strings swapped here would compile and show up in each other's field.
  out.Settings = {st.Hostname, st.Email, st.SpamLevel, st.Greylist, st.Antivirus, st.MaxSizeMB};
  // The lines come from the store's sites, not from the mail state: a site without mail gets a
  // line with zero counts, and a mail domain that is no longer a site gets none.
  s->st().View([&](const store::Data& d) {
    for (const auto& site : d.Domains) {
      const bool on = std::find(st.Domains.begin(), st.Domains.end(), site.Name) != st.Domains.end();
      out.Domains.push_back({site.Name, on, countOf(st.Boxes, site.Name), countOf(st.Aliases, site.Name)});
    }
  });
  // The browser gets the sites by name, whatever order the store holds them in.
  std::sort(out.Domains.begin(), out.Domains.end(),
            [](const DomainLine& a, const DomainLine& b) { return a.Name < b.Name; });
  web::WriteJSON(w, 200, out);
}

}  // namespace hostweb
