/*
 * Writes a site's PHP-FPM pool file and the inner part of its nginx server block. newTplData
 * derives the paths, the system user, the socket and the prepared settings from a DomainSpec, and
 * render passes them to one of the two template functions. These write the values without
 * escaping, so the spec has to be validated beforehand. Both files take the socket path from the
 * same field, which is how nginx finds the site's pool.
 */
#include "hosting/hostagent/sites/tpl_data.h"

#include "base/identity.h"
#include "hosting/hostagent/certs/acme_root.h"
#include "hosting/hostagent/sites/redirects.h"
#include "hosting/hostagent/sites/site_settings.h"
#include "hosting/hostagent/sites/vhost.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

void executePool(std::string& out, const tplData& d) {
  out += "; verwaltet von ";
  out += d.Slug;
  out += " – Änderungen werden überschrieben\n";
  out += "[" + d.Domain + "]\n";
  out += "user = " + d.User + "\n";
  out += "group = " + d.User + "\n";
  out += "listen = " + d.Socket + "\n";
  // With mode 0660 only www-data, and root, can connect to the socket; the users of other sites
  // cannot.
  out += "listen.owner = www-data\n"
         "listen.group = www-data\n"
         "listen.mode = 0660\n"
         "pm = ondemand\n"
         "pm.max_children = 10\n"
         "pm.process_idle_timeout = 30s\n"
         "pm.max_requests = 500\n"
         "chdir = /\n";
  // The slash at the end limits access to this folder: without it, a neighbour whose name merely
  // starts the same, such as "example.org.old", would match too.
  out += "php_admin_value[open_basedir] = " + d.Root + "/:/usr/share/php/\n";
  out += "php_admin_value[upload_tmp_dir] = " + d.Uploads + "\n";
  out += "php_admin_value[session.save_path] = " + d.Tmp + "\n";
  out += "php_admin_value[sys_temp_dir] = " + d.Tmp + "\n";
  out += "php_admin_value[error_log] = " + d.Logs + "/php-error.log\n";
  out += "php_admin_flag[log_errors] = on\n";
  if (!d.Disabled.empty()) out += "php_admin_value[disable_functions] = " + d.Disabled + "\n";
  if (!d.PHPLines.empty()) {
    out += "; eigene Einstellungen\n";
    // These follow the fixed values above, and phpLines refuses the locked keys, so they cannot
    // replace those paths.
    for (const auto& line : d.PHPLines) out += line + "\n";
  }
}

void executeBody(std::string& out, const tplData& d) {
  out += "    root " + d.Public + ";\n";
  // nginx reads every site's files as one user; without this a site's user
  // could link another site's files into its own folder and serve them past
  // that site's own rules. Checking starts below the upload folder, whose
  // parent is root's, so a document root below it that the user replaced by
  // a link is caught as well.
  out += "    disable_symlinks if_not_owner from=" + d.Files + ";\n";
  if (!d.own("index")) out += "    index index.php index.html;\n";
  out += "    access_log " + d.Logs + "/access.log;\n";
  out += "    error_log " + d.Logs + "/error.log;\n";
  // nginx refuses to load a server block that has this directive twice, so the default gives way
  // to the site's own line.
  if (!d.own("client_max_body_size")) out += "    client_max_body_size " + d.BodySize + ";\n";
  out += "\n";
  out += acmeLocation();
  // "/.git/config" is denied, "/.well-known/x" is not. nginx takes the first regex location that
  // matches, so this one has to stay ahead of the redirects and own directives.
  out += "    location ~ /\\.(?!well-known) { deny all; }\n";
  if (!d.Redir.empty()) {
    out += "\n    # --- Weiterleitungen ---\n";
    out += d.Redir + "\n";
  }
  if (!d.Nginx.empty()) {
    out += "\n    # --- eigene Direktiven ---\n";
    out += d.Nginx + "\n";
    out += "    # --- Ende eigene Direktiven ---\n";
  }
  if (!d.own("location_root")) out += "    location / { try_files $uri $uri/ /index.php?$query_string; }\n";
  // Comes after the redirects for the same reason: a redirect of "/alt" with its subpages also
  // catches "/alt/a.php" before PHP sees it.
  out += "    location ~ \\.php$ {\n";
  out += "        include snippets/fastcgi-php.conf;\n";
  out += "        fastcgi_pass unix:" + d.Socket + ";\n";
  out += "    }\n";
}

}  // namespace

const Template poolTemplate{"pool", executePool};
const Template bodyTemplate{"body", executeBody};

std::string render(const Template& tpl, const tplData& d) {
  std::string out;
  // Only an estimate that saves regrowing; longer text still fits.
  out.reserve(2048 + d.Nginx.size() + d.Redir.size());
  tpl.execute(out, d);
  return out;
}

tplData newTplData(const DomainSpec& spec) {
  tplData d;
  // Copies the spec into the base part of tplData, so the templates read given and derived values
  // from one object.
  static_cast<DomainSpec&>(d) = spec;
  d.Slug = base::ProgramName;
  d.Root = paths::Join(paths::WWW(), spec.Domain);
  // A DocRoot of "public/shop" moves only the document root; Files below stays at "public", where
  // the symlink check begins.
  d.Public = d.Root + "/" + (spec.DocRoot.empty() ? std::string("public") : spec.DocRoot);
  d.Files = d.Root + "/public";
  d.Logs = d.Root + "/logs";
  d.Tmp = d.Root + "/tmp";
  // Lies under Root, so open_basedir lets PHP reach the uploaded files.
  d.Uploads = d.Tmp + "/uploads";
  d.User = SysUser(spec.Domain);
  d.Socket = "/run/php/" + d.Slug + "-" + spec.Domain + ".sock";
  auto lines = phpLines(spec);  // validate has checked them already
  d.PHPLines = std::move(lines.value);
  d.Nginx = indent(spec.NginxExtra);
  d.BodySize = bodySize(spec.PHPSettings);
  d.Own = ownDirectives(spec.NginxExtra);
  d.HTTP2Directive = nginxHasHTTP2Directive();
  d.Redir = redirectLines(spec.Redirects);
  d.Disabled = disabledFuncs(spec);
  return d;
}

}  // namespace hostagent
