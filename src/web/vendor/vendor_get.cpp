/*
 * Collects a document from the vendor's server piece by piece and lets a body through only for
 * status 200, so vendorGet decodes nothing from a failed reply.
 */
#include "web/vendor/vendor_get.h"

#include "web/message.h"
#include "web/update/vendor_http.h"
#include "web/update_info.h"

namespace web {
namespace {

constexpr size_t kDocumentLimit = 4u << 20;

}  // namespace

base::Error errStatus(long status) {
  const std::string reason = StatusText(static_cast<int>(status));
  return base::Error("HTTP " + (reason.empty() ? std::to_string(status) : reason));
}

base::Result<std::string> vendorGetBody(const std::string& path) {
  const std::string base = vendorURL();
  if (!vendorConfigured(base)) return base::Error("kein Server des Herstellers eingetragen");
  std::string body;
  VendorReply reply = vendorGet(base + path, std::chrono::seconds(30), [&](long status, std::string_view piece) {
    if (status != 200) return false;  // never decoded
    // A piece crossing the limit is cut, not refused: with 10 bytes of room, a 16-byte piece adds
    // 10 and the callback returns false.
    body.append(piece.substr(0, kDocumentLimit - body.size()));
    return body.size() < kDocumentLimit;
  });
  if (reply.transport) return reply.transport;
  if (reply.status != 200) return errStatus(reply.status);
  return body;
}

}  // namespace web
