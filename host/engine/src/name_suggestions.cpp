/*
 * Ranks names by how close they are to a wanted one, ignoring case, and joins names into one text
 * for messages.
 */
#include <algorithm>
#include <cctype>

#include "engine/names.h"

namespace engine {

namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Levenshtein distance kept in a single row: row[j] is the cost of turning the part of a read so
// far into the first j characters of b, and diagonal saves the value just overwritten. "saw" and
// "say" give 1.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> closestNames(const std::string& wanted,
                                      std::vector<std::string> names) {
  const std::string key = lower(wanted);
  // Names equally far away keep the order they came in, so callers can put preferred ones first.
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) {
                     return editDistance(key, lower(a)) <
                            editDistance(key, lower(b));
                   });
  return names;
}

std::string joinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace engine
