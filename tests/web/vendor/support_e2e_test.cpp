// Support tickets relayed by the real `kovra serve` to a stand-in of the
// vendor's ticket service: what is sent, what reaches the browser, and the
// contact data the tickets carry.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_vendor.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "vendor_env.h"

namespace {

namespace json = base::json;
using testenv::PanelProcess;

// Runs the real panel as a process against a fake vendor and checks both ends of the relay: the
// request the vendor received, decoded into Sent, and the reply that client c got. Panel and
// vendor live for the whole suite, so the stored secret, contact and activity log carry over from
// one test to the next. Tests therefore compare activity with a count taken beforehand, and call
// last right after the request they mean. SupportRefused instead calls supportCall on an
// in-process server.
struct Sent {
  std::string ServerID, Secret, Product, Hostname, Version, ID, Text, Subject, Category;
  // Optional, so that a missing member can be told from one sent as false.
  std::optional<bool> On;
  // Optional for the same reason: an empty contact that was sent differs from no contact.
  std::optional<store::Contact> Contact;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("server_id", &Sent::ServerID), json::field("secret", &Sent::Secret),
                      json::field("product", &Sent::Product),    json::field("hostname", &Sent::Hostname),
                      json::field("version", &Sent::Version),    json::field("id", &Sent::ID),
                      json::field("text", &Sent::Text),          json::field("subject", &Sent::Subject),
                      json::field("category", &Sent::Category),  json::field("on", &Sent::On),
                      json::field("contact", &Sent::Contact)};
  }
};

std::string hostName() {
  // Zeroed, and one byte is held back from the call, so a name that is cut off still ends in a
  // zero. If the call fails, the result is normally empty.
  char buf[256] = {0};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

class Support : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The vendor has to exist first, because its address goes into the panel's environment.
    vendor_ = new testenv::FakeVendor;
    // The relay's time-out shortened, so that the case of a vendor who never
    // answers need not sit out the real one; the stand-in answers the others
    // at once.
    panel_ = new PanelProcess({"PANEL_VENDOR_URL=" + vendor_->baseURL()}, {"PANEL_TEST_VENDOR_TIMEOUT=5000"});
  }
  static void TearDownTestSuite() {
    // The panel goes first, as it is the one that talks to the vendor.
    delete panel_;
    delete vendor_;
  }
  void SetUp() override {
    // Empties the list of received requests, so that a test sees only its own.
    vendor_->clear();
    c = panel_->loggedIn();
  }
  // The last request the vendor received, decoded, with its member names.
  std::pair<Sent, std::vector<std::string>> last(const std::string& action) {
    auto got = vendor_->received();
    EXPECT_FALSE(got.empty());
    // EXPECT does not end the function, and back() on an empty vector is undefined.
    if (got.empty()) return {};
    const auto& r = got.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/tickets/" + action);
    EXPECT_EQ(r.contentType, "application/json");
    Sent s;
    EXPECT_FALSE(json::Unmarshal(r.body, s)) << r.body;
    // Decoded a second time as a plain object, because a struct shows only the members it knows,
    // while the names must reveal anything extra that was sent.
    json::Object o;
    EXPECT_FALSE(json::Unmarshal(r.body, o)) << r.body;
    std::vector<std::string> names;
    for (const auto& m : o.members()) names.push_back(m.first);
    return {s, names};
  }
  // Reads the store's text afresh on every call and counts the admin's entries with exactly this
  // text.
  int activity(const std::string& text) {
    store::Data d;
    (void)json::Unmarshal(panel_->storeText(), d);
    int n = 0;
    // The addition binds last, so n grows by one only when text and user both match.
    for (const auto& a : d.Activity) n += a.Text == text && a.User == "admin";
    return n;
  }
  // Gives "" as long as no secret has been stored.
  std::string storedSecret() {
    store::Data d;
    (void)json::Unmarshal(panel_->storeText(), d);
    auto it = d.Settings.find("support_secret");
    return it == d.Settings.end() ? "" : it->second;
  }

  // Static, because the test framework builds a new fixture object for each test.
  static testenv::FakeVendor* vendor_;
  static PanelProcess* panel_;
  std::unique_ptr<testenv::HttpClient> c;
};
testenv::FakeVendor* Support::vendor_ = nullptr;
PanelProcess* Support::panel_ = nullptr;

