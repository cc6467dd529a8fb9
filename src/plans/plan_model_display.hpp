// Display fields of the plans page.
//
// The plans page shows each stored plan with texts worked out from its
// columns: the names of its servers and repositories, the retention in
// words, and the daily start time read from the cron text. These functions
// read stored text only; nothing here touches the database.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::plans {

// ---- Functions ----

// The retention text: "<days> dni" from `retention_days`, or from the
// retention document: "<n> dni" / "<n> kopii" for simple retention by days or
// count, "<d> dziennych, <m> miesięcznych, <y> rocznych" for any other kind
// (7, 12, 3 for missing members). An unreadable document keeps the days text.
std::string retention_display(const std::optional<std::string>& retention_days, const std::string& retention_config_json);

// "HH:MM" from the cron text's hour and minute fields, or nothing for a
// manual plan, an empty cron, fewer than two fields or a "*" among them; a
// field that is not an integer logs the debug line "plans: błąd parsowania
// godziny z cron '<cron>': ..." and gives nothing.
std::optional<std::string> schedule_time_display(const std::optional<std::string>& cron,
                                                 const std::optional<std::string>& schedule_type);

struct IdNames {
  std::vector<std::string> names;  // one per usable id, in list order
  std::vector<std::string> paths;  // the non-empty known paths only
  std::optional<std::string> parse_error;  // when the list text is not JSON
};

// The names of the ids of a stored JSON list: integer ids are looked up by
// their decimal text in `names` (and `paths`), anything else a text or an
// unknown id shows as `missing_prefix` followed by the id; elements that are
// neither integers nor texts are skipped, a document that is not a list
// gives nothing.
IdNames names_for_ids(const std::optional<std::string>& list_json, const std::map<std::string, std::string>& names,
                      const std::string& missing_prefix, const std::map<std::string, std::string>* paths = nullptr);

}  // namespace quorvane::plans
