/*
 * Reads a MIDI note number from a note name with its octave or from a plain number, and gives
 * nothing for other text.
 */
#include <cctype>
#include <map>

#include "engine/names.h"

namespace engine {

std::optional<int32_t> parseNoteName(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t at = 0;
  int32_t semitone = 0;
  const char letter =
      static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  const bool plainNumber = std::isdigit(static_cast<unsigned char>(letter));
  if (!plainNumber) {
    static const std::map<char, int32_t> kLetters = {
        {'C', 0}, {'D', 2}, {'E', 4}, {'F', 5}, {'G', 7}, {'A', 9}, {'B', 11}};
    auto found = kLetters.find(letter);
    if (found == kLetters.end()) return std::nullopt;
    semitone = found->second;
    at = 1;
    // Only a small b after the letter is a flat, while the letter itself may be of either case.
    if (at < text.size() && (text[at] == '#' || text[at] == 'b')) {
      semitone += text[at] == '#' ? 1 : -1;
      ++at;
    }
  }
  // The octave (or the plain number): digits, and a minus sign for the
  // octave below 0.
  const std::string number = text.substr(at);
  const size_t digitsFrom = !plainNumber && !number.empty() && number[0] == '-';
  // Refuses a missing octave and a lone minus sign; three characters at most also keep std::stoi()
  // within range.
  if (number.size() <= digitsFrom || number.size() > 3) return std::nullopt;
  for (size_t i = digitsFrom; i < number.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(number[i]))) {
      return std::nullopt;
    }
  }
  const int32_t value = std::stoi(number);
  // C-1 is 0 and C4 is (4 + 1) * 12 = 60. Cb-1 gives -1 and G#9 gives 128, both refused below.
  const int32_t note = plainNumber ? value : (value + 1) * 12 + semitone;
  if (note < 0 || note > 127) return std::nullopt;
  return note;
}

}  // namespace engine
