#include "notify/error_kind.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quorvane::notify {

std::string error_kind_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Drop the namespaces (and any template arguments' tail stays as is).
  const auto lt = name.find('<');
  const auto colon = name.rfind("::", lt);
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

}  // namespace quorvane::notify
