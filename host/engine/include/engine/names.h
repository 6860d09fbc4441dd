// Names as a person types them: the closest of a list to a name that is not
// in it, for messages that suggest what was meant, and note names.
#ifndef ENGINE_NAMES_H
#define ENGINE_NAMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine {

// The names closest to `wanted` first (by edit distance, ignoring case;
// ties keep the given order).
std::vector<std::string> closestNames(const std::string& wanted,
                                      std::vector<std::string> names);

// "a, b, c".
std::string joinedNames(const std::vector<std::string>& names);

// A note number from "60", "C4" (60), "A4" (69), "F#3", "Eb5", "C-1" (0).
std::optional<int32_t> parseNoteName(const std::string& text);

}  // namespace engine

#endif  // ENGINE_NAMES_H
