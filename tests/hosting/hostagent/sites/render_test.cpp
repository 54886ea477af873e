// The generated pool and site files, byte for byte, for a few descriptions
// that between them take every road through the templates.
#include <gtest/gtest.h>

#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/sites/tpl_data.h"
#include "hosting/hostagent/sites/vhost.h"
#include "hosting/hostagent/hostagent_env.h"

namespace {

using hostagent::DomainSpec;

// Tests go from a spec through data() to render or renderVhost and mostly compare whole files. A
// change to a template, even in white space, therefore needs the expected text changed with it.
class Render : public hostagent_test::TestMode {
 protected:
  static DomainSpec spec(std::string domain) {
    DomainSpec s;
    s.Domain = std::move(domain);
    s.PHP = "8.2";
    return s;
  }
  // Takes the spec by value, so whatever validate changes stays in the copy, and a test can alter
  // its own spec and render again. It uses EXPECT because gtest's ASSERT macros need a function
  // that returns void.
  static hostagent::tplData data(DomainSpec s) {
    EXPECT_FALSE(s.validate());
    return hostagent::newTplData(s);
  }
};

// The site part with all defaults. The ^~ on the acme-challenge location keeps nginx from trying
// the regex locations once that prefix is the longest match, and the dot-file regex leaves out
// .well-known by a negative lookahead. The 64m is what bodySize gives without upload settings.
const char* const kPlainBody = R"X(    root /srv/www/shop.example.de/public;
    disable_symlinks if_not_owner from=/srv/www/shop.example.de/public;
    index index.php index.html;
    access_log /srv/www/shop.example.de/logs/access.log;
    error_log /srv/www/shop.example.de/logs/error.log;
    client_max_body_size 64m;

    location ^~ /.well-known/acme-challenge/ { root /srv/www/.kovra-acme; default_type "text/plain"; }
    location ~ /\.(?!well-known) { deny all; }
    location / { try_files $uri $uri/ /index.php?$query_string; }
    location ~ \.php$ {
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/kovra-shop.example.de.sock;
    }
)X";

