// Websites on the machine's real nginx and PHP-FPM: generated files that the
// servers' own tests accept, a site created, served and deleted by the real
// agent as root, a broken own line that leaves the running site alone,
// links planted by a site user that root never follows (in its log folder
// neither) and that nginx does not serve across sites, and an
// administrator's own default site that the panel's default site keeps.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/call.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/domains.h"
#include "hosting/hostagent/sites/pages.h"
#include "hosting/hostagent/sites/site_settings.h"
#include "hosting/hostagent/sites/tpl_data.h"
#include "hosting/hostagent/sites/vhost.h"
#include "support/agent_process.h"
#include "support/machine.h"
#include "support/reload.h"
#include "support/stack.h"
#include "support/testenv.h"

namespace {

using hostagent::DomainSpec;
using systest::HttpGet;
using systest::WaitFor;
using systest::WebServers;

const char* const kSitesUsers[] = {"w_shop_kovra_render_test", "w_kovra_site_test", "w_kovra_keep_test",
                                   "w_kovra_fresh_test", "w_kovra_links_test", "w_kovra_rotate_test",
                                   "w_kovra_twin_test", "w_kovra_logs_test", "w_kovra_linka_test",
                                   "w_kovra_linkb_test", "w_kovra_smuggle_test", "w_kovra_upload_test"};

// For each child of nginx's master, the descriptor numbers on which it has
// the given files open.
std::map<pid_t, std::map<std::string, int>> logDescriptors(pid_t master, const std::vector<std::string>& files) {
  std::map<pid_t, std::map<std::string, int>> out;
  for (const pid_t pid : systest::ChildrenOf(master)) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    while (struct dirent* f = ::readdir(fds)) {
      char target[4096];
      const ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target);
      if (n <= 0) continue;
      const std::string path(target, static_cast<size_t>(n));
      if (std::find(files.begin(), files.end(), path) != files.end()) out[pid][path] = std::atoi(f->d_name);
    }
    ::closedir(fds);
  }
  return out;
}

class SitesSystem : public systest::StackTest<SitesSystem> {
 protected:
  static void SetUpTestSuite() {
    stack = systest::Stack::Open({.asRoot = "drives the machine's nginx and PHP-FPM",
                                  .tools = {"openssl", "logrotate", "getfacl", "useradd", "runuser"}},
                                 systest::kWeb, {std::begin(kSitesUsers), std::end(kSitesUsers)},
                                 [](systest::Stack& s) {
                                   s.startAgent();
                                   return std::string();
                                 });
  }

  // domain.apply through the socket; waits for PHP-FPM's reload to finish.
  static base::Error apply(const DomainSpec& spec, std::string* user = nullptr) {
    const int ready = WebServers::fpmReadyCount();
    base::json::Object reply;
    base::Error e = agent::Call("domain.apply", spec, reply);
    if (!e) {
      EXPECT_TRUE(WebServers::waitFpmReady(ready)) << "PHP-FPM did not come back after the reload";
      if (user && reply.has("user")) (void)base::json::Unmarshal(reply.members().at("user").text, *user);
    }
    return e;
  }

  // domain.delete; waits for PHP-FPM when the site had a pool to remove.
  static std::string remove(const std::string& domain) {
    const bool hadPool = base::FileExists(hostagent::poolPath("8.2", domain));
    const int ready = WebServers::fpmReadyCount();
    base::json::Object reply;
    base::Error e = agent::Call("domain.delete", base::json::Object().set("domain", domain), reply);
    EXPECT_FALSE(e) << e.text();
    if (hadPool) {
      EXPECT_TRUE(WebServers::waitFpmReady(ready));
    }
    std::string archive;
    if (reply.has("archive")) (void)base::json::Unmarshal(reply.members().at("archive").text, archive);
    return archive;
  }

  static DomainSpec site(const std::string& domain) {
    DomainSpec s;
    s.Domain = domain;
    s.PHP = "8.2";
    return s;
  }

  static bool serves(const std::string& host, const std::string& path, const std::string& text) {
    return WaitFor([&] { return HttpGet(host, path).body.find(text) != std::string::npos; });
  }

  static systest::Ran asUser(const std::string& user, const std::vector<std::string>& cmd) {
    std::vector<std::string> args = {"-u", user, "--"};
    args.insert(args.end(), cmd.begin(), cmd.end());
    return systest::RunTool("runuser", args);
  }
};

// ---- the generated files against the servers' own tests --------------------

