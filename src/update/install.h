// Update packages: the installer (`kovra update`) and the package check
// (`kovra inspect`).
#pragma once

#include <string>

#include "base/error.h"

namespace update {

base::Error Install(const std::string& packagePath);
base::Error Inspect(const std::string& packagePath);

}  // namespace update