TEST_F(Render, PlainSite) {
  // One data object feeds both templates. The listen path in the pool has to equal the
  // fastcgi_pass socket in the vhost, or nginx could not reach PHP.
  const hostagent::tplData d = data(spec("shop.example.de"));
  EXPECT_EQ(d.Root, "/srv/www/shop.example.de");
  // Dots in the domain become underscores, with w_ in front.
  EXPECT_EQ(d.User, "w_shop_example_de");
  EXPECT_EQ(hostagent::render(hostagent::poolTemplate, d), R"X(; verwaltet von kovra – Änderungen werden überschrieben
[shop.example.de]
user = w_shop_example_de
group = w_shop_example_de
listen = /run/php/kovra-shop.example.de.sock
listen.owner = www-data
listen.group = www-data
listen.mode = 0660
pm = ondemand
pm.max_children = 10
pm.process_idle_timeout = 30s
pm.max_requests = 500
chdir = /
php_admin_value[open_basedir] = /srv/www/shop.example.de/:/usr/share/php/
php_admin_value[upload_tmp_dir] = /srv/www/shop.example.de/tmp/uploads
php_admin_value[session.save_path] = /srv/www/shop.example.de/tmp
php_admin_value[sys_temp_dir] = /srv/www/shop.example.de/tmp
php_admin_value[error_log] = /srv/www/shop.example.de/logs/php-error.log
php_admin_flag[log_errors] = on
php_admin_value[disable_functions] = exec,proc_open,shell_exec,system,passthru,popen
)X");
  // The first literal is wrapped in std::string because two char pointers cannot be added. Without
  // SSL there is a single server block, on port 80.
  EXPECT_EQ(hostagent::renderVhost(d), std::string(R"X(# verwaltet von kovra – Änderungen werden überschrieben
server {
    listen 80;
    listen [::]:80;
    server_name shop.example.de;
)X") + kPlainBody + "}\n");
}

TEST_F(Render, PoolWithOwnSettingsAndNoHardening) {
  DomainSpec s = spec("a.test");
  s.PHP = "8.3";
  // Written in key order, so allow_url_fopen comes out ahead of memory_limit although it is given
  // second.
  s.PHPSettings = {{"memory_limit", "512M"}, {"allow_url_fopen", "Off"}};
  s.PHPExtra = "opcache.jit = \"tracing\"\r\n; Kommentar";
  // Takes these two out of the six blocked functions; the other four stay in disable_functions.
  s.AllowFuncs = {"exec", "proc_open"};
  EXPECT_EQ(hostagent::render(hostagent::poolTemplate, data(s)), R"X(; verwaltet von kovra – Änderungen werden überschrieben
[a.test]
user = w_a_test
group = w_a_test
listen = /run/php/kovra-a.test.sock
listen.owner = www-data
listen.group = www-data
listen.mode = 0660
pm = ondemand
pm.max_children = 10
pm.process_idle_timeout = 30s
pm.max_requests = 500
chdir = /
php_admin_value[open_basedir] = /srv/www/a.test/:/usr/share/php/
php_admin_value[upload_tmp_dir] = /srv/www/a.test/tmp/uploads
php_admin_value[session.save_path] = /srv/www/a.test/tmp
php_admin_value[sys_temp_dir] = /srv/www/a.test/tmp
php_admin_value[error_log] = /srv/www/a.test/logs/php-error.log
php_admin_flag[log_errors] = on
php_admin_value[disable_functions] = shell_exec,system,passthru,popen
; eigene Einstellungen
php_admin_value[allow_url_fopen] = Off
php_value[memory_limit] = 512M
php_admin_value[opcache.jit] = tracing
)X");
  // Removes the whole disable_functions line, not just its value. The last search spans a line
  // feed to show that no blank line is left in its place.
  s.NoHarden = true;
  const std::string pool = hostagent::render(hostagent::poolTemplate, data(s));
  EXPECT_EQ(pool.find("disable_functions"), std::string::npos);
  EXPECT_NE(pool.find("php_admin_flag[log_errors] = on\n; eigene Einstellungen\n"), std::string::npos);
}

TEST_F(Render, HTTPSWithCanonicalWWW) {
  DomainSpec s = spec("site.test");
  s.SSL = s.WWW = true;
  s.Canonical = "www";
  // The larger of the two sizes sets client_max_body_size, here 128m.
  s.PHPSettings = {{"upload_max_filesize", "100M"}, {"post_max_size", "128M"}};
  // Used in both 443 blocks. Without a CertName the paths contain the domain, and the HSTS header
  // is present because NoHSTS is unset.
  const std::string tls = R"X(    listen 443 ssl http2;
    listen [::]:443 ssl http2;
    ssl_certificate /etc/letsencrypt/live/site.test/fullchain.pem;
    ssl_certificate_key /etc/letsencrypt/live/site.test/privkey.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    add_header Strict-Transport-Security "max-age=31536000" always;
)X";
  EXPECT_EQ(hostagent::renderVhost(data(s)), R"X(# verwaltet von kovra – Änderungen werden überschrieben
server {
    listen 80;
    listen [::]:80;
    server_name site.test www.site.test;
    location ^~ /.well-known/acme-challenge/ { root /srv/www/.kovra-acme; default_type "text/plain"; }
    location / { return 301 "https://www.site.test$request_uri"; }
}
server {
)X" + tls + R"X(    server_name site.test;
    location / { return 301 "https://www.site.test$request_uri"; }
}
server {
)X" + tls + R"X(    server_name www.site.test;
    root /srv/www/site.test/public;
    disable_symlinks if_not_owner from=/srv/www/site.test/public;
    index index.php index.html;
    access_log /srv/www/site.test/logs/access.log;
    error_log /srv/www/site.test/logs/error.log;
    client_max_body_size 128m;

    location ^~ /.well-known/acme-challenge/ { root /srv/www/.kovra-acme; default_type "text/plain"; }
    location ~ /\.(?!well-known) { deny all; }
    location / { try_files $uri $uri/ /index.php?$query_string; }
    location ~ \.php$ {
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/kovra-site.test.sock;
    }
}
)X");
}

TEST_F(Render, HTTPSRedirectWithoutCanonicalHostUsesTheRequestedHost) {
  DomainSpec s = spec("site.test");
  // WWW without Canonical puts neither name first, so the redirect uses $host; a fixed name would
  // move visitors from one to the other.
  s.SSL = s.WWW = s.NoHSTS = true;
  const std::string vhost = hostagent::renderVhost(data(s));
  EXPECT_NE(vhost.find("    server_name site.test www.site.test;\n"
                       "    location ^~ /.well-known/acme-challenge/ { root /srv/www/.kovra-acme; default_type "
                       "\"text/plain\"; }\n"
                       "    location / { return 301 \"https://$host$request_uri\"; }\n}\nserver {\n"),
            std::string::npos)
      << vhost;
  EXPECT_EQ(vhost.find("Strict-Transport-Security"), std::string::npos);
  EXPECT_EQ(vhost.find("server {\n", 0) != std::string::npos, true);
  size_t blocks = 0;
  // Searching on from one past each hit counts the blocks: the HTTP redirect and the HTTPS site.
  // "server_name" does not match the pattern.
  for (size_t at = vhost.find("server {"); at != std::string::npos; at = vhost.find("server {", at + 1)) ++blocks;
  EXPECT_EQ(blocks, 2u);
}

