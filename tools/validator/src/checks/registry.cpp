/*
 * Gathers the checks of every area into one list and picks from it by name. A selection may hold
 * full names or whole areas, and an empty one picks everything. selectChecks returns pointers into
 * the list that allChecks builds once, so that list must not change afterwards.
 */
#include <algorithm>

#include "checks/check.h"
#include "checks/load.h"

namespace validator {
namespace {

// "process.span" gives "process". A name without a dot gives itself, since substr then runs to the
// end.
std::string areaOf(const std::string& name) {
  return name.substr(0, name.find('.'));
}

bool names(const std::vector<std::string>& selection, const Check& check) {
  return std::any_of(
      selection.begin(), selection.end(), [&](const std::string& wanted) {
        return wanted == check.name || wanted == areaOf(check.name);
      });
}

}  // namespace

const std::vector<Check>& allChecks() {
  // Built on the first call and kept until the program ends, which is what keeps the pointers from
  // selectChecks valid.
  static const std::vector<Check> checks = [] {
    std::vector<Check> all;
    for (auto area :
         {&loadChecks, &pinChecks, &lifecycleChecks, &processChecks,
          &inputChecks, &eventChecks, &realtimeChecks, &costChecks}) {
      for (const Check& check : area()) all.push_back(check);
    }
    return all;
  }();
  return checks;
}

std::vector<const Check*> selectChecks(const std::vector<std::string>& only,
                                       const std::vector<std::string>& exclude,
                                       std::vector<std::string>& unknown) {
  unknown.clear();
  for (const auto* selection : {&only, &exclude}) {
    for (const std::string& wanted : *selection) {
      // Loading steps count as known so that naming one is not reported as a mistake, but they are
      // not in allChecks and so are not among the checks returned.
      const bool known =
          std::any_of(
              allChecks().begin(), allChecks().end(),
              [&](const Check& check) { return names({wanted}, check); }) ||
          std::any_of(loadingSteps().begin(), loadingSteps().end(),
                      [&](const Check& step) { return wanted == step.name; });
      if (!known) unknown.push_back(wanted);
    }
  }
  std::vector<const Check*> selected;
  for (const Check& check : allChecks()) {
    // Exclusion wins: with "process" in only and "process.span" in exclude, the other process
    // checks remain.
    if ((only.empty() || names(only, check)) && !names(exclude, check)) {
      selected.push_back(&check);
    }
  }
  return selected;
}

}  // namespace validator
