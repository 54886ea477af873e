/*
 * Fetches the recent journal lines of Postfix, Dovecot and rspamd as one text and returns them
 * through the mail.log action. A dry run gets two made-up lines instead.
 */
#include "hosting/hostagent/mail/mail_log.h"

#include <chrono>

#include "agent/registry.h"
#include "base/process.h"
#include "base/times.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

std::string sampleLog() {
  const base::Time now = base::Time::Now();
  // Both sample lines share this time, laid out like journalctl's short-iso; the offset is fixed
  // text because the time is in UTC.
  const std::string at = now.UTC().Format("%Y-%m-%dT%H:%M:%S+0000");
  return at + " mail postfix/smtpd[2817]: connect from unknown[203.0.113.7]\n" + at +
         " mail postfix/smtpd[2817]: NOQUEUE: reject: RCPT from unknown[203.0.113.7]: 554 5.7.1 "
         "<kunde@example.org>: Relay access denied; from=<spam@example.net> to=<kunde@example.org> proto=ESMTP "
         "helo=<example.net>\n";
}

}  // namespace

std::string mailLog() {
  if (paths::DryRun()) return sampleLog();
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  // Keeps messages of journalctl itself out of the log text.
  opts.mergeStderr = false;
  // The star also covers instance units such as postfix@-.service, where Debian runs the actual
  // mail system.
  return base::RunProcess("journalctl",
                          {"-u", "postfix*", "-u", "dovecot", "-u", "rspamd", "-n", "300", "--no-pager", "-o",
                           "short-iso"},
                          opts)
      .output;
}

void registerMailLogAction() {
  agent::Register("mail.log", [](const base::json::Raw&) {
    return agent::Reply(base::json::Object().set("log", mailLog()));
  });
}

}  // namespace hostagent