TEST_F(Render, ForwardKeepsThePathAndHasNoSiteBody) {
  DomainSpec s = spec("alt.test");
  s.SSL = true;
  // This and the redirect below show that a forward replaces the site, since neither turns up in
  // the expected file.
  s.NginxExtra = "gzip on;";
  s.Redirects = {{"/x", "/y", 301, false}};
  s.Forward = store::Forward{"https://neu.example//", 0, true};
  EXPECT_EQ(hostagent::renderVhost(data(s)), R"X(# verwaltet von kovra – Änderungen werden überschrieben
# Domain-Weiterleitung (301) → https://neu.example//
server {
    listen 80;
    listen [::]:80;
    server_name alt.test;
    location ^~ /.well-known/acme-challenge/ { root /srv/www/.kovra-acme; default_type "text/plain"; }
    location / { return 301 "https://neu.example$request_uri"; }
}
server {
    listen 443 ssl http2;
    listen [::]:443 ssl http2;
    ssl_certificate /etc/letsencrypt/live/alt.test/fullchain.pem;
    ssl_certificate_key /etc/letsencrypt/live/alt.test/privkey.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    server_name alt.test;
    location / { return 301 "https://neu.example$request_uri"; }
}
)X");
  s.SSL = false;
  // With the flag false each path goes to this one address, and no $request_uri follows its query.
  // SSL is off now, so just the port 80 block remains.
  s.Forward = store::Forward{"https://neu.example/a?b=1", 307, false};
  EXPECT_EQ(hostagent::renderVhost(data(s)), R"X(# verwaltet von kovra – Änderungen werden überschrieben
# Domain-Weiterleitung (307) → https://neu.example/a?b=1
server {
    listen 80;
    listen [::]:80;
    server_name alt.test;
    location ^~ /.well-known/acme-challenge/ { root /srv/www/.kovra-acme; default_type "text/plain"; }
    location / { return 307 "https://neu.example/a?b=1"; }
}
)X");
}

TEST_F(Render, PlainHTTPKeptWithParentCertificateRedirectsAndOwnLines) {
  DomainSpec s = spec("shop.site.test");
  // NoHTTPSRedirect lets port 80 serve the site itself, so the body appears in an HTTP and an
  // HTTPS block, and each www redirect keeps its own scheme.
  s.SSL = s.WWW = s.NoHTTPSRedirect = s.NoHSTS = true;
  s.Canonical = "nonwww";
  // Changes the certificate paths alone; server names, socket and folders stay with
  // shop.site.test.
  s.CertName = "site.test";
  // Moves root to public/web, while the from= path of disable_symlinks stays at public.
  s.DocRoot = "public/web";
  // Four kinds: exact with the query passed on, prefix with code 0 and final slashes to tidy,
  // exact to an outside address with its own query, and prefix to a target with its own query.
  s.Redirects = {{"/alt", "/neu", 302, false},
                 {"/shop.alt/", "/laden/", 0, true},
                 {"/a.html", "https://x.test/?q=1", 308, false},
                 {"/old.dir", "/new?x=1", 307, true}};
  // Own client_max_body_size and location / at server level push out the generated ones, as nginx
  // refuses either twice in one server block. The index line sits inside the location, so the
  // default index stays.
  s.NginxExtra = "client_max_body_size 1g;\r\nlocation / {\n    index start.html;\n    try_files $uri /index.php;\n}\n";
  const std::string body = R"X(    root /srv/www/shop.site.test/public/web;
    disable_symlinks if_not_owner from=/srv/www/shop.site.test/public;
    index index.php index.html;
    access_log /srv/www/shop.site.test/logs/access.log;
    error_log /srv/www/shop.site.test/logs/error.log;

    location ^~ /.well-known/acme-challenge/ { root /srv/www/.kovra-acme; default_type "text/plain"; }
    location ~ /\.(?!well-known) { deny all; }

    # --- Weiterleitungen ---
    location = /alt { return 302 "/neu$is_args$args"; }
    location ~ "^/shop\.alt(/.*)?$" { return 301 "/laden$1$is_args$args"; }
    location = /a.html { return 308 "https://x.test/?q=1"; }
    location ~ "^/old\.dir(/.*)?$" { return 307 "/new?x=1"; }

    # --- eigene Direktiven ---
    client_max_body_size 1g;
    location / {
        index start.html;
        try_files $uri /index.php;
    }
    # --- Ende eigene Direktiven ---
    location ~ \.php$ {
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/kovra-shop.site.test.sock;
    }
)X";
  const std::string tls = R"X(    listen 443 ssl http2;
    listen [::]:443 ssl http2;
    ssl_certificate /etc/letsencrypt/live/site.test/fullchain.pem;
    ssl_certificate_key /etc/letsencrypt/live/site.test/privkey.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
)X";
  EXPECT_EQ(hostagent::renderVhost(data(s)), R"X(# verwaltet von kovra – Änderungen werden überschrieben
server {
    listen 80;
    listen [::]:80;
    server_name www.shop.site.test;
    location ^~ /.well-known/acme-challenge/ { root /srv/www/.kovra-acme; default_type "text/plain"; }
    location / { return 301 "http://shop.site.test$request_uri"; }
}
server {
    listen 80;
    listen [::]:80;
    server_name shop.site.test;
)X" + body + R"X(}
server {
)X" + tls + R"X(    server_name www.shop.site.test;
    location / { return 301 "https://shop.site.test$request_uri"; }
}
server {
)X" + tls + R"X(    server_name shop.site.test;
)X" + body + "}\n");
}

