// The installed server software and its versions, probed anew on each request.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace agent {

struct Component {
  std::string Name;
  std::string Version;
  std::string Group;

  static constexpr auto jsonFields() {
    namespace json = base::json;
    return std::tuple{json::field("name", &Component::Name), json::field("version", &Component::Version),
                      json::field("group", &Component::Group)};
  }
};

std::vector<Component> components();
// The version number in a program's output; empty when there is none.
std::string versionIn(const std::string& output);
// The server's version in the output of `mariadb --version`, not the client's.
std::string mariadbVersion(const std::string& output);

void registerComponentsAction();

}  // namespace agent