TEST_F(SitesSystem, RenderedDescriptionsPassNginxAndPHPFPMTests) {
  const std::string domain = "shop.kovra-render.test";
  const std::string user = hostagent::SysUser(domain);
  ASSERT_EQ(systest::RunTool("useradd", {"--system", "--user-group", "--no-create-home", "--shell",
                                         "/usr/sbin/nologin", user})
                .status,
            0);
  for (const char* name : {"shop.kovra-render.test", "kovra-render.test"}) {
    ASSERT_FALSE(systest::SelfSignedCert(std::string("/etc/letsencrypt/live/") + name, name, "fullchain.pem",
                                         "privkey.pem"));
  }
  ::setenv("PANEL_WWW", stack->scratch().sub("render-www").c_str(), 1);
  ASSERT_FALSE(base::MkdirAll(stack->scratch().sub("render-www/" + domain + "/logs"), 0755));  // nginx opens its logs

  struct Case {
    const char* name;
    std::function<void(DomainSpec&)> shape;
  } cases[] = {
      {"plain", [](DomainSpec&) {}},
      {"www", [](DomainSpec& s) { s.WWW = true; }},
      {"canonical www with HTTPS",
       [](DomainSpec& s) {
         s.WWW = s.SSL = true;
         s.Canonical = "www";
       }},
      {"canonical non-www with HTTPS, no HSTS",
       [](DomainSpec& s) {
         s.WWW = s.SSL = s.NoHSTS = true;
         s.Canonical = "nonwww";
       }},
      {"HTTPS with HSTS", [](DomainSpec& s) { s.SSL = true; }},
      {"HTTPS without redirect",
       [](DomainSpec& s) {
         s.SSL = s.NoHTTPSRedirect = s.WWW = true;
         s.Canonical = "www";
       }},
      {"forward without path, HTTPS",
       [](DomainSpec& s) {
         s.SSL = s.WWW = true;
         s.Forward = store::Forward{"https://neu.example/ziel?x=1#a", 302, false};
       }},
      {"forward keeping the path", [](DomainSpec& s) { s.Forward = store::Forward{"http://neu.example:8080/", 0, true}; }},
      {"path redirects of each kind",
       [](DomainSpec& s) {
         s.Redirects = {{"/alt/", "/neu", 0, false},         {"/q", "/neu?x=1&y=2", 302, false},
                        {"/shop.alt", "/laden/", 307, true}, {"/weg", "/", 308, true},
                        {"/mitq", "/z?a=1", 301, true},       {"/ext", "https://x.example/a(b)*+,=%20", 301, false},
                        {"/extsub", "https://x.example", 302, true}};
       }},
      {"own lines replacing the defaults",
       [](DomainSpec& s) {
         s.NginxExtra =
             "client_max_body_size 2g;\nindex start.php index.html;\nlocation / {\n    try_files $uri /start.php?$args;\n"
             "}\nlocation /intern { index a.html; deny all; }\nadd_header X-Kovra \"a}b\" always; # {\n";
       }},
      {"own PHP settings",
       [](DomainSpec& s) {
         s.PHPSettings = {{"memory_limit", "512M"},   {"upload_max_filesize", "200M"}, {"post_max_size", "1G"},
                          {"max_execution_time", "120"}, {"max_input_time", "90"},     {"max_input_vars", "5000"},
                          {"display_errors", "On"},     {"allow_url_fopen", "Off"},     {"short_open_tag", "On"},
                          {"date.timezone", "America/Argentina/Buenos_Aires"}, {"opcache.enable", "Off"}};
         s.PHPExtra = "; eigene\nerror_reporting = E_ALL & ~E_NOTICE\nopcache.jit = \"tracing\"\nsession.name = KOVRA";
         s.AllowFuncs = {"exec", "proc_open"};
       }},
      {"no hardening", [](DomainSpec& s) { s.NoHarden = true; }},
      {"document root below public", [](DomainSpec& s) { s.DocRoot = "public/web/html"; }},
      {"parent certificate",
       [](DomainSpec& s) {
         s.SSL = true;
         s.CertName = "kovra-render.test";
       }},
  };
  const std::string pool = hostagent::poolPath("8.2", domain);
  const std::string siteFile = hostagent::sitePath(domain);
  const std::string link = hostagent::siteLinkPath(domain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DomainSpec s = site(domain);
    c.shape(s);
    ASSERT_FALSE(s.validate());
    const hostagent::tplData d = hostagent::newTplData(s);
    testenv::WriteText(pool, hostagent::render(hostagent::poolTemplate, d));
    testenv::WriteText(siteFile, hostagent::renderVhost(d));
    (void)::symlink(siteFile.c_str(), link.c_str());
    systest::Ran n = systest::RunTool("nginx", {"-t"});
    EXPECT_EQ(n.status, 0) << n.output << "\n" << testenv::ReadText(siteFile);
    systest::Ran p = systest::RunTool("php-fpm8.2", {"-t"});
    EXPECT_EQ(p.status, 0) << p.output << "\n" << testenv::ReadText(pool);
  }
  ::unlink(link.c_str());
  ::unlink(siteFile.c_str());
  ::unlink(pool.c_str());
  ::unsetenv("PANEL_WWW");
  systest::RemoveUserIfPresent(user);
}

TEST_F(SitesSystem, TextsThatWouldLeaveTheServerBlockAreRefused) {
  // Each of these, indented as the site file holds it, would close the
  // site's server block in nginx's reading and open a server of its own,
  // and nginx accepts the result.
  const std::string escapes[] = {
      "add_header X a'b;\n}\nserver { listen 127.0.0.1:8181; root /etc;\n#'",
      "return 200 \"a\\\\\"; } server { listen 127.0.0.1:8181; root /etc; #\"",
      "return 200 x#; }\nserver { listen 127.0.0.1:8181; root /etc; return 200 y};\n",
      "index a\\\n\" '\\\\\"; } server { listen 127.0.0.1:8181; root /; autoindex on; } server { index a'\" ;",
      "default_type a${; } server { listen 127.0.0.1:8181; root /etc; default_type b};",
  };
  for (const auto& text : escapes) {
    SCOPED_TRACE(text);
    const std::string conf = stack->scratch().sub("escape.conf");
    testenv::WriteText(conf, "events {}\nhttp {\nserver {\nlisten 127.0.0.1:8180;\n" + hostagent::indent(text) +
                                 "\n    location / { return 204; }\n}\n}\n");
    systest::Ran t = systest::RunTool("nginx", {"-t", "-q", "-c", conf, "-g", "pid " + stack->scratch().sub("p") + ";"});
    EXPECT_EQ(t.status, 0) << t.output;
    systest::Ran dump = systest::RunTool("nginx", {"-T", "-q", "-c", conf, "-g", "pid " + stack->scratch().sub("p") + ";"});
    EXPECT_NE(dump.output.find("8181"), std::string::npos);
    EXPECT_TRUE(hostagent::ValidNginxExtra(text));
  }
}

// Through the agent and the real nginx: every attempt to smuggle a server of
// its own into a site's lines is refused, or what is accepted stays inside
// the site's block. A probe header in front of each text shows when nginx
// serves the new configuration.
TEST_F(SitesSystem, OwnLinesStayInsideTheSiteServerBlock) {
  const std::string domain = "kovra-smuggle.test";
  base::Error e = apply(site(domain));
  ASSERT_FALSE(e) << e.text();
  ASSERT_FALSE(systest::PortBusy(8099));
  struct Case {
    const char* name;
    std::string text;
    bool mustPass;  // what a site legitimately writes; the rest must be refused
    const char* path = nullptr;
    const char* body = nullptr;
  } cases[] = {
      {"brace in quotes", "add_header X a'b;\n}\nserver { listen 127.0.0.1:8099; root /etc; autoindex on;\n#'", false},
      {"escaped backslash before a quote",
       "return 200 \"a\\\\\"; } server { listen 127.0.0.1:8099; root /etc; autoindex on; #\"", false},
      {"escaped quote", "return 200 \\'; } server { listen 127.0.0.1:8099; root /etc; autoindex on; #'", false},
      {"backslash before a line feed",
       "index a\\\n\" '\\\\\"; } server { listen 127.0.0.1:8099; root /; autoindex on; } server { index a'\" ;", false},
      {"backslash before a line feed, quote inside a word",
       "index a\\\n'\"; } server { listen 127.0.0.1:8099; root /; autoindex on; } server { index \"'", false},
      {"backslash at the end", "index a\\", false},
      {"comment inside a word", "return 200 x#; }\nserver { listen 127.0.0.1:8099; root /etc; return 200 y};\n", false},
      {"comment hiding a brace", "location /a { # }\n} } server { listen 127.0.0.1:8099; root /etc; #", false},
      {"unterminated quote", "return 200 \"offen; } server { listen 127.0.0.1:8099; root /etc; }", false},
      {"variable brace", "default_type a${; } server { listen 127.0.0.1:8099; root /etc; autoindex on; default_type b};",
       false},
      {"carriage return before a quote", "return 200 a\r'b;\n}\nserver { listen 127.0.0.1:8099; #'", false},
      {"variable in quotes", "location = /v { set $x \"${host}\"; return 200 \"[$x]\"; }", true, "/v",
       "[kovra-smuggle.test]"},
      {"braces in quotes and after a comment", "location = /q { return 200 \"}{\"; } # }", true, "/q", "}{"},
  };
  int probe = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DomainSpec s = site(domain);
    const std::string marker = "probe-" + std::to_string(++probe);
    s.NginxExtra = "add_header X-Probe " + marker + " always;\n" + c.text;
    e = apply(s);
    EXPECT_EQ(!e, c.mustPass) << e.text();
    if (e) continue;
    ASSERT_TRUE(WaitFor([&] { return HttpGet(domain, "/").head.find("X-Probe: " + marker) != std::string::npos; }))
        << "nginx does not serve the new configuration";
    EXPECT_FALSE(systest::PortBusy(8099)) << "a server of its own listens";
    const std::string dump = systest::RunTool("nginx", {"-T"}).output;
    size_t names = 0;
    for (size_t at = dump.find("server_name " + domain + ";"); at != std::string::npos;
         at = dump.find("server_name " + domain + ";", at + 1)) {
      ++names;
    }
    EXPECT_EQ(names, 1u);
    if (c.path) {
      EXPECT_TRUE(serves(domain, c.path, c.body)) << HttpGet(domain, c.path).body;
    }
  }
  (void)remove(domain);
}

