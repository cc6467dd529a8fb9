// Mail messages: the Internet-message text of one outgoing e-mail.
//
// A message has the headers Subject, From and To (in that order) and a UTF-8
// text/plain body, sent base64-encoded; with attachments it becomes
// multipart/mixed with the text part first. Texts made of names (the
// subject, display names, attachment file names) have their control
// characters replaced by spaces; an address holding a control character is
// refused (either would let a value add headers of its own). Characters
// that set the text's direction (overrides, isolates, marks) become spaces
// in those texts and in the body, so a name reads as it is spelt. Non-ASCII
// header texts are written as RFC 2047 encoded words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::notify {

struct MailAttachment {
  std::string filename;
  std::string content;    // bytes
  std::string main_type;  // "text", "application" ...
  std::string sub_type;   // "csv", "pdf" ...
};

struct MailMessage {
  std::string subject;
  std::string from;  // header text: "addr" or "Name <addr>"
  std::string to;    // header text: one or more addresses separated by commas
  std::string body;  // UTF-8 text
  std::vector<MailAttachment> attachments;
};

// The message as sent (CRLF line ends). Throws core::InvalidValueError for an
// address with a control character, or an attachment without a file name or
// type.
std::string render_message(const MailMessage& message);

// The bare address of one header address ("Name <a@b>" gives "a@b").
std::string envelope_address(std::string_view header_address);
// The bare addresses of a comma-separated header text, empty entries dropped.
std::vector<std::string> envelope_recipients(std::string_view header_addresses);

// `text` with every control character (C0, DEL, C1, U+2028, U+2029) and
// every direction control (core::neutral_direction_text) replaced by a
// space, for a header.
std::string header_safe_text(std::string_view text);

// `text` unchanged when it is printable ASCII, else one or more RFC 2047
// base64 encoded words in UTF-8 (never splitting a character).
std::string encode_header_text(std::string_view text);

}  // namespace quorvane::notify
