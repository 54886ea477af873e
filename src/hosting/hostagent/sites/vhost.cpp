/*
 * Builds a site's nginx file as one growing string and holds two helpers that read nginx's own
 * output. renderVhost decides which server blocks are needed and in what order; server() writes
 * the frame of each and lets a Content function fill the inside, either with a redirect or with
 * the body template. The blocks are appended straight to the result, so the early returns hand
 * back what has been written so far. The version probe and the error filter work on plain text and
 * share nothing with the rendering.
 */
#include "hosting/hostagent/sites/vhost.h"

#include <functional>
#include <mutex>

#include "agent/runner.h"
#include "base/text.h"
#include "hosting/hostagent/certs/acme_root.h"
#include "hosting/hostagent/sites/tpl_data.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

using Content = std::function<void(std::string&)>;

std::string names(const tplData& d) { return d.WWW ? d.Domain + " www." + d.Domain : d.Domain; }

struct CanonHosts {
  std::string canon, other;
  bool any() const { return !canon.empty(); }
};

// Both names are set or both are empty: without the www name, or with a Canonical other than "www"
// and "nonwww", there is nothing to redirect between, and any() says so.
CanonHosts canonHosts(const tplData& d) {
  if (!d.WWW) return {};
  if (d.Canonical == "www") return {"www." + d.Domain, d.Domain};
  if (d.Canonical == "nonwww") return {d.Domain, "www." + d.Domain};
  return {};
}

void listen443(const tplData& d, std::string& b, bool hsts) {
  // nginx before 1.25.1 rejects "http2 on;" as an unknown directive, so the flag has to fit the
  // installed version.
  if (d.HTTP2Directive) {
    b += "    listen 443 ssl;\n    listen [::]:443 ssl;\n    http2 on;\n";
  } else {
    b += "    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n";
  }
  b += "    ssl_certificate /etc/letsencrypt/live/" + d.certName() + "/fullchain.pem;\n";
  b += "    ssl_certificate_key /etc/letsencrypt/live/" + d.certName() + "/privkey.pem;\n";
  b += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  // With "always" nginx adds the header to error responses too; 31536000 seconds are 365 days.
  if (hsts) b += "    add_header Strict-Transport-Security \"max-age=31536000\" always;\n";
}

void acme(const tplData&, std::string& b) { b += acmeLocation(); }

void server(const tplData& d, std::string& b, const std::string& serverNames, bool tls, bool hsts,
            const Content& content) {
  b += "server {\n";
  if (tls) {
    listen443(d, b, hsts);
  } else {
    b += "    listen 80;\n    listen [::]:80;\n";
  }
  b += "    server_name " + serverNames + ";\n";
  content(b);
  b += "}\n";
}

// The function returned keeps a reference to d but copies of code and target, so it must run while
// d lives; server() calls it at once. Callers ask for the ACME location in port 80 blocks and
// leave it out on 443.
Content redirectTo(const tplData& d, bool withAcme, const std::string& code, const std::string& target) {
  return [&d, withAcme, code, target](std::string& b) {
    if (withAcme) acme(d, b);
    b += "    location / { return " + code + " \"" + target + "\"; }\n";
  };
}

}  // namespace

std::string renderVhost(const tplData& d) {
  std::string b;
  b.reserve(4096 + d.Nginx.size() + d.Redir.size());
  b += "# verwaltet von " + d.Slug + " – Änderungen werden überschrieben\n";
  const std::string all = names(d);

  // A forward replaces the whole site: neither the body nor the canonical redirect is written, and
  // HSTS stays off.
  if (d.Forward && !d.Forward->URL.empty()) {
    const store::Forward& fw = *d.Forward;
    const std::string code = std::to_string(fw.Code);
    const std::string target =
        fw.KeepPath ? std::string(base::TrimRight(fw.URL, "/")) + "$request_uri" : fw.URL;
    b += "# Domain-Weiterleitung (" + code + ") → " + fw.URL + "\n";
    server(d, b, all, false, false, redirectTo(d, true, code, target));
    if (d.SSL) server(d, b, all, true, false, redirectTo(d, false, code, target));
    return b;
  }

  const CanonHosts ch = canonHosts(d);
  const std::string mainNames = ch.any() ? ch.canon : all;
  const bool hsts = !d.NoHSTS;
  const Content body = [&d](std::string& out) { bodyTemplate.execute(out, d); };

  // Here port 80 serves the site itself. With a certificate but no forced redirect, the code goes
  // on to add the 443 blocks as well.
  if (!d.SSL || d.NoHTTPSRedirect) {
    if (ch.any()) server(d, b, ch.other, false, false, redirectTo(d, true, "301", "http://" + ch.canon + "$request_uri"));
    server(d, b, mainNames, false, false, body);
    if (!d.SSL) return b;
  } else {
    // With a canonical host the redirect changes scheme and host in one hop; otherwise $host keeps
    // the name the visitor asked for.
    const std::string target = ch.any() ? "https://" + ch.canon + "$request_uri" : "https://$host$request_uri";
    server(d, b, all, false, false, redirectTo(d, true, "301", target));
  }
  if (ch.any()) server(d, b, ch.other, true, hsts, redirectTo(d, false, "301", "https://" + ch.canon + "$request_uri"));
  server(d, b, mainNames, true, hsts, body);
  return b;
}

// "nginx/1.24.0" gives 1, 24, 0 and false; "nginx/1.25.1" gives true. Text after the third number
// is ignored, and fewer than three numbers count as unknown. Reading stops at nine digits, so a
// part fits an int.
bool http2DirectiveFor(std::string_view out) {
  const size_t at = out.find("nginx/");
  if (at == std::string_view::npos) return false;
  std::string_view rest = out.substr(at + 6);
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    long v = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9' && n < 9) v = v * 10 + (rest[n++] - '0');
    if (n == 0) return false;
    parts[i] = static_cast<int>(v);
    rest.remove_prefix(n);
    if (i < 2) {
      if (rest.empty() || rest[0] != '.') return false;
      rest.remove_prefix(1);
    }
  }
  const int major = parts[0], minor = parts[1], patch = parts[2];
  return major > 1 || (major == 1 && (minor > 25 || (minor == 25 && patch >= 1)));
}

bool nginxHasHTTP2Directive() {
  if (paths::DryRun()) return false;
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] {
    auto r = agent::Run(nullptr, {}, "nginx", {"-v"});
    answer = http2DirectiveFor(r.value);  // nginx -v prints its version on standard error
  });
  return answer;
}

// For "nginx: [emerg] 1234#1234: unknown directive" the cut after "[emerg]" leaves the process ids
// with their colon at position 10, within the limit of 13, so they go too. A colon further along
// is taken as part of the message. If the filter drops all parts, the full text is returned
// instead of an empty one.
std::string nginxErrors(const base::Error& err) {
  std::vector<std::string> kept;
  for (std::string part : base::Split(err.text(), " | ")) {
    if (part.find("[warn]") != std::string::npos || part.find("test failed") != std::string::npos) continue;
    if (const size_t at = part.find("[emerg]"); at != std::string::npos) {
      part = part.substr(at + 7);
      const size_t colon = part.find(": ");
      if (colon != std::string::npos && colon <= 13) part = part.substr(colon + 2);
    }
    if (part.rfind("nginx: ", 0) == 0) part = part.substr(7);
    kept.emplace_back(base::TrimSpace(part));
  }
  if (kept.empty()) return err.text();
  return base::Join(kept, " | ");
}

}  // namespace hostagent