// ---- a site made by the agent -----------------------------------------------

TEST_F(SitesSystem, AgentCreatesServesAndDeletesASite) {
  // The default site answers every host without a site of its own.
  ASSERT_FALSE(systest::SelfSignedCert(stack->agent().dir().sub("etc/tls"), "panel", "cert.pem", "key.pem"));
  base::json::Object setup;
  ASSERT_FALSE(agent::Call("web.default", base::json::Object(), setup));
  EXPECT_NE(setup.members().at("log").text.find("Standardseite für nicht eingerichtete Domains ist aktiv."),
            std::string::npos);
  EXPECT_FALSE(base::FileExists("/etc/nginx/sites-enabled/default"));
  EXPECT_TRUE(serves("nirgends.kovra.test", "/beliebig", "Diese Domain ist hier noch nicht eingerichtet"));
  EXPECT_NE(testenv::ReadText("/etc/logrotate.d/kovra-cron").find("    su root root\n"), std::string::npos);

  const std::string domain = "kovra-site.test";
  std::string user;
  base::Error e = apply(site(domain), &user);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(user, "w_kovra_site_test");
  ASSERT_TRUE(systest::UserID(user));
  EXPECT_EQ(systest::UserShell(user), "/usr/sbin/nologin");

  const std::string root = stack->www() + "/" + domain;
  struct Want {
    std::string path, user, group;
    mode_t mode;
  } table[] = {
      {root, "root", "root", 0755},
      {root + "/public", user, "www-data", 02750},
      {root + "/logs", "root", user, 03770},
      {root + "/logs/access.log", "root", user, 0640},
      {root + "/logs/error.log", "root", user, 0640},
      {root + "/tmp", user, user, 0700},
      {root + "/public/index.html", user, "www-data", 0640},
      {hostagent::poolPath("8.2", domain), "root", "root", 0644},
      {hostagent::sitePath(domain), "root", "root", 0644},
  };
  for (const auto& w : table) {
    auto o = systest::OwnerOf(w.path);
    ASSERT_TRUE(o) << w.path;
    EXPECT_EQ(o->user + ":" + o->group, w.user + ":" + w.group) << w.path;
    EXPECT_EQ(o->mode, w.mode) << w.path;
  }
  auto link = systest::OwnerOf(hostagent::siteLinkPath(domain));
  ASSERT_TRUE(link && link->link);

  EXPECT_TRUE(serves(domain, "/", "<h1>kovra-site.test</h1>"));
  EXPECT_TRUE(serves("www." + domain, "/", "Diese Domain ist hier noch nicht eingerichtet"));

  // PHP runs as the site's own user, hardened and confined to the site folder.
  testenv::WriteText(root + "/public/index.php",
                     "<?php $u = posix_getpwuid(posix_geteuid());\n"
                     "echo 'user=', $u['name'], ' exec=', function_exists('exec') ? 'an' : 'aus',\n"
                     "  ' etc=', @file_get_contents('/etc/hostname') === false ? 'zu' : 'offen';\n");
  ASSERT_TRUE(systest::UserID(user)) << user;
  ASSERT_EQ(::chown((root + "/public/index.php").c_str(), *systest::UserID(user), 0), 0);
  EXPECT_TRUE(serves(domain, "/", "user=w_kovra_site_test exec=aus etc=zu")) << HttpGet(domain, "/").body;

  // A second apply keeps the owner's page and takes the new settings.
  DomainSpec changed = site(domain);
  changed.AllowFuncs = {"exec"};
  e = apply(changed);
  ASSERT_FALSE(e) << e.text();
  EXPECT_TRUE(serves(domain, "/", "user=w_kovra_site_test exec=an etc=zu")) << HttpGet(domain, "/").body;

  // A process of the site user that ends a moment later (a worker on its
  // way out, a cron job) does not leave the user behind.
  const pid_t busy = ::fork();
  if (busy == 0) {
    ::execlp("runuser", "runuser", "-u", user.c_str(), "--", "sleep", "1.5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return systest::RunTool("pgrep", {"-u", user, "sleep"}).status == 0; }));
  const std::string archive = remove(domain);
  ::waitpid(busy, nullptr, 0);
  EXPECT_EQ(archive.rfind(stack->www() + "/.deleted/" + domain + "-", 0), 0u) << archive;
  EXPECT_TRUE(base::FileExists(archive + "/public/index.php"));
  EXPECT_FALSE(base::FileExists(root));
  const auto deleted = systest::OwnerOf(stack->www() + "/.deleted");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->mode, 0700u);
  EXPECT_FALSE(systest::UserID(user)) << "the site user is still there";
  for (const auto& gone : {hostagent::poolPath("8.2", domain), hostagent::sitePath(domain),
                           hostagent::siteLinkPath(domain)}) {
    EXPECT_FALSE(systest::OwnerOf(gone)) << gone;
  }
  EXPECT_TRUE(serves(domain, "/", "Diese Domain ist hier noch nicht eingerichtet"));
}

// A file uploaded through PHP reaches the web server as WordPress, shops and
// most other applications store one: move_uploaded_file() into the site,
// then the folder's permission bits without execute.
TEST_F(SitesSystem, FilesUploadedThroughPHPAreServed) {
  const std::string domain = "kovra-upload.test";
  std::string user;
  base::Error e = apply(site(domain), &user);
  ASSERT_FALSE(e) << e.text();
  ASSERT_TRUE(serves(domain, "/", "<h1>kovra-upload.test</h1>"));
  const std::string root = stack->www() + "/" + domain;
  testenv::WriteText(root + "/public/hochladen.php",
                     "<?php $f = $_FILES['datei'];\n"
                     "$to = __DIR__ . '/' . basename($f['name']);\n"
                     "if (!move_uploaded_file($f['tmp_name'], $to)) { http_response_code(500); exit('nicht verschoben'); }\n"
                     "chmod($to, stat(__DIR__)['mode'] & 0666);\n"
                     "echo 'gespeichert';\n");
  ASSERT_TRUE(systest::UserID(user)) << user;
  ASSERT_EQ(::chown((root + "/public/hochladen.php").c_str(), *systest::UserID(user), 0), 0);
  std::string picture = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 70000; ++i) picture.push_back(static_cast<char>((i * 7919) >> 3));
  auto upload = [&](const std::string& name) {
    const std::string body = "--kovraGrenze\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"" + name +
                             "\"\r\nContent-Type: image/png\r\n\r\n" + picture + "\r\n--kovraGrenze--\r\n";
    return systest::HttpPost(domain, "/hochladen.php", "multipart/form-data; boundary=kovraGrenze", body);
  };

  auto stored = upload("bild.png");
  ASSERT_EQ(stored.status, 200) << stored.head << "\n" << stored.body;
  ASSERT_EQ(stored.body, "gespeichert");
  auto served = HttpGet(domain, "/bild.png");
  EXPECT_EQ(served.status, 200) << served.head;
  EXPECT_TRUE(served.body == picture) << served.body.size() << " bytes served";
  auto file = systest::OwnerOf(root + "/public/bild.png");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->user + ":" + file->group, user + ":www-data");
  // The temporary folder stays the site user's alone.
  auto tmp = systest::OwnerOf(root + "/tmp");
  ASSERT_TRUE(tmp);
  EXPECT_EQ(tmp->user + ":" + tmp->group, user + ":" + user);
  EXPECT_EQ(tmp->mode, 0700u);
  auto uploads = systest::OwnerOf(root + "/tmp/uploads");
  ASSERT_TRUE(uploads);
  EXPECT_EQ(uploads->user + ":" + uploads->group, user + ":www-data");
  EXPECT_EQ(uploads->mode, 02700u);

  // Without the folder PHP falls back to tmp itself, as a site of the older
  // layout had it: the upload is stored and the web server cannot read it.
  // The next apply mends the site.
  ASSERT_EQ(::rmdir((root + "/tmp/uploads").c_str()), 0);
  // (PHP's notice about the fallback goes to the site's error log.)
  ASSERT_NE(upload("alt.png").body.find("gespeichert"), std::string::npos);
  const auto fallback = systest::OwnerOf(root + "/public/alt.png");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->group, user);
  EXPECT_EQ(HttpGet(domain, "/alt.png").status, 404);  // try_files takes an unreadable file for a missing one
  e = apply(site(domain));
  ASSERT_FALSE(e) << e.text();
  ASSERT_EQ(upload("neu.png").body, "gespeichert");
  served = HttpGet(domain, "/neu.png");
  EXPECT_EQ(served.status, 200) << served.head;
  EXPECT_TRUE(served.body == picture) << served.body.size() << " bytes served";
  (void)remove(domain);
}

