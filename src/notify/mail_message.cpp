/*
 * Turns a MailMessage into the CRLF text that goes over SMTP, and derives the envelope addresses
 * from the same header strings. render_message first cleans the body and builds both address
 * headers, so a refused address throws before any output is put together; the subject, the text
 * part and the attachments follow. Header text passes through header_safe_text before
 * encode_header_text, because the encoder would carry control characters along inside its base64
 * instead of removing them. The functions share no state and work only on the strings handed to
 * them.
 */
#include "notify/mail_message.hpp"

#include <cctype>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvane::notify {

namespace {

// Empty text and tabs pass. Other control characters fail just as non-ASCII bytes do, so a
// caller's shortcut for plain text never lets a line break through.
bool is_plain_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

void refuse_line_breaks(std::string_view name, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    throw core::InvalidValueError("Nagłówek " + std::string(name) + " zawiera znak końca wiersza");
}

// An address list header: display names are cleaned of control characters
// and encoded when they are not ASCII, the addresses themselves are left as
// they are.
std::string encode_address_list(std::string_view value) {
  if (is_plain_ascii(value)) return std::string(value);
  std::vector<std::string> out;
  for (const auto& item : core::split(value, ",")) {
    const auto lt = item.find('<');
    std::string name =
        core::trim(header_safe_text(lt == std::string::npos ? std::string_view() : std::string_view(item).substr(0, lt)));
    // Without an angle bracket or a name there is nothing to encode, so the entry is only trimmed,
    // and a non-ASCII address stays as raw bytes.
    if (lt == std::string::npos || name.empty()) {
      out.push_back(core::trim(item));
      continue;
    }
    if (is_plain_ascii(name)) {
      out.push_back(name + " " + core::trim(item.substr(lt)));
      continue;
    }
    // The quotes are header syntax, not part of the name; left in, they would be encoded and shown
    // to the reader. A quoted Łukasz becomes =?utf-8?b?xYF1a2Fzeg==?= in front of its address.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    out.push_back(encode_header_text(name) + " " + core::trim(item.substr(lt)));
  }
  return core::join(out, ", ");
}

bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// An address header as sent: a display name's control characters become
// spaces; an address holding one is refused.
std::string address_header(std::string_view header, std::string_view value) {
  if (!has_control(value)) return encode_address_list(value);
  std::vector<std::string> items;
  for (const auto& item : core::split(value, ",")) {
    const auto lt = item.rfind('<');
    const std::string address = lt == std::string::npos ? item : item.substr(lt);
    // The literal newline makes this call throw for every kind of control character found, not
    // only for line breaks; the header name is passed for the error text.
    if (has_control(address)) refuse_line_breaks(header, "\n");
    items.push_back(lt == std::string::npos ? item : header_safe_text(item.substr(0, lt)) + address);
  }
  return encode_address_list(core::join(items, ","));
}

std::string base64_lines(std::string_view data) {
  const std::string encoded = core::base64_encode(data);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
  // 100 bytes encode to 136 characters, giving lines of 76 and 60. The last line ends in CRLF too,
  // so a following boundary starts on a line of its own; empty data gives no line.
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out += "\r\n";
  }
  return out;
}

bool safe_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '+')) return false;
  return true;
}

std::string boundary() {
  // Boundary lines start with two hyphens and part contents are base64, which has no hyphen, so no
  // content line can be mistaken for one.
  return "===============" + core::hex_encode(core::random_bytes(12)) + "==";
}

}  // namespace

