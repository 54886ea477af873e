// Requests to the vendor's server follow its redirects only while they stay
// on that server: a redirect to another port of loopback, or to another
// host, is not taken.
#include "web/update/vendor_http.h"

#include <gtest/gtest.h>

#include "support/fake_vendor.h"

namespace {

using testenv::FakeVendor;

// What the callback was given: the last status and all pieces joined. It stays at 0 and empty if
// the callback is never called.
struct Got {
  long status = 0;
  std::string body;
};

// Hands back both sides of one request: the return value through the pointer, the callback's view
// as the result.
Got get(const std::string& url, web::VendorReply* reply) {
  Got got;
  *reply = web::vendorGet(url, std::chrono::seconds(10), [&](long status, std::string_view piece) {
    got.status = status;
    got.body.append(piece);
    return true;
  });
  return got;
}

TEST(VendorHTTP, RedirectsAreFollowedOnlyOnTheVendorsOwnServer) {
  FakeVendor vendor, elsewhere;
  elsewhere.answer("/secret", 200, "intern");
  vendor.answer("/feed.json", 200, R"({"ok":true})");
  vendor.redirect("/moved", 301, "/feed.json");
  // The chain is /twice, /moved, /feed.json. The first step names a full URL and the second a bare
  // path, so both forms of a redirect are covered.
  vendor.redirect("/twice", 302, vendor.baseURL() + "/moved");

  web::VendorReply reply;
  Got got = get(vendor.baseURL() + "/twice", &reply);
  EXPECT_FALSE(reply.transport) << reply.transport.text();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"ok":true})") << "the redirects' own bodies are not the caller's";

  const std::string port = elsewhere.baseURL().substr(elsewhere.baseURL().rfind(':'));
  // Three ways to leave the server: another port, another host name, and the same address and port
  // under another scheme.
  for (const std::string& target : {elsewhere.baseURL() + "/secret", "http://localhost" + port + "/secret",
                                    "https://127.0.0.1" + vendor.baseURL().substr(vendor.baseURL().rfind(':')) + "/x"}) {
    vendor.redirect("/away", 302, target);
    got = get(vendor.baseURL() + "/away", &reply);
    EXPECT_EQ(reply.transport.text(), "Weiterleitung auf einen anderen Server nicht gefolgt: " + target);
    EXPECT_EQ(got.body, "") << target;
  }
  // count matches the start of a path, so "/" covers any request.
  EXPECT_EQ(elsewhere.count("/"), 0u) << "the other server never saw a request";

  vendor.redirect("/loop", 302, "/loop");
  get(vendor.baseURL() + "/loop", &reply);
  EXPECT_EQ(reply.transport.text(), "zu viele Weiterleitungen");
  // The first request and ten followed redirects; the answer to the eleventh request is one
  // redirect too many.
  EXPECT_EQ(vendor.count("/loop"), 11u);
}

// A POST carries the installation's secret: its redirect is answered to the
// caller as it came, never followed.
TEST(VendorHTTP, PostFollowsNoRedirect) {
  // A 307 asks for the same method and body again, so following it would send the body on to the
  // new address.
  FakeVendor vendor;
  vendor.redirect("/tickets", 307, "/elsewhere");
  long status = 0;
  std::string body;
  const web::VendorReply reply = web::vendorPostJSON(vendor.baseURL() + "/tickets", "{}", std::chrono::seconds(10),
                                                     [&](long s, std::string_view piece) {
                                                       status = s;
                                                       body.append(piece);
                                                       return true;
                                                     });
  EXPECT_FALSE(reply.transport);
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(status, 307);
  // The body of the redirect reaches the callback here, whereas a GET keeps it back from the
  // caller when it follows.
  EXPECT_EQ(body, "weiter");
  EXPECT_EQ(vendor.count("/elsewhere"), 0u);
}

}  // namespace