TEST_F(SitesSystem, BrokenOwnLinesLeaveTheRunningSiteAlone) {
  const std::string domain = "kovra-keep.test";
  base::Error e = apply(site(domain));
  ASSERT_FALSE(e) << e.text();
  ASSERT_TRUE(serves(domain, "/", "<h1>kovra-keep.test</h1>"));
  const std::string siteBefore = testenv::ReadText(hostagent::sitePath(domain));
  const std::string poolBefore = testenv::ReadText(hostagent::poolPath("8.2", domain));

  DomainSpec broken = site(domain);
  broken.NginxExtra = "kovra_gibt_es_nicht on;";
  e = apply(broken);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("nginx-Konfiguration ungültig: unknown directive \"kovra_gibt_es_nicht\" in "
                           "/etc/nginx/sites-enabled/kovra-kovra-keep.test.conf:",
                           0),
            0u)
      << e.text();
  EXPECT_EQ(e.text().find("test failed"), std::string::npos);
  EXPECT_EQ(testenv::ReadText(hostagent::sitePath(domain)), siteBefore);
  EXPECT_EQ(testenv::ReadText(hostagent::poolPath("8.2", domain)), poolBefore);
  EXPECT_TRUE(systest::OwnerOf(hostagent::siteLinkPath(domain)));

  DomainSpec https = site(domain);
  https.SSL = true;
  e = apply(https);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "kein Zertifikat für kovra-keep.test vorhanden");
  EXPECT_EQ(testenv::ReadText(hostagent::sitePath(domain)), siteBefore);

  DomainSpec badPHP = site(domain);
  badPHP.PHPExtra = "session.name = a\"b";
  e = apply(badPHP);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("PHP-FPM-Konfiguration ungültig: php-fpm8.2: ", 0), 0u) << e.text();
  EXPECT_EQ(testenv::ReadText(hostagent::poolPath("8.2", domain)), poolBefore);
  EXPECT_EQ(systest::RunTool("nginx", {"-t"}).status, 0);
  EXPECT_TRUE(serves(domain, "/", "<h1>kovra-keep.test</h1>"));

  // A site that was switched off (its link removed) stays off after a failed apply.
  ASSERT_EQ(::unlink(hostagent::siteLinkPath(domain).c_str()), 0);
  ASSERT_TRUE(apply(broken));
  EXPECT_FALSE(systest::OwnerOf(hostagent::siteLinkPath(domain)));
  EXPECT_EQ(testenv::ReadText(hostagent::sitePath(domain)), siteBefore);
  e = apply(site(domain));
  ASSERT_FALSE(e) << e.text();
  EXPECT_TRUE(systest::OwnerOf(hostagent::siteLinkPath(domain)));

  // On a first apply nothing of the new site stays behind.
  const std::string fresh = "kovra-fresh.test";
  DomainSpec freshBroken = site(fresh);
  freshBroken.NginxExtra = "kovra_gibt_es_nicht on;";
  ASSERT_TRUE(apply(freshBroken));
  for (const auto& gone : {hostagent::poolPath("8.2", fresh), hostagent::sitePath(fresh),
                           hostagent::siteLinkPath(fresh)}) {
    EXPECT_FALSE(systest::OwnerOf(gone)) << gone;
  }
  EXPECT_TRUE(serves(domain, "/", "<h1>kovra-keep.test</h1>"));

  (void)remove(fresh);
  (void)remove(domain);
}

