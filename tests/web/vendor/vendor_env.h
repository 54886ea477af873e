// What the in-process vendor tests share: a web server on a throw-away
// store and data folder, with the vendor's address on a stand-in.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/identity.h"
#include "base/text.h"
#include "store/store.h"
#include "support/fake_vendor.h"
#include "support/response_recorder.h"
#include "support/testenv.h"
#include "web/server.h"

namespace vendortest {

struct Reply {
  int status = 0;
  std::string body;
  web::Headers headers;
};

class VendorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetEdition("hosting", "8443");
    ::setenv("PANEL_DATA", dir.sub("data").c_str(), 1);
    ::setenv("PANEL_VENDOR_URL", vendor.baseURL().c_str(), 1);
    auto opened = store::Store::Open(dir.sub("data"));
    ASSERT_FALSE(opened.err) << opened.err.text();
    st = std::move(opened.value);
    server = std::make_unique<web::Server>(*st, web::Product{});
  }
  void TearDown() override {
    ::unsetenv("PANEL_DATA");
    ::unsetenv("PANEL_VENDOR_URL");
  }

  // Runs a handler of the server as user, with an optional body and query.
  Reply run(void (web::Server::*handler)(web::Request&, web::Response&), const std::string& user,
            const std::string& body = "", const std::string& query = "") {
    testenv::PieceSource src(body, 4096);
    web::Request req;
    req.method = body.empty() ? "GET" : "POST";
    req.rawQuery = query;
    req.user = user;
    req.setBodySource(&src);
    testenv::ResponseRecorder rec;
    web::Response w(&rec);
    (server.get()->*handler)(req, w);
    (void)w.finish();
    return {rec.status, std::string(base::TrimRight(rec.text, "\n")), rec.headers};
  }

  testenv::TempDir dir;
  testenv::FakeVendor vendor;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<web::Server> server;
};

}  // namespace vendortest
