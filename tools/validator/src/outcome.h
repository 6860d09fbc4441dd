// What a check found: a verdict, a one-line reason, and every finding
// behind it, and how an outcome travels from a check's child process to the
// validator.
#ifndef VALIDATOR_OUTCOME_H
#define VALIDATOR_OUTCOME_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace validator {

// In rising order of weight: the verdict of a check is its worst finding.
// SKIP is a check that had nothing to check (no pin of the kind it needs,
// no way to count) or was not run; it fails nothing.
enum class Verdict { Skip, Pass, Warn, Fail };

const char* verdictText(Verdict verdict);

struct Finding {
  Verdict verdict = Verdict::Warn;
  std::string text;
  int64_t repeats = 0;  // further times the same kind of fault was seen
};

struct Outcome {
  Verdict verdict = Verdict::Pass;
  std::string reason;               // one line: the first of the worst findings
  double measure = -1.0;            // a figure the check reports (cost), or < 0
  std::vector<Finding> findings{};  // every WARN and FAIL, in order found
  int64_t unlisted = 0;             // distinct findings beyond those listed
};

Outcome pass(std::string reason);
Outcome warn(std::string reason);
Outcome fail(std::string reason);
Outcome skip(std::string reason);

// Collects the findings of one check, so that a check goes on after its
// first fault and reports them all. Findings of the same kind (a non-empty
// `kind` seen before) are counted on the first one instead of listed again;
// at most kListed distinct findings are listed, the rest counted.
class Findings {
 public:
  static constexpr size_t kListed = 24;

  void fail(std::string text, std::string_view kind = {});
  void warn(std::string text, std::string_view kind = {});
  void add(Verdict verdict, std::string text, std::string_view kind = {});
  bool empty() const { return listed_.empty(); }
  bool failed() const { return worst_ == Verdict::Fail; }

  // PASS with `passed` when nothing was found; otherwise the worst verdict,
  // with its first finding as the reason and every finding attached.
  Outcome outcome(std::string passed) const;

 private:
  std::vector<Finding> listed_;
  std::vector<std::string> kinds_;  // beside listed_
  int64_t unlisted_ = 0;
  Verdict worst_ = Verdict::Pass;
};

// The outcome as bytes for the pipe and back; nullopt when the bytes are
// not a whole outcome.
std::string encodeOutcome(const Outcome& outcome);
std::optional<Outcome> decodeOutcome(std::string_view text);

}  // namespace validator

#endif  // VALIDATOR_OUTCOME_H