TEST_F(SitesSystem, NamesThatShareAUserAreKeptApart) {
  base::Error e = apply(site("kovra-twin.test"));
  ASSERT_FALSE(e) << e.text();
  e = apply(site("kovra.twin.test"));  // the same user name, w_kovra_twin_test
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Linux-Benutzer w_kovra_twin_test gehört schon zur Domain kovra-twin.test");
  EXPECT_FALSE(base::FileExists(stack->www() + "/kovra.twin.test"));
  EXPECT_FALSE(systest::OwnerOf(hostagent::sitePath("kovra.twin.test")));
  (void)remove("kovra-twin.test");
}

TEST_F(SitesSystem, LinksPlantedByTheSiteUserAreNeverFollowed) {
  const std::string domain = "kovra-links.test";
  std::string user;
  base::Error e = apply(site(domain), &user);
  ASSERT_FALSE(e) << e.text();
  const std::string root = stack->www() + "/" + domain;
  const std::string outside = stack->scratch().sub("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  testenv::WriteText(outside + "/geheim", "geheim", 0600);

  // A document root that the user turned into a link to a folder of root's.
  ASSERT_EQ(asUser(user, {"ln", "-s", outside, root + "/public/web"}).status, 0);
  DomainSpec linked = site(domain);
  linked.DocRoot = "public/web";
  testenv::WriteText(outside + "/offen.txt", "offen-ausserhalb", 0644);
  e = apply(linked);
  EXPECT_FALSE(e) << e.text();
  EXPECT_FALSE(base::FileExists(outside + "/index.html")) << "welcome page written through the link";
  // nginx must not serve through that link either: the folder it points to
  // is root's, not the site user's.
  auto served = HttpGet(domain, "/offen.txt");
  EXPECT_NE(served.status, 200) << served.head;
  EXPECT_EQ(served.body.find("offen-ausserhalb"), std::string::npos);

  // A dangling index.html pointing outside: nothing is created at its target.
  ASSERT_EQ(asUser(user, {"rm", "-f", root + "/public/index.html"}).status, 0);
  ASSERT_EQ(asUser(user, {"ln", "-s", outside + "/neu.html", root + "/public/index.html"}).status, 0);
  e = apply(site(domain));
  EXPECT_FALSE(e) << e.text();
  EXPECT_FALSE(systest::OwnerOf(outside + "/neu.html")) << "root followed the planted index.html";

  // logs/ and tmp/ replaced by links while the site folder was the user's
  // (a restored copy, a careless chown): owner and mode changes of the next
  // apply must not reach the folder they point to.
  ASSERT_TRUE(systest::UserID(user)) << user;
  ASSERT_EQ(::chown(root.c_str(), *systest::UserID(user), 0), 0);
  ASSERT_EQ(asUser(user, {"mv", root + "/logs", root + "/logs.alt"}).status, 0);
  ASSERT_EQ(asUser(user, {"mv", root + "/tmp", root + "/tmp.alt"}).status, 0);
  ASSERT_EQ(asUser(user, {"ln", "-s", outside, root + "/logs"}).status, 0);
  ASSERT_EQ(asUser(user, {"ln", "-s", outside + "/geheim", root + "/tmp"}).status, 0);
  e = apply(site(domain));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "symbolischer Link nicht erlaubt: logs");
  auto o = systest::OwnerOf(outside);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->user + ":" + o->group, "root:root");
  EXPECT_EQ(o->mode, 0755u);
  auto secret = systest::OwnerOf(outside + "/geheim");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->user + ":" + secret->group, "root:root");
  EXPECT_EQ(secret->mode, 0600u);
  const auto folder = systest::OwnerOf(root);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->user, "root") << "the site folder goes back to root first";

  ::unlink((root + "/logs").c_str());
  ::unlink((root + "/tmp").c_str());
  ASSERT_EQ(::rename((root + "/logs.alt").c_str(), (root + "/logs").c_str()), 0);
  ASSERT_EQ(::rename((root + "/tmp.alt").c_str(), (root + "/tmp").c_str()), 0);
  e = apply(site(domain));
  EXPECT_FALSE(e) << e.text();
  (void)remove(domain);
}