TEST_F(Support, EveryCallCarriesTheSameIdentityAndTheVendorsAnswerUnchanged) {
  // The markup in the subject would expose a relay that decodes and re-encodes the list with
  // different escaping, since the reply is compared byte for byte.
  const std::string list = R"({"mine":[{"id":"t1","subject":"Hilfe <b>"}],"public":[],"categories":{"web":"Websites"}})";
  vendor_->answer("/api/v1/tickets/list", 200, list);
  vendor_->answer("/api/v1/tickets/get", 200, R"({"id":"t1"})");
  auto r = c->get("/api/support");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, list);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto [first, names] = last("list");
  // A list request carries the identity members and nothing else.
  EXPECT_EQ(names, (std::vector<std::string>{"hostname", "product", "secret", "server_id", "version"}));
  // 48 hex digits, which is 24 bytes.
  EXPECT_EQ(first.Secret.size(), 48u);
  EXPECT_EQ(first.Secret.find_first_not_of("0123456789abcdef"), std::string::npos) << first.Secret;
  // The panel sends the secret it keeps in its settings, so later calls can repeat it.
  EXPECT_EQ(first.Secret, storedSecret());
  EXPECT_FALSE(first.ServerID.empty());
  EXPECT_EQ(first.ServerID.find(first.Secret), std::string::npos) << "the identifier does not give the secret away";
  EXPECT_EQ(first.Product, "hosting");
  EXPECT_EQ(first.Hostname, hostName());
  EXPECT_EQ(first.Version, base::BuildVersion);

  ASSERT_EQ(c->get("/api/support/t1").status, 200);
  auto [second, names2] = last("get");
  // Another action, but the same secret and identifier: the vendor can tie both calls to one
  // panel.
  EXPECT_EQ(second.Secret, first.Secret);
  EXPECT_EQ(second.ServerID, first.ServerID);
  EXPECT_EQ(second.ID, "t1");
  EXPECT_FALSE(second.Contact) << "get sends no contact";
}

TEST_F(Support, OnlyTheFormsMembersArePassedOnAndThePathsIdWins) {
  vendor_->answer("/api/v1/tickets/create", 200, R"({"id":"neu-1"})");
  vendor_->answer("/api/v1/tickets/reply", 200, R"({"id":"7"})");
  vendor_->answer("/api/v1/tickets/affected", 200, R"({"id":"7"})");
  vendor_->answer("/api/v1/tickets/close", 200, R"({"id":"7"})");
  ASSERT_EQ(c->get("/api/support/x").status, 404) << "the vendor knows no get yet";
  // The call above has already made the panel store its secret, so this works even when the test
  // runs alone.
  const std::string secret = storedSecret();
  ASSERT_EQ(secret.size(), 48u);
  // Counted before the ticket is created, since other tests may have added entries to the shared
  // log.
  const int logged = activity("Support-Ticket erstellt");
  // The body tries to replace the identity and the contact and adds an unknown member; of all
  // this, only subject, text and category may get through.
  auto r = c->post("/api/support",
                   R"({"subject":"Seite langsam","text":"Seit gestern","category":"web","secret":"fremd",)"
                   R"("server_id":"fremd","hostname":"fremd","product":"game","version":"0","contact":{"name":"X"},"extra":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"id":"neu-1"})");
  auto [created, names] = last("create");
  EXPECT_EQ(names, (std::vector<std::string>{"category", "contact", "hostname", "product", "secret", "server_id",
                                             "subject", "text", "version"}));
  EXPECT_EQ(created.Secret, secret);
  EXPECT_EQ(created.Hostname, hostName());
  EXPECT_EQ(created.Product, "hosting");
  EXPECT_NE(created.ServerID, "fremd");
  ASSERT_TRUE(created.Contact) << "the stored contact goes with it even when empty";
  // The "X" from the form is dropped in favour of the stored contact, which is still empty here. A
  // test that saves a contact earlier in the suite would break this line.
  EXPECT_EQ(created.Contact->Name, "");
  EXPECT_EQ(created.Subject, "Seite langsam");
  EXPECT_EQ(created.Category, "web");
  EXPECT_EQ(activity("Support-Ticket erstellt"), logged + 1);

  // Saved now, so that the reply below has a contact to carry.
  ASSERT_EQ(c->post("/api/account/contact", R"({"name":"Eva Beispiel","email":"eva@example.org"})").status, 200);
  // The body names ticket 9 and the path ticket 7; the vendor must be told 7.
  ASSERT_EQ(c->post("/api/support/7/reply", R"({"id":"9","text":"x"})").status, 200);
  auto [reply, replyNames] = last("reply");
  EXPECT_EQ(reply.ID, "7");
  EXPECT_EQ(reply.Text, "x");
  ASSERT_TRUE(reply.Contact);
  EXPECT_EQ(reply.Contact->Email, "eva@example.org");

  ASSERT_EQ(c->post("/api/support/7/affected", R"({"on":false})").status, 200);
  auto [affected, affectedNames] = last("affected");
  // The false has to arrive as false; a relay that left out empty values would show up here as no
  // value.
  EXPECT_EQ(affected.On, std::optional<bool>(false));
  EXPECT_EQ(affected.ID, "7");
  EXPECT_FALSE(affected.Contact);

  // Closing accepts an empty body, unlike creating a ticket, which answers it with 400.
  ASSERT_EQ(c->post("/api/support/7/close", "").status, 200);
  auto [closed, closedNames] = last("close");
  EXPECT_EQ(closed.ID, "7");
  EXPECT_EQ(closedNames, (std::vector<std::string>{"hostname", "id", "product", "secret", "server_id", "version"}));
  EXPECT_EQ(activity("Support-Ticket erstellt"), logged + 1) << "only a new ticket is logged";
}