TEST_F(Render, NewerNginxGetsTheSeparateHTTP2Directive) {
  DomainSpec s = spec("site.test");
  s.SSL = true;
  hostagent::tplData d = data(s);
  // Set on the template data, not the spec, as it depends on the installed nginx and not on the
  // site.
  d.HTTP2Directive = true;
  const std::string vhost = hostagent::renderVhost(d);
  EXPECT_NE(vhost.find("server {\n    listen 443 ssl;\n    listen [::]:443 ssl;\n    http2 on;\n    ssl_certificate "),
            std::string::npos)
      << vhost;
  EXPECT_EQ(vhost.find("ssl http2;"), std::string::npos);
}

// nginx has this directive since 1.25.1. A higher major number is enough, so 2.0.0 passes although
// its 0 is below 25. A version with two parts, an openresty version or a shell error gives false,
// which keeps the older listen form.
TEST(NginxVersion, HTTP2DirectiveFrom1251On) {
  struct Case {
    const char* out;
    bool want;
  } cases[] = {{"nginx version: nginx/1.22.1", false},
               {"nginx version: nginx/1.25.0", false},
               {"nginx version: nginx/1.25.1", true},
               {"nginx version: nginx/1.26.0 (Ubuntu)", true},
               {"nginx version: nginx/2.0.0", true},
               {"nginx version: nginx/1.27", false},
               {"nginx version: openresty/1.25.3.1", false},
               {"exec: \"nginx\": executable file not found in $PATH", false}};
  for (const auto& c : cases) EXPECT_EQ(hostagent::http2DirectiveFor(c.out), c.want) << c.out;
}

// The input holds parts joined by " | ". An [emerg] part is kept without its tag, what stands
// before it and the 381#381: after it, while warnings and the closing "test failed" part are
// dropped. Without an [emerg] part there is still a text: "exit status 1", or in the last row the
// input unchanged.
TEST(NginxErrors, CondensesTheTestOutput) {
  struct Case {
    std::string err;
    std::string want;
  } cases[] = {
      {"nginx: nginx: [emerg] unknown directive \"foo\" in /etc/nginx/sites-enabled/kovra-a.test.conf:18 | nginx: "
       "configuration file /etc/nginx/nginx.conf test failed",
       "unknown directive \"foo\" in /etc/nginx/sites-enabled/kovra-a.test.conf:18"},
      {"nginx: 2026/12/15 19:49:55 [emerg] 381#381: directive \"return\" is not terminated by \";\" in /x:8 | "
       "nginx: configuration file /x test failed",
       "directive \"return\" is not terminated by \";\" in /x:8"},
      {"nginx: nginx: [warn] conflicting server name \"a.test\" on 0.0.0.0:80, ignored | nginx: [emerg] "
       "cannot load certificate \"/etc/letsencrypt/live/a.test/fullchain.pem\" | nginx: configuration file "
       "/etc/nginx/nginx.conf test failed",
       "cannot load certificate \"/etc/letsencrypt/live/a.test/fullchain.pem\""},
      {"nginx: exit status 1", "exit status 1"},
      {"nginx: configuration file /x test failed", "nginx: configuration file /x test failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostagent::nginxErrors(base::Error(c.err)), c.want) << c.err;
}

}  // namespace