// nginx's master runs as root and opens the site's logs by name on every
// test, reload and reopen; the site user owns nothing there that it could
// turn into a link, and still reads its logs and writes its own.
TEST_F(SitesSystem, SiteUserCannotLeadNginxOutsideThroughItsLogFolder) {
  const std::string domain = "kovra-logs.test";
  std::string user;
  base::Error e = apply(site(domain), &user);
  ASSERT_FALSE(e) << e.text();
  const std::string root = stack->www() + "/" + domain;
  const std::string logs = root + "/logs";
  const std::string outside = stack->scratch().sub("logs-outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  testenv::WriteText(outside + "/geheim", "geheim\n", 0600);
  auto untouched = [&] {
    EXPECT_EQ(testenv::ReadText(outside + "/geheim"), "geheim\n");
    auto o = systest::OwnerOf(outside + "/geheim");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->user + ":" + o->group, "root:root");
    EXPECT_EQ(o->mode, 0600u);
    EXPECT_FALSE(systest::OwnerOf(outside + "/neu")) << "root created a file through a planted link";
  };
  auto nginxOwnsItsLogs = [&] {
    for (const char* name : {"access.log", "error.log"}) {
      auto o = systest::OwnerOf(logs + "/" + name);
      ASSERT_TRUE(o) << name;
      EXPECT_FALSE(o->link) << name;
      EXPECT_EQ(o->user + ":" + o->group, "root:" + user) << name;
      EXPECT_EQ(o->mode, 0640u) << name;
    }
  };
  // Asked until the line is there: right after a reload the old workers
  // may still answer, and they write where the old configuration said.
  auto logged = [&](const std::string& path) {
    return WaitFor([&] {
      (void)HttpGet(domain, path);
      return testenv::ReadText(logs + "/access.log").find("GET " + path + " ") != std::string::npos;
    });
  };
  nginxOwnsItsLogs();
  ASSERT_TRUE(logged("/erster-besuch"));

  // The user reads its logs and makes and removes files of its own, but
  // cannot remove, rename or replace nginx's.
  systest::Ran read = asUser(user, {"cat", logs + "/access.log"});
  EXPECT_EQ(read.status, 0) << read.output;
  EXPECT_NE(read.output.find("/erster-besuch"), std::string::npos);
  EXPECT_EQ(asUser(user, {"touch", logs + "/eigen.log"}).status, 0);
  const auto own = systest::OwnerOf(logs + "/eigen.log");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->user, user);
  EXPECT_EQ(asUser(user, {"rm", logs + "/eigen.log"}).status, 0);
  EXPECT_NE(asUser(user, {"rm", "-f", logs + "/access.log"}).status, 0);
  EXPECT_NE(asUser(user, {"mv", logs + "/error.log", logs + "/alt.log"}).status, 0);
  EXPECT_NE(asUser(user, {"ln", "-sf", outside + "/geheim", logs + "/access.log"}).status, 0);
  EXPECT_NE(asUser(user, {"chmod", "0777", logs}).status, 0);
  nginxOwnsItsLogs();

  // A folder of the older layout, which the user owned: links left in
  // place of both logs are replaced by the next apply, never followed.
  ASSERT_TRUE(systest::UserID(user)) << user;
  ASSERT_EQ(::chown(logs.c_str(), *systest::UserID(user), ::getgrnam("www-data")->gr_gid), 0);
  ASSERT_EQ(::chmod(logs.c_str(), 02770), 0);
  ASSERT_EQ(asUser(user, {"rm", "-f", logs + "/access.log", logs + "/error.log"}).status, 0);
  ASSERT_EQ(asUser(user, {"ln", "-s", outside + "/geheim", logs + "/access.log"}).status, 0);
  ASSERT_EQ(asUser(user, {"ln", "-s", outside + "/neu", logs + "/error.log"}).status, 0);
  e = apply(site(domain));
  ASSERT_FALSE(e) << e.text();
  auto folder = systest::OwnerOf(logs);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->user + ":" + folder->group, "root:" + user);
  EXPECT_EQ(folder->mode, 03770u);
  nginxOwnsItsLogs();
  untouched();
  EXPECT_EQ(systest::RunTool("nginx", {"-t"}).status, 0);
  ASSERT_TRUE(logged("/zweiter-besuch"));
  untouched();

  // A reopen (the distribution's own log rotation sends one) makes the
  // master hand the logs to its workers by chown; it stays inside the site.
  ASSERT_EQ(::kill(stack->nginxPid(), SIGUSR1), 0);
  EXPECT_TRUE(WaitFor([&] {
    const auto access = systest::OwnerOf(logs + "/access.log");
    return access && access->user == "www-data";
  }));
  untouched();
  EXPECT_TRUE(logged("/nach-dem-wiederoeffnen"));
  EXPECT_EQ(asUser(user, {"cat", logs + "/access.log"}).status, 0);
  EXPECT_NE(asUser(user, {"rm", "-f", logs + "/access.log"}).status, 0);
  e = apply(site(domain));
  ASSERT_FALSE(e) << e.text();
  nginxOwnsItsLogs();
  EXPECT_NE(testenv::ReadText(logs + "/access.log").find("/zweiter-besuch"), std::string::npos)
      << "the log was replaced instead of kept";

  // PHP, running as the user, still writes its own error log there.
  testenv::WriteText(root + "/public/fehler.php", "<?php error_log('kovra-php-meldung'); echo 'gemeldet';");
  ASSERT_TRUE(systest::UserID(user)) << user;
  ASSERT_EQ(::chown((root + "/public/fehler.php").c_str(), *systest::UserID(user), 0), 0);
  EXPECT_TRUE(serves(domain, "/fehler.php", "gemeldet")) << HttpGet(domain, "/fehler.php").body;
  EXPECT_TRUE(WaitFor([&] {
    return testenv::ReadText(logs + "/php-error.log").find("kovra-php-meldung") != std::string::npos;
  }));
  const auto phpLog = systest::OwnerOf(logs + "/php-error.log");
  ASSERT_TRUE(phpLog);
  EXPECT_EQ(phpLog->user, user);
  untouched();
  (void)remove(domain);
}

// nginx reads every site as one user, www-data; a link in one site's folder
// to another site's file would serve it past that site's own rules. Refused
// files are passed over by the site's try_files (here to a front controller
// that does not exist: 404); a location that serves files straight answers 403.
TEST_F(SitesSystem, LinksToAnotherSitesFilesAreNotServed) {
  std::string owner, other;
  base::Error e = apply(site("kovra-linkb.test"), &owner);
  ASSERT_FALSE(e) << e.text();
  DomainSpec linking = site("kovra-linka.test");
  linking.NginxExtra = "location /roh/ { }";
  e = apply(linking, &other);
  ASSERT_FALSE(e) << e.text();
  const std::string b = stack->www() + "/kovra-linkb.test/public";
  const std::string a = stack->www() + "/kovra-linka.test/public";
  ASSERT_EQ(asUser(owner, {"sh", "-c", "echo B-geheim > " + b + "/geheim.txt"}).status, 0);
  ASSERT_TRUE(serves("kovra-linkb.test", "/geheim.txt", "B-geheim"));  // nginx can read it

  ASSERT_EQ(asUser(other, {"sh", "-c", "echo A-eigen > " + a + "/eigen.txt && mkdir " + a + "/roh"}).status, 0);
  // nginx takes the second site once its reload has reached the workers.
  ASSERT_TRUE(serves("kovra-linka.test", "/eigen.txt", "A-eigen"));
  for (const auto& link : std::vector<std::pair<std::string, std::string>>{{b + "/geheim.txt", a + "/fremd.txt"},
                                                                           {b, a + "/fremd"},
                                                                           {b + "/geheim.txt", a + "/roh/fremd.txt"},
                                                                           {"eigen.txt", a + "/eigen-link.txt"},
                                                                           {"../eigen.txt", a + "/roh/eigen.txt"}}) {
    ASSERT_EQ(asUser(other, {"ln", "-s", link.first, link.second}).status, 0) << link.second;
  }
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/fremd.txt", 404},      {"/fremd/geheim.txt", 404}, {"/roh/fremd.txt", 403},
               {"/eigen-link.txt", 200}, {"/roh/eigen.txt", 200},    {"/eigen.txt", 200}};
  for (const auto& c : cases) {
    auto r = HttpGet("kovra-linka.test", c.path);
    EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.head;
    EXPECT_EQ(r.body.find("B-geheim"), std::string::npos) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "A-eigen\n") << c.path;
    }
  }
  (void)remove("kovra-linka.test");
  (void)remove("kovra-linkb.test");
}

