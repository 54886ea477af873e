// The client side of the agent socket, used by the web process for every
// privileged step. Every call opens its own connection.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace agent {

// The raw form: params may be nullptr (no parameters); result may be nullptr.
base::Error CallRaw(const std::string& action, const base::json::Raw* params, base::json::Raw* result);

inline base::Error Call(const std::string& action) { return CallRaw(action, nullptr, nullptr); }

template <class P>
base::Error Call(const std::string& action, const P& params) {
  base::json::Raw p = base::json::ToRaw(params);
  return CallRaw(action, &p, nullptr);
}

template <class P, class R>
base::Error Call(const std::string& action, const P& params, R& result) {
  base::json::Raw p = base::json::ToRaw(params);
  base::json::Raw data;
  if (base::Error e = CallRaw(action, &p, &data)) return e;
  if (data.empty()) return {};
  return base::json::Unmarshal(data.text, result);
}

// No parameters, a result.
template <class R>
base::Error CallResult(const std::string& action, R& result) {
  base::json::Raw data;
  if (base::Error e = CallRaw(action, nullptr, &data)) return e;
  if (data.empty()) return {};
  return base::json::Unmarshal(data.text, result);
}

}  // namespace agent
