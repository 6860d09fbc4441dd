// crosstarget-compare REFERENCE OTHER: compares two files of
// crosstarget-render. Every module's samples and MIDI must be identical to
// the bit: the modules take no inexact result from the C library's mathematics
// functions, whose last bits differ between targets, so a difference of
// even one unit in the last place is a fault (the largest one is reported
// in units in the last place, to help find it). The math library probes are
// only reported. Exit status 0 when the files agree so.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads two renderings into maps keyed by scenario and compares their values as bit patterns. Both
// files must parse completely before anything is compared. The comparison then walks the first
// file's keys, looks each one up in the second and counts failures, and that count decides the
// exit status. Probe values that differ only produce a note, but a probe that is absent or of
// another length is a failure, as is a module listed as missing in either file.
struct Rendering {
  std::map<std::string, std::vector<uint32_t>> samples;
  std::map<std::string, std::vector<std::string>> midi;
  std::map<std::string, std::vector<uint64_t>> probes;
  std::vector<std::string> missing;
  bool complete = false;
};

// Each header line carries a count that says how many words or lines belong to it, so the reader
// never has to guess where a block ends. On failure it returns false with the reason in problem,
// and rendering may already be partly filled.
bool readRendering(const std::string& path, Rendering& rendering,
                   std::string& problem) {
  std::ifstream in(path);
  if (!in) {
    problem = "cannot read " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "end") {
      // This marker is the proof that the writer finished. Reading stops here, and a file without
      // it is rejected below.
      rendering.complete = true;
      break;
    }
    if (kind == "missing") {
      // Eight is the length of "missing " with its space.
      rendering.missing.push_back(line.substr(8));
      continue;
    }
    // "<kind> <key with spaces> <count>"
    const size_t last = line.find_last_of(' ');
    // Also rejects a line with a count but no key: in "samples 4" the last space is at 7, which is
    // the length of the kind.
    if (last == std::string::npos || last <= kind.size()) {
      problem = path + ": malformed line \"" + line + "\"";
      return false;
    }
    // The key may contain spaces, so it is cut out between the first and the last one: "samples a
    // b 4" has its last space at 11, giving 11 - 7 - 1 = 3 characters from position 8, "a b".
    const std::string key =
        line.substr(kind.size() + 1, last - kind.size() - 1);
    const unsigned long count =
        std::strtoul(line.c_str() + last + 1, nullptr, 10);
    if (kind == "samples" || kind == "probe") {
      std::vector<uint64_t> words;
      words.reserve(count);
      std::string word;
      // The size is tested first, so that no word of the next block is consumed once this one is
      // full.
      while (words.size() < count && in >> word) {
        words.push_back(std::strtoull(word.c_str(), nullptr, 16));
      }
      // Extraction stops in front of the newline after the last word. Left there, it would reach
      // getline as an empty line and be reported as malformed.
      in.ignore(1);
      if (words.size() != count) {
        problem = path + ": \"" + key + "\" is cut short";
        return false;
      }
      if (kind == "probe") {
        rendering.probes[key] = words;
      } else {
        auto& samples = rendering.samples[key];
        // Words are parsed as 64 bits for both kinds, and a sample keeps the lower 32. A repeated
        // key appends samples here, while a repeated probe replaces the earlier one.
        for (uint64_t w : words) samples.push_back(static_cast<uint32_t>(w));
      }
    } else if (kind == "midi") {
      auto& messages = rendering.midi[key];
      // Reusing line is fine because the key has already been copied. If the file ends early, the
      // loop just stops, and the absent end marker reports it.
      for (unsigned long i = 0; i < count && std::getline(in, line); ++i) {
        messages.push_back(line);
      }
    } else {
      problem = path + ": unknown line \"" + line + "\"";
      return false;
    }
  }
  if (!rendering.complete) {
    problem = path + " ends before its last line";
    return false;
  }
  return true;
}