// The panel's default site takes the place of sites-enabled/default: the
// distribution's link goes, a file of the administrator's is kept outside
// what nginx loads and comes back when the new configuration fails.
TEST_F(SitesSystem, SetupWebKeepsAnAdministratorsDefaultSite) {
  ASSERT_FALSE(systest::SelfSignedCert(stack->agent().dir().sub("etc/tls"), "panel", "cert.pem", "key.pem"));
  const std::string enabled = "/etc/nginx/sites-enabled/default";
  const std::string aside = "/etc/nginx/sites-available/default.kovra-disabled";
  const std::string broken = "/etc/nginx/sites-enabled/kovra-kaputt.test.conf";
  systest::Snapshot local;
  local.keep("/etc/nginx/sites-available/kovra-default.conf");
  local.keep("/etc/nginx/sites-enabled/kovra-default.conf");
  local.keep(enabled);
  local.keep(aside);
  local.keep(aside + ".2");
  local.keep(aside + ".3");
  local.keep(aside + ".4");
  local.keep("/etc/nginx/sites-available/kovra-admin.test");
  local.keep(broken);
  const std::string own = "# eigene Standardseite\nserver { listen 80 default_server; server_name _; return 204; }\n";
  auto adminFile = [&](const std::string& text) {
    ::unlink(enabled.c_str());
    testenv::WriteText(enabled, text, 0640);
  };
  auto setup = [](base::json::Object& reply) { return agent::Call("web.default", base::json::Object(), reply); };

  adminFile(own);
  base::json::Object reply;
  base::Error e = setup(reply);
  ASSERT_FALSE(e) << e.text();
  EXPECT_NE(reply.members().at("log").text.find("Eigene Standardseite " + enabled + " nach " + aside + " verschoben."),
            std::string::npos)
      << reply.members().at("log").text;
  EXPECT_FALSE(systest::OwnerOf(enabled));
  EXPECT_EQ(testenv::ReadText(aside), own);
  const auto asideOwner = systest::OwnerOf(aside);
  ASSERT_TRUE(asideOwner);
  EXPECT_EQ(asideOwner->mode, 0640u);
  EXPECT_TRUE(serves("nirgends.kovra.test", "/", "Diese Domain ist hier noch nicht eingerichtet"));

  // A second one never overwrites the first.
  adminFile("# zweite\n");
  ASSERT_FALSE(setup(reply));
  EXPECT_EQ(testenv::ReadText(aside), own);
  EXPECT_EQ(testenv::ReadText(aside + ".2"), "# zweite\n");

  // A link to a site of the administrator's is kept the same way.
  const std::string adminSite = "/etc/nginx/sites-available/kovra-admin.test";
  testenv::WriteText(adminSite, "# Seite des Administrators\n");
  ASSERT_EQ(::symlink(adminSite.c_str(), enabled.c_str()), 0);
  ASSERT_FALSE(setup(reply));
  EXPECT_FALSE(systest::OwnerOf(enabled));
  ASSERT_TRUE(systest::OwnerOf(aside + ".3") && systest::OwnerOf(aside + ".3")->link);
  char target[256] = {};
  ASSERT_GT(::readlink((aside + ".3").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, adminSite.c_str());

  // A failing test puts the administrator's file back where it was.
  adminFile(own);
  testenv::WriteText(broken, "kovra_gibt_es_nicht on;\n");
  e = setup(reply);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("Standardseite nicht aktiviert: ", 0), 0u) << e.text();
  EXPECT_EQ(testenv::ReadText(enabled), own);
  const auto enabledOwner = systest::OwnerOf(enabled);
  ASSERT_TRUE(enabledOwner);
  EXPECT_FALSE(enabledOwner->link);
  EXPECT_FALSE(systest::OwnerOf(aside + ".4"));
  // So is the distribution's link.
  ::unlink(enabled.c_str());
  ASSERT_EQ(::symlink("/etc/nginx/sites-available/default", enabled.c_str()), 0);
  ASSERT_TRUE(setup(reply));
  char restored[256] = {};
  ASSERT_GT(::readlink(enabled.c_str(), restored, sizeof restored - 1), 0);
  EXPECT_STREQ(restored, "/etc/nginx/sites-available/default");
  ::unlink(broken.c_str());
  ::unlink(enabled.c_str());
  local.restore();
  EXPECT_EQ(systest::RunTool("nginx", {"-t"}).status, 0);
}

// `kovra setup-web` as the package's installer runs it, on a machine
// without systemd (as this one): the running nginx is reloaded by its own
// signal and serves the default page; when that reload fails, the command
// fails and says why, and the installer tells the administrator to run it
// again.
TEST_F(SitesSystem, SetupWebReloadsARunningNginxWithoutSystemd) {
  ASSERT_FALSE(base::EntryExists("/run/systemd/system")) << "this case is for a machine without systemd";
  ASSERT_FALSE(systest::SelfSignedCert(stack->agent().dir().sub("etc/tls"), "panel", "cert.pem", "key.pem"));
  systest::Snapshot local;
  for (const char* f : {"/etc/nginx/sites-available/kovra-default.conf", "/etc/nginx/sites-enabled/kovra-default.conf",
                        "/etc/nginx/sites-enabled/default", "/etc/nginx/sites-available/default.kovra-disabled",
                        "/etc/logrotate.d/kovra-cron", "/etc/logrotate.d/kovra-web"}) {
    local.keep(f);
  }
  for (const char* f : {"/etc/logrotate.d/kovra-cron", "/etc/logrotate.d/kovra-web"}) ::unlink(f);
  // nginx's own words when its signal cannot reach the master.
  testenv::TempDir refusing;
  testenv::WriteText(refusing.sub("nginx"),
                     "#!/bin/sh\n"
                     "if [ \"$1\" = -s ]; then\n"
                     "  echo 'nginx: [alert] kill(4711, 1) failed (1: Operation not permitted)' >&2\n"
                     "  exit 1\n"
                     "fi\n"
                     "exec /usr/sbin/nginx \"$@\"\n",
                     0755);
  const std::string path = std::getenv("PATH");
  struct Case {
    const char* what;
    std::string path;
    int exitCode;
    const char* says;
  } cases[] = {
      {"a refused reload", refusing.path() + ":" + path, 1,
       "Fehler: Standardseite nicht aktiviert – nginx nicht neu geladen: nginx: nginx: [alert] kill(4711, 1) failed "
       "(1: Operation not permitted)"},
      {"a reload", path, 0, "Standardseite für nicht eingerichtete Domains ist aktiv.\n"},
  };
  const pid_t master = stack->nginxPid();
  // `nginx -s reload` returns once the signal is sent: a reload by the case
  // before may still be starting its workers. Settled here, any new worker
  // below is one that setup-web started.
  ASSERT_TRUE(stack->reloadNginx());
  for (const auto& c : cases) {
    const std::set<pid_t> before = systest::ChildrenOf(master);
    base::ProcessOptions opts;
    opts.extraEnv = stack->agent().env();
    opts.extraEnv.push_back("PATH=" + c.path);
    auto r = base::RunProcess(testenv::KovraBinary(), {"setup-web"}, opts);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.what << ": " << r.output;
    if (c.exitCode != 0) {
      EXPECT_EQ(r.output.find("ist aktiv."), std::string::npos) << r.output;
      // Old workers of the settling reload may still end; none may start.
      for (pid_t p : systest::ChildrenOf(master)) EXPECT_TRUE(before.count(p)) << "nginx was reloaded: worker " << p;
      // The log rotation does not wait for nginx.
      EXPECT_TRUE(base::FileExists("/etc/logrotate.d/kovra-web"));
      EXPECT_TRUE(base::FileExists("/etc/logrotate.d/kovra-cron"));
    }
  }
  // The reload went to nginx itself: it serves the new site.
  EXPECT_TRUE(serves("nirgends.kovra.test", "/", "Diese Domain ist hier noch nicht eingerichtet"));
  local.restore();
  EXPECT_TRUE(stack->reloadNginx());
}

