// Support tickets: six routes relay each action to the vendor's ticket
// service with this installation's identity and, for new tickets and
// replies, the stored contact data, and hand the vendor's answer on as it is.
#include <arpa/inet.h>
#include <unistd.h>

#include <set>

#include "base/identity.h"
#include "base/random_text.h"
#include "base/sha256.h"
#include "web/helpers.h"
#include "web/server.h"
#include "web/update/vendor_http.h"

namespace web {
namespace {

namespace json = base::json;

constexpr size_t kReplyLimit = 4u << 20;

constexpr const char* kNotConfigured =
    "Support ist nicht verfügbar: in diesem Panel ist kein Server des Herstellers eingetragen";
constexpr const char* kPlainHTTP =
    "Support ist nicht verfügbar: der Server des Herstellers ist mit http:// eingetragen – Support-Schlüssel und "
    "Kontaktdaten werden nur verschlüsselt über https:// gesendet";

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The secret and the contact data travel encrypted; plain http:// only
// reaches this machine (the tests' stand-in of the vendor).
bool privateTransport(const std::string& base) {
  const std::string lower = base::ToLower(base);
  if (lower.rfind("https://", 0) == 0) return true;
  return lower.rfind("http://", 0) == 0 && loopbackHost(vendorHost(base));
}

std::string hostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Stable for as long as the installation keeps its secret, and telling
// nothing about the machine.
std::string installationID(const std::string& secret) {
  return base::SHA256Hex("kovra-installation:" + secret).substr(0, 32);
}

struct VendorError {
  std::string Error;
  static constexpr auto jsonFields() { return std::tuple{json::field("error", &VendorError::Error)}; }
};

// The browser takes a 401 for its own session having ended, and a status
// outside the error range for no failure at all: neither may pass through.
int statusForBrowser(long vendorStatus) {
  if (vendorStatus == 401 || vendorStatus == 403 || vendorStatus < 400 || vendorStatus > 599) return 502;
  return static_cast<int>(vendorStatus);
}

const std::set<std::string>& passedMembers() {
  static const std::set<std::string> names = {"id", "on", "text", "subject", "category"};
  return names;
}

}  // namespace

base::Result<std::string> Server::supportSecret() {
  std::string secret;
  base::Error err = st_.Update([&](store::Data& d) {
    std::string& stored = d.Settings["support_secret"];
    if (stored.empty()) {
      auto drawn = base::RandomText("0123456789abcdef", 48);
      if (drawn.err) return drawn.err;
      stored = drawn.value;
    }
    secret = stored;
    return base::Error();
  });
  if (err) return err;
  return secret;
}

Server::SupportReply Server::supportCall(const std::string& action, const json::Object& fields) {
  const std::string base = vendorURL();
  if (!vendorConfigured(base)) return {"", 503, base::Error(kNotConfigured)};
  if (!privateTransport(base)) return {"", 503, base::Error(kPlainHTTP)};
  auto secret = supportSecret();
  if (secret.err) return {"", 500, secret.err};
  store::Contact contact;
  st_.View([&](const store::Data& d) { contact = d.Contact; });

  json::Object req;
  req.set("server_id", installationID(secret.value))
      .set("secret", secret.value)
      .set("product", base::Edition())
      .set("hostname", hostName())
      .set("version", std::string(base::BuildVersion));
  if (action == "create" || action == "reply") req.set("contact", contact);
  for (const auto& [name, value] : fields.members()) req.setRaw(name, value);

  std::string body;
  VendorReply reply = vendorPostJSON(base + "/api/v1/tickets/" + action, json::Marshal(req), std::chrono::seconds(20),
                                     [&](long, std::string_view piece) {
                                       body.append(piece.substr(0, kReplyLimit - body.size()));
                                       return body.size() < kReplyLimit;
                                     });
  if (reply.transport) return {"", 502, base::Error("Support-Server nicht erreichbar: " + reply.transport.text())};
  if (reply.status == 200) return {std::move(body), 200, {}};
  VendorError said;
  (void)json::UnmarshalFirst(body, said);  // a body that does not decode carries no message
  std::string message = said.Error;
  if (message.empty()) message = fmt::format("Support-Server antwortet mit Status {}", reply.status);
  return {"", statusForBrowser(reply.status), base::Error(message)};
}

void Server::supportRoutes(Router& r) {
  auto relay = [this](std::string action, bool readsBody) -> Handler {
    return [this, action = std::move(action), readsBody](Request& req, Response& w) {
      json::Object fields;
      if (readsBody) {
        if (base::Error e = readJSON(req, fields)) return fail(w, 400, e.text());
      }
      if (const std::string id = req.param("id"); !id.empty()) fields.set("id", id);
      std::erase_if(fields.members(), [](const auto& m) { return !passedMembers().count(m.first); });
      SupportReply got = supportCall(action, fields);
      if (got.err) return fail(w, got.status, got.err.text());
      if (action == "create") LogAct(currentUser(req), "Support-Ticket erstellt");
      w.header().set("Content-Type", "application/json");
      w.writeHeader(200);
      (void)w.write(got.body);
    };
  };
  r.handle("GET /api/support", auth(relay("list", false)));
  r.handle("GET /api/support/{id}", auth(relay("get", false)));
  r.handle("POST /api/support", auth(relay("create", true)));
  r.handle("POST /api/support/{id}/reply", auth(relay("reply", true)));
  r.handle("POST /api/support/{id}/affected", auth(relay("affected", true)));
  r.handle("POST /api/support/{id}/close", auth(relay("close", false)));
}

}  // namespace web