std::string header_safe_text(std::string_view raw) {
  const std::string neutral = core::neutral_direction_text(raw);
  const std::string_view text = neutral;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += ' ';  // a C1 control (U+0080..U+009F)
      // Steps over the second byte, so the two-byte character becomes one space and no stray
      // continuation byte is left behind.
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += ' ';  // U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string encode_header_text(std::string_view text) {
  if (is_plain_ascii(text)) return std::string(text);
  // Each encoded word stays within 75 characters: at most 45 bytes of text.
  constexpr std::size_t kChunk = 45;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // The cut moves back while it would land on a UTF-8 continuation byte. For 23 two-byte
    // characters (46 bytes) it moves from 45 to 44, giving words of 44 and 2 bytes. A full chunk
    // of 45 bytes makes 60 base64 characters, 72 with the markers.
    std::size_t end = std::min(text.size(), i + kChunk);
    while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // A run of nothing but continuation bytes, which is invalid UTF-8, moves the cut back to the
    // start; taking the full chunk keeps the loop advancing.
    if (end == i) end = std::min(text.size(), i + kChunk);
    // Folds the header between words. Mail readers drop white space between adjacent encoded
    // words, so the decoded text gains no space.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + core::base64_encode(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string envelope_address(std::string_view header_address) {
  // Searching from the end keeps an angle bracket inside the display name from being taken for the
  // start of the address.
  const auto lt = header_address.rfind('<');
  const auto gt = header_address.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt)
    return core::trim(header_address.substr(lt + 1, gt - lt - 1));
  return core::trim(header_address);
}

std::vector<std::string> envelope_recipients(std::string_view header_addresses) {
  std::vector<std::string> out;
  for (const auto& item : core::split(header_addresses, ",")) {
    std::string address = envelope_address(item);
    if (!address.empty()) out.push_back(std::move(address));
  }
  return out;
}

std::string render_message(const MailMessage& message) {
  // The subject and the file names are made of names (servers, plans,
  // databases): their control characters become spaces, as do a display
  // name's. An address with a control character is refused. The body shows
  // names too: a direction override in it is drawn as a space.
  const std::string body = core::neutral_direction_text(message.body);
  const std::string from = address_header("From", message.from);
  const std::string to = address_header("To", message.to);

  std::string headers;
  headers += "Subject: " + encode_header_text(header_safe_text(message.subject)) + "\r\n";
  headers += "From: " + from + "\r\n";
  headers += "To: " + to + "\r\n";
  headers += "MIME-Version: 1.0\r\n";

  const std::string text_part_headers =
      "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n";
  if (message.attachments.empty())
    return headers + text_part_headers + "\r\n" + base64_lines(body);

  const std::string mark = boundary();
  // The boundary contains equals signs, which a MIME parameter value may hold only inside quotes.
  std::string out = headers + "Content-Type: multipart/mixed; boundary=\"" + mark + "\"\r\n\r\n";
  out += "--" + mark + "\r\n" + text_part_headers + "\r\n" + base64_lines(body);
  for (const auto& a : message.attachments) {
    // The types are written into a header line unescaped, so they must be plain tokens; one bad
    // attachment fails the whole message.
    if (a.filename.empty() || !safe_token(a.main_type) || !safe_token(a.sub_type))
      throw core::InvalidValueError("Nieprawidłowy załącznik e-maila");
    const std::string file_name = header_safe_text(a.filename);
    std::string name;
    // The quoted form is used only when nothing in the name would need escaping.
    if (is_plain_ascii(file_name) && file_name.find('"') == std::string::npos &&
        file_name.find('\\') == std::string::npos) {
      name = "filename=\"" + file_name + "\"";
    } else {
      // RFC 2231 form: every byte outside the safe set percent-encoded.
      static constexpr char kHex[] = "0123456789ABCDEF";
      name = "filename*=utf-8''";
      for (unsigned char c : file_name) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
          name += static_cast<char>(c);
        } else {
          // Each byte is written as two hex digits, high half first: ż is the bytes C5 BC and
          // becomes %C5%BC.
          name += '%';
          name += kHex[c >> 4];
          name += kHex[c & 15];
        }
      }
    }
    out += "--" + mark + "\r\n";
    out += "Content-Type: " + a.main_type + "/" + a.sub_type + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; " + name + "\r\n\r\n";
    out += base64_lines(a.content);
  }
  out += "--" + mark + "--\r\n";
  return out;
}

}  // namespace quorvane::notify
