/*
 * Writes made-up pg_dump text of an exact size: a fixed opening, then rounds of customers, orders,
 * events and notes as COPY data until the byte limit is reached. One random generator and one
 * moving clock feed the rows, so the same size and seed give the same bytes, and adding or
 * removing a draw changes the text after it. Rows are appended straight to the Writer's buffer,
 * which goes to disk in large pieces and is cut at the limit. A smaller dump is therefore the
 * beginning of a larger one with the same seed.
 */
#include "dump_generator.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::bench {

namespace {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {}
  std::uint64_t next() {
    // splitmix64
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // n must be above 0, as the remainder is taken by it; the result is 0 to n - 1.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Skewed choice: low indexes are more frequent, as in real data.
  std::uint64_t skewed(std::uint64_t n) {
    // The smaller of two draws wins: for n = 3, index 0 comes up in 5 of 9 cases, index 1 in 3 and
    // index 2 in 1.
    const std::uint64_t a = below(n), b = below(n);
    return a < b ? a : b;
  }

 private:
  std::uint64_t s_;
};

// Order matters in these lists, since pick favours the front. The entries hold no tab, newline or
// backslash, which COPY text would need escaped, and no double quote, which would break the JSON
// payload.
constexpr std::string_view kFirst[] = {
    "Anna", "Piotr", "Katarzyna", "Tomasz", "Małgorzata", "Krzysztof", "Agnieszka", "Andrzej", "Joanna", "Paweł",
    "Magdalena", "Michał", "Ewa", "Marcin", "Zofia", "Łukasz", "Barbara", "Grzegorz", "Aleksandra", "Jakub",
    "John", "Mary", "James", "Patricia", "Robert", "Jennifer", "Michael", "Linda", "William", "Elizabeth",
    "David", "Susan", "Richard", "Jessica", "Joseph", "Sarah", "Thomas", "Karen", "Daniel", "Nancy",
    "Jürgen", "Søren", "Chloé", "François", "Zoë", "Björn", "Inés", "José", "Ægir", "Mateusz"};
constexpr std::string_view kLast[] = {
    "Nowak", "Kowalski", "Wiśniewski", "Wójcik", "Kowalczyk", "Kamiński", "Lewandowski", "Zieliński", "Szymański",
    "Woźniak", "Dąbrowski", "Kozłowski", "Jankowski", "Mazur", "Kwiatkowski", "Krawczyk", "Piotrowski", "Grabowski",
    "Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia", "Miller", "Davis", "Rodriguez", "Martinez",
    "Hernandez", "Lopez", "Gonzalez", "Wilson", "Anderson", "Taylor", "Moore", "Jackson", "Martin", "Lee",
    "Müller", "Schmidt", "Schneider", "Fischer", "Weber", "Meyer", "Wagner", "Becker", "Schulz", "Hoffmann"};
constexpr std::string_view kDomains[] = {"example.com", "mail.example.org", "firma.pl", "poczta.example.pl",
                                         "corp.example.net", "gmail.example", "outlook.example", "wp.example.pl"};
constexpr std::string_view kCities[] = {"Warszawa", "Kraków", "Łódź", "Wrocław", "Poznań", "Gdańsk", "Szczecin",
                                        "Berlin", "London", "Paris", "Madrid", "Praha", "Wien", "Boston", "Austin"};
constexpr std::string_view kWords[] = {
    "the", "order", "was", "delivered", "late", "and", "customer", "asked", "for", "a", "refund", "of", "payment",
    "invoice", "shipping", "address", "changed", "to", "new", "warehouse", "please", "call", "back", "after",
    "zamówienie", "zostało", "wysłane", "klient", "prosi", "o", "kontakt", "faktura", "korekta", "dostawa",
    "paczka", "uszkodzona", "reklamacja", "przyjęta", "termin", "płatności", "przedłużony", "rabat", "stały",
    "priority", "ticket", "escalated", "resolved", "pending", "review", "account", "manager", "note", "contract",
    "renewal", "discount", "approved", "rejected", "stock", "level", "low", "restock", "supplier", "batch"};
constexpr std::string_view kStatus[] = {"new", "paid", "shipped", "delivered", "cancelled", "refunded", "on_hold"};
constexpr std::string_view kEvents[] = {"login", "logout", "view_product", "add_to_cart", "checkout", "payment",
                                        "search", "review", "wishlist", "coupon_applied"};
constexpr std::string_view kDevices[] = {"desktop", "mobile", "tablet"};
constexpr std::string_view kBrowsers[] = {"Firefox", "Chrome", "Safari", "Edge"};

// N comes from the array itself, so a list can grow without other edits, but its length enters the
// draw and the output for a given seed changes.
template <std::size_t N>
std::string_view pick(Rng& rng, const std::string_view (&list)[N]) {
  return list[rng.skewed(N)];
}

// written_ never exceeds limit_. Text reaches the file only through flush, so close has to be
// called at the end; the destructor merely closes the file when an exception cuts the work short.
class Writer {
 public:
  Writer(const std::filesystem::path& path, std::uint64_t limit) : limit_(limit) {
    f_ = std::fopen(path.c_str(), "wb");
    if (f_ == nullptr) throw std::runtime_error("cannot create " + path.string());
    buf_.reserve(1 << 22);
  }
  ~Writer() {
    if (f_ != nullptr) std::fclose(f_);
  }
  // Buffered bytes count too, so rows stop as soon as there is enough text, not up to 4 MiB later.
  bool full() const { return written_ + buf_.size() >= limit_; }
  std::string& buf() { return buf_; }
  void flush(bool final = false) {
    if (buf_.size() < (1u << 22) && !final) return;
    std::uint64_t n = buf_.size();
    // With a limit of 100 and 90 bytes written, a buffer of 25 is cut to 10 and the rest is
    // dropped by the clear. The subtraction cannot wrap, since written_ is at most limit_.
    if (written_ + n > limit_) n = limit_ - written_;
    if (n > 0 && std::fwrite(buf_.data(), 1, n, f_) != n) throw std::runtime_error("write failed");
    written_ += n;
    buf_.clear();
  }
  void close() {
    flush(true);
    // fclose may be the first to report a failed write, such as on a full disk, so its result is
    // checked. Clearing f_ keeps the destructor from closing the file again.
    if (std::fclose(f_) != 0) throw std::runtime_error("close failed");
    f_ = nullptr;
  }