TEST_F(Support, TheVendorsRefusalsReachTheBrowserWithoutEndingItsSession) {
  // The statuses 404, 429 and 500 are passed on as they are, while 401, 403 and 302 become 502.
  // The message is the vendor's own error if its body has one, otherwise a sentence with the
  // vendor's original status, so an empty 302 gives a 502 that names 302.
  struct Case {
    int vendorStatus;
    std::string body;
    long status;
    std::string error;
  } cases[] = {
      {404, R"({"error":"Ticket nicht gefunden"})", 404, "Ticket nicht gefunden"},
      {500, "", 500, "Support-Server antwortet mit Status 500"},
      {500, "<html>Fehler</html>", 500, "Support-Server antwortet mit Status 500"},
      {429, R"({"error":"zu viele Anfragen"})", 429, "zu viele Anfragen"},
      // The browser takes a 401 for its own logout.
      {401, R"({"error":"Schlüssel unbekannt"})", 502, "Schlüssel unbekannt"},
      {403, "", 502, "Support-Server antwortet mit Status 403"},
      {302, "", 502, "Support-Server antwortet mit Status 302"},
  };
  for (const auto& k : cases) {
    vendor_->answer("/api/v1/tickets/get", k.vendorStatus, k.body);
    auto r = c->get("/api/support/5");
    EXPECT_EQ(r.status, k.status) << k.vendorStatus;
    // The expected body goes through the same encoder, so umlauts are written alike; the trailing
    // line break is not part of the comparison.
    EXPECT_EQ(base::TrimRight(r.body, "\n"), json::Marshal(json::Object().set("error", k.error))) << k.vendorStatus;
  }
  // The session must survive the vendor's 401 above.
  EXPECT_EQ(c->get("/api/me").status, 200) << "still logged in";
}

