// The online check: asks the vendor's feed which packages lead from the
// running build to the newest release, and keeps the answer in the store.
#include "base/identity.h"
#include "base/log.h"
#include "base/text.h"
#include "web/server.h"
#include "web/update/vendor_http.h"

namespace web {
namespace {

// The most of a feed answer that is kept in memory: 1 MiB, or 1,048,576 bytes.
constexpr size_t kFeedLimit = 1 << 20;

// Encodes a query value the way forms do: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%" and two hex digits. "a b/c" gives "a+b%2Fc".
std::string formValue(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned, because a negative char would make c >> 4 a negative index
  // into hex.
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

base::Error askFeed(UpdateInfo& info) {
  const std::string base = vendorURL();
  if (!vendorConfigured(base)) {
    // The user reads the German text; the variable to set is for the log.
    base::LogLine("update check: no vendor server set up (PANEL_VENDOR_URL)");
    return base::Error("kein Update-Server eingerichtet – Updates bitte als Datei einspielen");
  }
  const std::string url = base + "/api/v1/updates?level=" + formValue(base::BuildLevel) +
                          "&product=" + formValue(base::ProgramName) + "&version=" + formValue(base::BuildVersion);
  std::string body;
  VendorReply reply = vendorGet(url, std::chrono::seconds(20), [&](long, std::string_view piece) {
    // Clips the piece to the room left: with 1,000,000 bytes held, at most 48,576 more are added.
    // Returning false at the limit tells vendorGet to stop.
    body.append(piece.substr(0, kFeedLimit - body.size()));
    return body.size() < kFeedLimit;
  });
  // Checked before the status, which means something only when an answer arrived.
  if (reply.transport) return base::Error("Update-Server nicht erreichbar: " + reply.transport.text());
  if (reply.status != 200) return base::Errorf("Update-Server antwortet mit Status {}", reply.status);
  return base::json::UnmarshalFirst(body, info);
}

}  // namespace

base::Result<UpdateInfo> Server::CheckUpdates() {
  UpdateInfo info;
  info.Checked = base::Time::Now();
  base::Error err = askFeed(info);
  // Set again because askFeed decodes the feed's answer into this same object.
  info.Checked = base::Time::Now();
  // The failure becomes part of the stored answer, so update_info is rewritten after a failed
  // check too.
  if (err) info.Error = err.text();
  const std::string text = base::json::Marshal(info);
  if (base::Error e = st_.Update([&](store::Data& d) {
        d.Settings["update_info"] = text;
        return base::Error();
      })) {
    // A failed save is only logged; the caller still gets the result of the check itself.
    base::Logf("Update-Auskunft nicht gespeichert: {}", e.text());
  }
  return base::Result<UpdateInfo>(std::move(info), err);
}

}  // namespace web