// Distance between two floats in units in the last place: the number of
// representable floats between them.
uint64_t ulpDistance(uint32_t a, uint32_t b) {
  // Float bits are sign and magnitude, so negative values are mirrored to make the integers run in
  // numeric order. Both zeros map to 0, and the smallest positive and negative values, 1 and -1,
  // are 2 apart.
  auto ordered = [](uint32_t bits) -> int64_t {
    return (bits & 0x80000000u) != 0 ? -static_cast<int64_t>(bits & 0x7fffffffu)
                                     : static_cast<int64_t>(bits);
  };
  float fa, fb;
  std::memcpy(&fa, &a, sizeof fa);
  std::memcpy(&fb, &b, sizeof fb);
  // Only a NaN differs from itself. Two NaNs count as no distance, and a NaN against a number as
  // the largest possible one.
  if (fa != fa || fb != fb) {
    return (fa != fa && fb != fb) ? 0 : UINT64_MAX;
  }
  // Values at opposite ends of the range are almost 2^32 apart, which would overflow 32-bit signed
  // arithmetic.
  const int64_t d = ordered(a) - ordered(b);
  return static_cast<uint64_t>(d < 0 ? -d : d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: crosstarget-compare REFERENCE OTHER\n";
    return 2;
  }
  Rendering reference, other;
  std::string problem;
  if (!readRendering(argv[1], reference, problem) ||
      !readRendering(argv[2], other, problem)) {
    std::cerr << "crosstarget-compare: " << problem << "\n";
    return 1;
  }
  int failures = 0;
  auto failure = [&](const std::string& text) {
    std::cout << "FAIL  " << text << "\n";
    ++failures;
  };
  for (const auto* rendering : {&reference, &other}) {
    for (const auto& file : rendering->missing) {
      failure("no rendering of " + file + " in " +
              (rendering == &reference ? argv[1] : argv[2]));
    }
  }

  for (const auto& [key, words] : reference.probes) {
    const auto found = other.probes.find(key);
    if (found == other.probes.end() || found->second.size() != words.size()) {
      failure("math probe \"" + key + "\" is missing or of another length");
      continue;
    }
    int differ = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      differ += words[i] != found->second[i] ? 1 : 0;
    }
    if (differ > 0) {
      std::cout << "note  math library: " << key << " rounds " << differ
                << " of " << words.size() << " arguments differently\n";
    }
  }

  uint64_t largestUlp = 0;
  for (const auto& [key, samples] : reference.samples) {
    const auto found = other.samples.find(key);
    if (found == other.samples.end()) {
      failure("\"" + key + "\" was not rendered by " + std::string(argv[2]));
      continue;
    }
    const auto& theirs = found->second;
    if (theirs.size() != samples.size()) {
      failure("\"" + key + "\" has " + std::to_string(theirs.size()) +
              " samples, not " + std::to_string(samples.size()));
      continue;
    }
    uint64_t worst = 0;
    // Starting at the size, beyond every index, lets min settle on the first differing sample.
    size_t first = samples.size(), differ = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      // Equality is decided on the bits, so +0 against -0 counts as a difference even though its
      // distance is 0 ULP.
      if (samples[i] == theirs[i]) continue;
      ++differ;
      first = std::min(first, i);
      worst = std::max(worst, ulpDistance(samples[i], theirs[i]));
    }
    if (differ == 0) continue;
    largestUlp = std::max(largestUlp, worst);
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "%zu of %zu samples differ, first at %zu (%08" PRIx32
                  " and %08" PRIx32 "), largest by %" PRIu64 " ULP",
                  differ, samples.size(), first, samples[first], theirs[first],
                  worst);
    failure("\"" + key + "\": " + detail + "; must be identical");
  }
  for (const auto& [key, messages] : reference.midi) {
    const auto found = other.midi.find(key);
    // The messages are compared as text lines, so their number, order, pins and times must all
    // agree.
    if (found == other.midi.end() || found->second != messages) {
      failure("MIDI of \"" + key + "\" differs");
    }
  }
  std::cout << (failures == 0 ? "PASS  " : "FAIL  ") << argv[2] << " against "
            << argv[1] << ": " << failures << " differences; largest sample "
            << "difference " << largestUlp << " ULP (none allowed)\n";
  return failures == 0 ? 0 : 1;
}
