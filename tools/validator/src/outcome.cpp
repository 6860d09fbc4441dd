/*
 * Collects what a check finds into one outcome and carries that outcome through a pipe as text.
 * Findings keeps a bounded list, merges repeats of the same kind and tracks the worst verdict,
 * from which outcome() picks the reason. encodeOutcome() and decodeOutcome() must agree on field
 * order and separators, and decoding refuses any text that departs from them.
 */
#include "outcome.h"

#include <algorithm>
#include <sstream>

namespace validator {

const char* verdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::Skip:
      return "SKIP";
    case Verdict::Pass:
      return "PASS";
    case Verdict::Warn:
      return "WARN";
    default:
      return "FAIL";
  }
}

Outcome pass(std::string reason) { return {Verdict::Pass, std::move(reason)}; }
// Goes through Findings so that the outcome also lists the text as a finding, which pass() and
// skip() don't do.
Outcome warn(std::string reason) {
  Findings findings;
  findings.warn(std::move(reason));
  return findings.outcome({});
}
Outcome fail(std::string reason) {
  Findings findings;
  findings.fail(std::move(reason));
  return findings.outcome({});
}
Outcome skip(std::string reason) { return {Verdict::Skip, std::move(reason)}; }

void Findings::fail(std::string text, std::string_view kind) {
  add(Verdict::Fail, std::move(text), kind);
}

void Findings::warn(std::string text, std::string_view kind) {
  add(Verdict::Warn, std::move(text), kind);
}

void Findings::add(Verdict verdict, std::string text, std::string_view kind) {
  // Relies on the enumerators being ordered from mildest to worst. It runs before the early
  // returns, so repeats and unlisted findings count as well.
  worst_ = std::max(worst_, verdict);
  if (!kind.empty()) {
    for (size_t i = 0; i < kinds_.size(); ++i) {
      // kinds_ runs parallel to listed_, one entry for each finding. The same kind with another
      // verdict is a separate finding, and an empty kind never merges. The search comes before the
      // limit, so repeats are still counted when the list is full.
      if (kinds_[i] == kind && listed_[i].verdict == verdict) {
        ++listed_[i].repeats;
        return;
      }
    }
  }
  if (listed_.size() >= kListed) {
    ++unlisted_;
    return;
  }
  listed_.push_back({verdict, std::move(text), 0});
  kinds_.emplace_back(kind);
}

Outcome Findings::outcome(std::string passed) const {
  Outcome outcome;
  if (listed_.empty()) {
    outcome.reason = std::move(passed);
    return outcome;
  }
  outcome.verdict = worst_;
  outcome.findings = listed_;
  outcome.unlisted = unlisted_;
  // The reason is the first listed finding with the worst verdict: after a warning and two
  // failures, it is the first failure's text.
  for (const Finding& finding : listed_) {
    if (finding.verdict == worst_) {
      outcome.reason = finding.text;
      break;
    }
  }
  return outcome;
}

// The pipe carries plug-in texts, which may be any bytes (not UTF-8, not
// printable): numbers as decimal words, texts as their length, a colon and
// the bytes themselves.
namespace {

void putText(std::ostringstream& out, const std::string& text) {
  out << text.size() << ':' << text;
}

bool getText(std::istringstream& in, std::string& text) {
  size_t size = 0;
  // The length is checked before resize(), so a damaged one can't ask for more than 16 MiB. A text
  // shorter than its length makes read() fail.
  if (!(in >> size) || in.get() != ':' || size > (1u << 24)) return false;
  text.resize(size);
  return static_cast<bool>(in.read(text.data(), static_cast<long>(size)));
}

bool getVerdict(std::istringstream& in, Verdict& verdict) {
  int value = -1;
  // The range is checked before the cast, so no value outside the enumeration gets through.
  if (!(in >> value) || value < static_cast<int>(Verdict::Skip) ||
      value > static_cast<int>(Verdict::Fail)) {
    return false;
  }
  verdict = static_cast<Verdict>(value);
  return true;
}

}  // namespace

std::string encodeOutcome(const Outcome& outcome) {
  std::ostringstream out;
  // 17 significant digits are enough for a double to read back exactly.
  out.precision(17);
  // With measure 0.5, nothing unlisted, no findings and the reason "ok", the text is the verdict's
  // number followed by " 0.5 0 0 2:ok".
  out << static_cast<int>(outcome.verdict) << ' ' << outcome.measure << ' '
      << outcome.unlisted << ' ' << outcome.findings.size() << ' ';
  putText(out, outcome.reason);
  for (const Finding& finding : outcome.findings) {
    out << ' ' << static_cast<int>(finding.verdict) << ' ' << finding.repeats
        << ' ';
    putText(out, finding.text);
  }
  return out.str();
}

std::optional<Outcome> decodeOutcome(std::string_view text) {
  std::istringstream in{std::string(text)};
  Outcome outcome;
  size_t findings = 0;
  if (!getVerdict(in, outcome.verdict) ||
      !(in >> outcome.measure >> outcome.unlisted >> findings) ||
      findings > Findings::kListed || in.get() != ' ' ||
      !getText(in, outcome.reason)) {
    return std::nullopt;
  }
  for (size_t i = 0; i < findings; ++i) {
    Finding finding;
    if (in.get() != ' ' || !getVerdict(in, finding.verdict) ||
        !(in >> finding.repeats) || in.get() != ' ' ||
        !getText(in, finding.text)) {
      return std::nullopt;
    }
    outcome.findings.push_back(std::move(finding));
  }
  // Bytes left after the last finding mean the text isn't one whole outcome, so it is refused.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return outcome;
}

}  // namespace validator
