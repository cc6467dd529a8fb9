// Error kind names: the class name of a caught exception, for log lines that
// name the kind of a failure ("SmtpConnectError", "InvalidValueError").
#pragma once

#include <exception>
#include <string>

namespace quorvane::notify {

// The unqualified class name of the exception's dynamic type.
std::string error_kind_name(const std::exception& e);

}  // namespace quorvane::notify