 private:
  std::FILE* f_ = nullptr;
  std::string buf_;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
};

// v must be 0 to 99: 7 gives "07".
void two_digits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// A timestamp moving forward from 2024-01-01 by random steps.
struct Clock {
  // Counted from 2024-01-01 00:00:00; generate_dump only ever adds to it.
  std::uint64_t seconds = 0;
  // Takes whole years, then whole months off the day count. 5,187,661 seconds are 60 days and
  // 3,661 seconds: January takes 31 days and February 29, leaving 0, so the text is 2024-03-01
  // 01:01:01. The year % 4 rule matches the calendar through 2099.
  void timestamp(std::string& out) const {
    std::uint64_t days = seconds / 86400, rem = seconds % 86400;
    unsigned year = 2024;
    for (;;) {
      const unsigned ylen = (year % 4 == 0) ? 366 : 365;
      if (days < ylen) break;
      days -= ylen;
      ++year;
    }
    static const unsigned mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned month = 0;
    for (;; ++month) {
      const unsigned ml = mdays[month] + (month == 1 && year % 4 == 0 ? 1 : 0);
      if (days < ml) break;
      days -= ml;
    }
    out += std::to_string(year);
    out += '-';
    two_digits(out, month + 1);
    out += '-';
    two_digits(out, static_cast<unsigned>(days + 1));
    out += ' ';
    two_digits(out, static_cast<unsigned>(rem / 3600));
    out += ':';
    two_digits(out, static_cast<unsigned>(rem / 60 % 60));
    out += ':';
    two_digits(out, static_cast<unsigned>(rem % 60));
  }
};

// Whole cents avoid rounding: 705 gives "7.05". About four in five amounts stay below 500.00, the
// others may reach 99999.99.
void amount(std::string& out, Rng& rng) {
  const std::uint64_t cents = rng.below(5) == 0 ? rng.below(10000000) : rng.below(50000);
  out += std::to_string(cents / 100);
  out += '.';
  two_digits(out, static_cast<unsigned>(cents % 100));
}

void free_text(std::string& out, Rng& rng, unsigned words) {
  for (unsigned i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    out += pick(rng, kWords);
    if (rng.below(12) == 0) out += std::to_string(rng.below(100000));
  }
}

// Keeps the email addresses ASCII: A to Z are lowered and each byte from 0x80 up becomes an x, so
// the two bytes of ë turn Zoë into zoxx.
void lower_ascii(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else {
      out += 'x';
      // skip the rest of a multi-byte character
    }
  }
}

}  // namespace

