/*
 * Reports a server change that the store failed to record. failUnrecorded runs logUnrecorded
 * first, so the log line and the activity entry are attempted before the 500 answer is written.
 */
#include "hosting/hostweb/unrecorded.h"

#include "base/log.h"
#include "web/helpers.h"

namespace hostweb {

void logUnrecorded(web::Server& s, const std::string& user, const std::string& change, const base::Error& e) {
  const std::string text = change + " – " + kNotRecorded + e.text();
  base::Logf("{}", text);
  s.LogAct(user, text);
}

void failUnrecorded(web::Server& s, const web::Request& r, web::Response& w, const std::string& change,
                    const base::Error& e) {
  logUnrecorded(s, web::CurrentUser(r), change, e);
  web::Fail(w, 500, kNotRecorded + e.text());
}

void failUndone(web::Response& w, const base::Error& e) { web::Fail(w, 500, e.text()); }

}  // namespace hostweb
