#pragma once

#include <cctype>
#include <string>

namespace testsupport {

// A parameterised test's name made from its case's name: letters and digits
// stay, everything else becomes "_".
inline std::string TestNameOf(const std::string& case_name) {
  std::string name;
  for (char c : case_name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace testsupport