// The file comes out exactly `bytes` long, so it may end in the middle of a row. Throws if the
// file cannot be created or written.
void generate_dump(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed) {
  Rng rng(seed);
  Writer w(path, bytes);
  std::string& b = w.buf();
  b += "--\n-- PostgreSQL database dump\n--\n\n-- Dumped from database version 15.8\n"
       "-- Dumped by pg_dump version 15.8\n\nSET statement_timeout = 0;\nSET lock_timeout = 0;\n"
       "SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\n"
       "SELECT pg_catalog.set_config('search_path', '', false);\nSET check_function_bodies = false;\n\n";
  Clock clock;
  // The ids run on across rounds, so they stay unique even though each round has tables of its
  // own.
  std::uint64_t customer_id = 0, order_id = 0, event_id = 0, note_id = 0;
  unsigned round = 0;
  // Once the Writer is full, the rest of the round adds only section text, since the row loops
  // exit at once; close cuts off that surplus.
  while (!w.full()) {
    ++round;
    // customers
    b += "\nCREATE TABLE public.customers_" + std::to_string(round) +
         " (\n    id bigint NOT NULL,\n    first_name text,\n    last_name text,\n    email text,\n"
         "    city text,\n    created_at timestamp without time zone\n);\n\n"
         "COPY public.customers_" + std::to_string(round) +
         " (id, first_name, last_name, email, city, created_at) FROM stdin;\n";
    for (int i = 0; i < 20000 && !w.full(); ++i) {
      const auto first = pick(rng, kFirst);
      const auto last = pick(rng, kLast);
      b += std::to_string(++customer_id);
      b += '\t';
      b += first;
      b += '\t';
      b += last;
      b += '\t';
      lower_ascii(b, first);
      b += '.';
      lower_ascii(b, last);
      if (rng.below(3) == 0) b += std::to_string(rng.below(1000));
      b += '@';
      b += pick(rng, kDomains);
      b += '\t';
      b += pick(rng, kCities);
      b += '\t';
      clock.seconds += rng.below(600);
      clock.timestamp(b);
      b += '\n';
      w.flush();
    }
    b += "\\.\n\n";
    // orders
    b += "COPY public.orders_" + std::to_string(round) +
         " (id, customer_id, status, amount, currency, ordered_at, note) FROM stdin;\n";
    for (int i = 0; i < 60000 && !w.full(); ++i) {
      b += std::to_string(++order_id);
      b += '\t';
      // customer_id cannot be 0 here: this loop runs only while the Writer is not full, so the
      // loop above has written all its 20,000 rows. From the second round on, an order may name a
      // customer of an earlier round.
      b += std::to_string(1 + rng.below(customer_id));
      b += '\t';
      b += pick(rng, kStatus);
      b += '\t';
      amount(b, rng);
      b += rng.below(4) == 0 ? "\tEUR\t" : "\tPLN\t";
      clock.seconds += rng.below(120);
      clock.timestamp(b);
      b += '\t';
      if (rng.below(3) == 0) {
        b += "\\N";
      } else {
        free_text(b, rng, 3 + static_cast<unsigned>(rng.below(12)));
      }
      b += '\n';
      w.flush();
    }
    b += "\\.\n\n";
    // events with JSON
    b += "COPY public.events_" + std::to_string(round) + " (id, customer_id, kind, payload, at) FROM stdin;\n";
    for (int i = 0; i < 80000 && !w.full(); ++i) {
      b += std::to_string(++event_id);
      b += '\t';
      b += std::to_string(1 + rng.below(customer_id));
      b += '\t';
      const auto kind = pick(rng, kEvents);
      b += kind;
      b += "\t{\"event\": \"";
      b += kind;
      b += "\", \"session\": \"";
      static const char* hex = "0123456789abcdef";
      for (int k = 0; k < 16; ++k) b += hex[rng.below(16)];
      b += "\", \"device\": \"";
      b += pick(rng, kDevices);
      b += "\", \"browser\": \"";
      b += pick(rng, kBrowsers);
      b += "\", \"items\": [";
      const unsigned items = static_cast<unsigned>(rng.below(4));
      for (unsigned k = 0; k < items; ++k) {
        if (k > 0) b += ", ";
        b += "{\"sku\": \"SKU-";
        b += std::to_string(rng.skewed(50000));
        b += "\", \"qty\": ";
        b += std::to_string(1 + rng.below(5));
        b += ", \"price\": ";
        amount(b, rng);
        b += '}';
      }
      b += "], \"ip\": \"10.";
      b += std::to_string(rng.below(256));
      b += '.';
      b += std::to_string(rng.below(256));
      b += '.';
      b += std::to_string(rng.below(256));
      b += "\"}\t";
      clock.seconds += rng.below(30);
      clock.timestamp(b);
      b += '\n';
      w.flush();
    }
    b += "\\.\n\n";
    // support notes: longer free text
    b += "COPY public.notes_" + std::to_string(round) + " (id, author, body, created_at) FROM stdin;\n";
    for (int i = 0; i < 10000 && !w.full(); ++i) {
      b += std::to_string(++note_id);
      b += '\t';
      b += pick(rng, kFirst);
      b += ' ';
      b += pick(rng, kLast);
      b += '\t';
      free_text(b, rng, 20 + static_cast<unsigned>(rng.below(60)));
      b += '\t';
      // The clock is not advanced in this loop: all notes of a round carry the time of its last
      // event.
      clock.timestamp(b);
      b += '\n';
      w.flush();
    }
    b += "\\.\n\n";
  }
  w.close();
}

}  // namespace quorvane::bench
