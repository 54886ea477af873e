// What the site's generated files are made from: the description plus the
// paths, names and pieces derived from it, and the two text templates that
// turn it into the PHP-FPM pool and the body of the nginx site.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hosting/hostagent/sites/domain_spec.h"

namespace hostagent {

struct tplData : DomainSpec {
  std::string Slug;    // the program's name, in file and socket names
  std::string Root;    // <www>/<domain>
  std::string Public;  // the document root
  std::string Files;   // <Root>/public, the upload folder
  std::string Logs;
  std::string Tmp;
  std::string Uploads;  // <Tmp>/uploads, PHP's folder for uploads in progress
  std::string User;
  std::string Socket;  // /run/php/kovra-<domain>.sock
  std::vector<std::string> PHPLines;
  std::string Nginx;  // own nginx lines, indented
  std::string BodySize;
  std::map<std::string, bool> Own;
  bool HTTP2Directive = false;
  std::string Redir;
  std::string Disabled;

  bool own(const char* key) const {
    auto it = Own.find(key);
    return it != Own.end() && it->second;
  }
};

// Builds the template data of a description that passed validate.
tplData newTplData(const DomainSpec& spec);

// A text template: writes its text for the data into the buffer.
struct Template {
  const char* name;
  void (*execute)(std::string& out, const tplData& d);
};

extern const Template poolTemplate;  // "pool": the PHP-FPM pool file
extern const Template bodyTemplate;  // "body": the site body inside a server block

std::string render(const Template& tpl, const tplData& d);

}  // namespace hostagent