TEST_F(SitesSystem, LogRotationTakesTheSiteLogFolders) {
  const std::string domain = "kovra-rotate.test";
  base::Error e = apply(site(domain));
  ASSERT_FALSE(e) << e.text();
  const std::string logs = stack->www() + "/" + domain + "/logs";
  ASSERT_TRUE(serves(domain, "/", "<h1>kovra-rotate.test</h1>"));
  testenv::WriteText(logs + "/cron-1.log", "lauf 1\n");
  ASSERT_TRUE(systest::UserID(hostagent::SysUser(domain))) << hostagent::SysUser(domain);
  ASSERT_EQ(::chown((logs + "/cron-1.log").c_str(), *systest::UserID(hostagent::SysUser(domain)), 0), 0);

  // The rotation files as the panel writes them, aimed at this suite's www root.
  auto aimed = [&](std::string text, bool withSu) {
    text = base::ReplaceAll(text, "/var/www/", stack->www() + "/");
    if (!withSu) text = base::ReplaceAll(text, "    su root root\n", "");
    return text;
  };
  const std::string conf = stack->scratch().sub("rotate.conf"), state = stack->scratch().sub("rotate.state");
  testenv::WriteText(conf, aimed(hostagent::logrotateCron(), false));
  systest::Ran without = systest::RunTool("logrotate", {"-f", "-s", state, conf});
  EXPECT_NE(without.output.find("insecure permissions"), std::string::npos) << without.output;
  EXPECT_FALSE(base::FileExists(logs + "/cron-1.log.1"));

  testenv::WriteText(conf, aimed(hostagent::logrotateCron(), true) + aimed(hostagent::logrotateWeb(), true));
  systest::Ran with = systest::RunTool("logrotate", {"-f", "-s", state, conf});
  EXPECT_EQ(with.status, 0) << with.output;
  EXPECT_EQ(testenv::ReadText(logs + "/cron-1.log.1"), "lauf 1\n");
  EXPECT_TRUE(base::FileExists(logs + "/access.log.1")) << with.output;
  // Copied and truncated in place: nginx goes on writing into its own file,
  // which stays root's, and the user reads the rotated copy.
  const std::string user = hostagent::SysUser(domain);
  auto o = systest::OwnerOf(logs + "/access.log");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->user + ":" + o->group, "root:" + user);
  EXPECT_EQ(o->mode, 0640u);
  EXPECT_EQ(asUser(user, {"cat", logs + "/access.log.1"}).status, 0);
  EXPECT_TRUE(WaitFor([&] {
    (void)HttpGet(domain, "/nach-der-rotation");
    return testenv::ReadText(logs + "/access.log").find("GET /nach-der-rotation ") != std::string::npos;
  }));

  // nginx's own rotation then has the workers reopen their logs. They may
  // pass through the folder, and only that: no one else gains anything.
  const systest::Ran acl = systest::RunTool("getfacl", {"--omit-header", "--absolute-names", logs});
  ASSERT_EQ(acl.status, 0) << acl.output;
  std::vector<std::string> entries;
  for (const auto& line : base::Split(acl.output, "\n")) {
    if (!line.empty() && line[0] != '#') entries.push_back(line);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"user::rwx", "user:www-data:--x", "group::rwx", "mask::rwx",
                                               "other::---"}));
  EXPECT_NE(asUser("www-data", {"ls", logs}).status, 0);
  EXPECT_NE(asUser("www-data", {"touch", logs + "/neu.log"}).status, 0);

  const std::vector<std::string> live = {logs + "/access.log", logs + "/error.log"};
  const pid_t master = stack->nginxPid();
  const auto before = logDescriptors(master, live);
  ASSERT_FALSE(before.empty()) << "no nginx worker has the site's logs open";
  const std::string nginxErrors = "/var/log/nginx/error.log";
  const size_t errorsBefore = testenv::ReadText(nginxErrors).size();
  ASSERT_EQ(::kill(master, SIGUSR1), 0);
  // Every worker has opened each log anew: a descriptor of another number.
  EXPECT_TRUE(WaitFor([&] {
    const auto now = logDescriptors(master, live);
    for (const auto& [pid, fds] : before) {
      auto it = now.find(pid);
      if (it == now.end()) continue;  // a worker of an earlier reload that has ended since
      for (const auto& [file, fd] : fds) {
        auto f = it->second.find(file);
        if (f == it->second.end() || f->second == fd) return false;
      }
    }
    return true;
  })) << testenv::ReadText(nginxErrors).substr(errorsBefore);
  EXPECT_TRUE(WaitFor([&] {
    (void)HttpGet(domain, "/nach-dem-wiederoeffnen");
    return testenv::ReadText(logs + "/access.log").find("GET /nach-dem-wiederoeffnen ") != std::string::npos;
  }));
  EXPECT_EQ(testenv::ReadText(logs + "/access.log.1").find("/nach-dem-wiederoeffnen"), std::string::npos);
  EXPECT_EQ(testenv::ReadText(nginxErrors).substr(errorsBefore), "");
  EXPECT_EQ(testenv::ReadText(logs + "/error.log").find("[emerg]"), std::string::npos);
  (void)remove(domain);
}

}  // namespace