TEST_F(Support, ABodyThatIsNoObjectIsRefusedBeforeTheVendorIsAsked) {
  // Nothing, an array, a bare string and an object cut short.
  for (const std::string body : {"", "[]", "\"text\"", "{\"text\":"}) {
    auto r = c->post("/api/support", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(base::TrimRight(r.body, "\n"), R"({"error":"ungültige Anfrage"})") << body;
  }
  EXPECT_TRUE(vendor_->received().empty());
}

TEST_F(Support, AVendorThatDoesNotAnswerInTimeIsUnreachable) {
  // Forty seconds lies far beyond the shortened time-out, so the panel gives up before the answer
  // comes.
  vendor_->answer("/api/v1/tickets/list", 200, "{}", std::chrono::seconds(40));
  auto r = c->get("/api/support");
  EXPECT_EQ(r.status, 502);
  // Only the fixed part is looked for, because the cause of the failure follows it.
  EXPECT_NE(r.body.find("Support-Server nicht erreichbar: "), std::string::npos) << r.body;
}

// Contact data through their routes; the rules themselves are tested
// apart.
TEST_F(Support, ContactDataAreTidiedCheckedAndLogged) {
  ASSERT_EQ(c->get("/api/account/contact").status, 200);
  const int before = activity("Kontaktdaten gespeichert");
  // The name is 60 letters and 70 two-byte umlauts between blanks, 200 bytes once trimmed, so it
  // has to be shortened. The lambda is needed because std::string can repeat only a single char,
  // not a two-byte letter.
  auto r = c->post("/api/account/contact", R"({"name":"  )" + std::string(60, 'a') + [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "ä";
    return s;
  }() +
                                              R"(  ","email":" max@example.org ","phone":"+49 (30) 123/45-67.8","zip":"10115"})");
  ASSERT_EQ(r.status, 200) << r.body;
  store::Contact saved;
  ASSERT_FALSE(json::Unmarshal(r.body, saved));
  std::string cut(60, 'a');  // 120 bytes: the letters and 30 of the two-byte ä
  for (int i = 0; i < 30; ++i) cut += "ä";
  EXPECT_EQ(saved.Name, cut);
  EXPECT_EQ(saved.Email, "max@example.org");
  auto back = c->get("/api/account/contact");
  // Reading returns exactly what the save answered, so the browser sees the tidied values at once.
  EXPECT_EQ(back.body, r.body);
  // Members that were never set, such as the company, have to be present as well.
  for (const auto& name : {"name", "company", "email", "phone", "street", "zip", "city", "country"}) {
    EXPECT_NE(back.body.find(std::string("\"") + name + "\":"), std::string::npos) << name;
  }
  // Checked in the store too, since the replies alone would not show that the contact was written.
  store::Data d;
  ASSERT_FALSE(json::Unmarshal(panel_->storeText(), d));
  EXPECT_EQ(d.Contact.Name, saved.Name);
  EXPECT_EQ(activity("Kontaktdaten gespeichert"), before + 1);

  // An address with a display name, letters in a phone number, a number where text belongs, and an
  // array. The first two get an error about the field, the others the general one.
  struct Case {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"email":"Max <max@example.org>"})", "ungültige E-Mail-Adresse"},
      {R"({"phone":"0800 CALL"})", "ungültige Telefonnummer"},
      {R"({"name":1})", "ungültige Anfrage"},
      {"[]", "ungültige Anfrage"},
  };
  for (const auto& k : refused) {
    auto e = c->post("/api/account/contact", k.body);
    EXPECT_EQ(e.status, 400) << k.body;
    EXPECT_EQ(base::TrimRight(e.body, "\n"), json::Marshal(json::Object().set("error", k.error))) << k.body;
  }
  EXPECT_EQ(c->get("/api/account/contact").body, r.body) << "a refused save changes nothing";
}

TEST_F(Support, TheLoginBackgroundNeedsNoSession) {
  // This client has no login. With no background set the answer is 404, where a route behind the
  // login would give 401.
  auto r = panel_->client()->get("/api/branding/login-bg");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(base::TrimRight(r.body, "\n"), "404 page not found");
}

// Without a vendor address, or with one that would carry the secret in the
// clear, nothing is sent.
class SupportRefused : public vendortest::VendorTest {};

TEST_F(SupportRefused, NoVendorOrPlainHTTPToAnotherMachine) {
  // The first two addresses are treated as having no vendor; the last two are refused for plain
  // HTTP to another machine. Only the start of each message is compared.
  struct Case {
    std::string url;
    std::string start;
  } cases[] = {
      {"", "Support ist nicht verfügbar: in diesem Panel ist kein Server"},
      {"https://update.example.com", "Support ist nicht verfügbar: in diesem Panel ist kein Server"},
      {"http://10.1.2.3:8080", "Support ist nicht verfügbar: der Server des Herstellers ist mit http://"},
      {"http://vendor.tarvolo.de", "Support ist nicht verfügbar: der Server des Herstellers ist mit http://"},
  };
  // The server was already built in SetUp, so these cases rely on supportCall looking at the
  // address anew on each call.
  for (const auto& k : cases) {
    ::setenv("PANEL_VENDOR_URL", k.url.c_str(), 1);
    auto got = server->supportCall("create", json::Object().set("text", "x"));
    // The refusal comes back as a status together with an error, and both have to be set.
    EXPECT_EQ(got.status, 503) << k.url;
    ASSERT_TRUE(got.err) << k.url;
    EXPECT_EQ(got.err.text().rfind(k.start, 0), 0u) << got.err.text();
  }
  // Loopback over plain HTTP is the tests' own stand-in.
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    ::setenv("PANEL_VENDOR_URL", ("http://" + host + ":" + vendor.baseURL().substr(vendor.baseURL().rfind(':') + 1)).c_str(), 1);
    // Only the host changes; the port is still that of the fake vendor, which is how the IPv4
    // cases reach it.
    vendor.answer("/api/v1/tickets/list", 200, "{}");
    auto got = server->supportCall("list", json::Object());
    // The connection itself fails here, and that is the proof: the message says unreachable, so
    // the address passed the check on plain HTTP instead of being refused by it.
    if (host == "[::1]") {
      EXPECT_NE(got.err.text().find("nicht erreichbar"), std::string::npos) << "asked, though nobody listens there";
    } else {
      EXPECT_EQ(got.status, 200) << host << " " << got.err.text();
    }
  }
}

}  // namespace
