// Loading: the file opens, its edition's entry points are there and nothing
// else is exported, the module information, instances made on request, the
// descriptor's fields, and unknown dispatcher opcodes.
#include "checks/load.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "checks/check.h"
#include "checks/support.h"
#include "child_process.h"
#include "exports.h"
#include "host/host.h"

namespace validator {
namespace {

// The file as the host loads it: the edition told by the exports (by the
// name only when both editions' entries are there), a name that says the
// other edition refused, the edition's entry points resolved.
Outcome resolveEntries(const std::string& file, PluginEntries& entries) {
  // Kept loaded for good: a plug-in's static destructors have no part in
  // the verdict, and unloading would run them in the validator itself.
  static auto* loaded = new std::vector<std::shared_ptr<host::PluginFile>>;
  // The constructor reports refusals by throwing, and they become a failed outcome here; in that
  // case nothing is added to the list and entries is left as it was.
  try {
    loaded->push_back(std::make_shared<host::PluginFile>(file));
  } catch (const host::LoadError& error) {
    return fail(error.what());
  }
  // Shares ownership with the static list, so the resolved function pointers stay valid even after
  // entries is gone.
  entries.file = loaded->back();
  const host::PluginFile& plugin = *entries.file;
  // Only the entry points of the detected edition are filled in. Later checks must look at
  // entries.edition before calling through any of them.
  if (plugin.edition() == host::Edition::Module) {
    entries.edition = Edition::Module;
    entries.getModuleProperties = plugin.getModuleProperties();
    entries.makeModule = plugin.makeModule();
    return pass("a \".sem\" module: getModuleProperties and makeModule found");
  }
  entries.edition = Edition::EventModule;
  entries.eventMain = plugin.eventMain();
  return pass("a \".sep\" module: main found");
}

// Compares the export table with the edition's expected names in both directions, so a missing
// name and an extra one are each reported. The table is read from the path, without calling into
// the loaded module.
Outcome checkExports(const PluginEntries& entries, uint32_t) {
  const ExportTable table = readExports(entries.path);
  if (!table.ok) {
    return fail("cannot read the export table: " + table.problem);
  }
  // The two sets do not overlap: a module that exports main beside its own two entry points fails
  // for the extra name.
  const std::set<std::string> expected =
      entries.edition == Edition::Module
          ? std::set<std::string>{"getModuleProperties", "makeModule"}
          : std::set<std::string>{"main"};
  Findings findings;
  for (const auto& name : expected) {
    if (std::find(table.names.begin(), table.names.end(), name) ==
        table.names.end()) {
      findings.fail(table.format + " export table lacks " + name);
    }
  }
  for (const auto& name : table.names) {
    if (expected.count(name) == 0) {
      findings.fail(table.format + " export table also exports " + name);
    }
  }
  std::string names;
  // The comma is put before each name except the first, so two names read "a, b" and an empty
  // table gives an empty string.
  for (const auto& name : table.names) {
    names += (names.empty() ? "" : ", ") + name;
  }
  return findings.outcome(table.format + " exports " + names +
                          " and nothing else");
}

// Event modules give their information through the dispatcher, so an instance is needed first,
// unlike the other edition, where a plain exported function answers.
Outcome checkEventModuleInfo(const PluginEntries& entries) {
  Harness harness(entries, 64);
  if (!harness.created()) {
    return fail("main answered null");
  }
  Findings findings;
  const intptr_t version = harness.dispatch(MOD_GET_FRAME_VERSION);
  if (version != eventframe::EVENT_FRAME_VERSION) {
    findings.fail("MOD_GET_FRAME_VERSION answered " + std::to_string(version) +
                  ", not 1001");
  }
  ModuleInfo info;
  // Filling the struct with a recognisable byte pattern lets the checks below tell a field the
  // module wrote from one it left alone; zeroes would look like a null it had stored.
  std::memset(&info, 0xa5, sizeof info);
  const int32_t untouched = info.frameVersion;
  if (harness.dispatch(MOD_GET_MODULE_INFO, 0, 0, &info) != 1) {
    findings.fail("MOD_GET_MODULE_INFO did not answer 1");
    // Without an answer of 1 the pointers in info may still be the fill pattern, so reading text
    // through them could crash.
    return findings.outcome({});
  }
  // In this edition the module must leave frameVersion alone, so a changed pattern is a failure.
  // For the other edition checkModuleInfo requires the opposite.
  if (info.frameVersion != untouched) {
    findings.fail("MOD_GET_MODULE_INFO wrote frameVersion");
  }
  // A second struct with the same fill supplies the pointer values that an unwritten field would
  // hold. A pointer equal to its twin here was not set.
  ModuleInfo poison;
  std::memset(&poison, 0xa5, sizeof poison);
  if (info.name == poison.name || info.name == nullptr ||
      info.id == poison.id || info.id == nullptr ||
      info.about == poison.about || info.about == nullptr) {
    findings.fail("MOD_GET_MODULE_INFO left name, id or about unset");
    return findings.outcome({});
  }
  // Dereferenced only after the null and pattern tests above have ruled out an unset pointer.
  if (*info.name == '\0') {
    findings.fail("module name is empty");
  }
  return findings.outcome(std::string("\"") + info.name +
                          "\", frame version 1001");
}

// Index 0 must describe the module, and any other index tried must be refused with 0 while still
// writing the frame version. Event modules take the separate path, as they have no
// getModuleProperties.
Outcome checkModuleInfo(const PluginEntries& entries, uint32_t) {
  if (entries.edition == Edition::EventModule) {
    return checkEventModuleInfo(entries);
  }
  ModuleInfo info;
  std::memset(&info, 0xa5, sizeof info);
  if (entries.getModuleProperties(0, &info) != 1) {
    return fail("getModuleProperties(0) did not answer 1");
  }
  Findings findings;
  if (info.frameVersion != FRAME_VERSION) {
    findings.fail("getModuleProperties(0) wrote frameVersion " +
                  std::to_string(info.frameVersion) + ", not 2120");
  }
  if (info.name == nullptr || info.id == nullptr || info.about == nullptr) {
    findings.fail("getModuleProperties(0) left name, id or about null");
    return findings.outcome({});
  }
  if (*info.name == '\0') {
    findings.fail("module name is empty");
  }
  // Copied before the further calls, so the summary does not depend on the module leaving its text
  // in place.
  const std::string name = info.name;
  // The neighbours of index 0, a large value and both ends of the int32_t range, to catch a
  // missing bound check on either side.
  for (int32_t index : {1, 2, -1, 1000, INT32_MAX, INT32_MIN}) {
    ModuleInfo other, before;
    std::memset(&other, 0xa5, sizeof other);
    before = other;
    const std::string call =
        "getModuleProperties(" + std::to_string(index) + ")";
    const int32_t answer = entries.getModuleProperties(index, &other);
    if (answer != 0) {
      findings.fail(call + " answered " + std::to_string(answer) + ", not 0");
    }
    if (other.frameVersion != FRAME_VERSION) {
      findings.fail(call + " did not write frameVersion 2120");
    }
    // The one permitted write is undone before the comparison, so a difference that remains means
    // the module touched something else.
    other.frameVersion = before.frameVersion;
    if (std::memcmp(&other, &before, sizeof other) != 0) {
      findings.fail(call + " wrote more than frameVersion");
    }
  }
  return findings.outcome("\"" + name +
                          "\"; other indices answer 0 and write only the "
                          "frame version");
}

// A host that answers 0 to everything.
intptr_t quietCallback(void*, int32_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  return 0;
}

// Ends an instance made directly through an entry point, with no Harness to look after it. The
// descriptor must not be null, and callers do not use it afterwards.
void closeModule(ModuleDescriptor* descriptor) {
  descriptor->dispatcher(descriptor, MOD_CLOSE, 0, 0, nullptr, 0.0f);
}

void closeEventModule(eventframe::EventModuleDescriptor* descriptor) {
  descriptor->dispatcher(descriptor, MOD_CLOSE, 0, 0, nullptr, 0.0f);
}

// Makes two instances with a callback and one without, then looks for null answers and a shared
// descriptor. The instance without a callback must also answer a version query, which shows that
// it can be called and not merely that it exists.
Outcome checkMakeEventModule(const PluginEntries& entries) {
  auto* first = entries.eventMain(&quietCallback);
  auto* second = entries.eventMain(&quietCallback);
  auto* orphan = entries.eventMain(nullptr);
  Findings findings;
  // Null is tested before equality; otherwise two null answers would be reported as the same
  // descriptor.
  if (first == nullptr || second == nullptr) {
    findings.fail("main answered null");
  } else if (first == second) {
    findings.fail("two calls of main answered the same descriptor");
  }
  if (orphan == nullptr) {
    findings.fail("main without a host callback answered null");
  } else if (orphan->dispatcher(orphan, MOD_GET_FRAME_VERSION, 0, 0, nullptr,
                                0.0f) != eventframe::EVENT_FRAME_VERSION) {
    findings.fail("an instance without a host callback does not answer");
  }
  for (auto* descriptor : {first, second, orphan}) {
    if (descriptor != nullptr && (descriptor != second || first != second)) {
      closeEventModule(descriptor);
    }
  }
  return findings.outcome("each call of main makes a new instance");
}

// Tries the combinations that must be refused first, then makes two instances with index 0 and
// kind 1 and requires them to be distinct.
Outcome checkMakeModule(const PluginEntries& entries, uint32_t) {
  if (entries.edition == Edition::EventModule) {
    return checkMakeEventModule(entries);
  }
  Findings findings;
  // Most pairs get one argument wrong, such as index 1 with the valid kind 1, or the valid index 0
  // with kind 2; the last, {1, 0}, gets both wrong.
  const std::pair<int32_t, int32_t> refused[] = {
      {1, 1}, {-1, 1}, {INT32_MAX, 1}, {0, 0}, {0, 2}, {0, -1}, {1, 0}};
  for (const auto& [index, kind] : refused) {
    ModuleDescriptor* descriptor =
        entries.makeModule(index, kind, &quietCallback, 0);
    if (descriptor != nullptr) {
      // An instance that should not have been made is still closed, so it does not linger while
      // the remaining pairs are tried.
      closeModule(descriptor);
      findings.fail("makeModule(" + std::to_string(index) + ", " +
                    std::to_string(kind) + ") made an instance");
    }
  }
  ModuleDescriptor* first = entries.makeModule(0, 1, &quietCallback, 0);
  ModuleDescriptor* second = entries.makeModule(0, 1, &quietCallback, 0);
  if (first == nullptr || second == nullptr) {
    findings.fail("makeModule(0, 1) answered null");
  } else if (first == second) {
    findings.fail("two calls of makeModule(0, 1) answered the same descriptor");
  }
  if (first != nullptr) closeModule(first);
  // When both calls answered the same descriptor it was already closed through first, and closing
  // it again would use an ended instance.
  if (second != nullptr && second != first) closeModule(second);
  return findings.outcome(
      "refuses other indices and kinds; index 0, kind 1 makes a new instance "
      "each call");
}

// Checks the fixed fields of an event module's descriptor, then runs a short block to see that the
// process entry stays put. The caller has already made sure that the instance exists.
Outcome checkEventDescriptor(Harness& harness) {
  const auto* d =
      static_cast<eventframe::EventModuleDescriptor*>(harness.descriptor());
  Findings findings;
  if (d->version != 1) {
    findings.fail("version is " + std::to_string(d->version) + ", not 1");
  }
  if (d->object == nullptr || d->dispatcher == nullptr ||
      d->processEntry == nullptr) {
    findings.fail("object, dispatcher or processEntry is null");
    // Stops here because opening and processing below would call through these pointers.
    return findings.outcome({});
  }
  for (uint32_t word : d->reserved1) {
    if (word != 0) findings.fail("a reserved word at offset 8 is not 0", "8");
  }
  if (d->reserved2 != 0) findings.fail("the reserved word at 36 is not 0");
  for (uint32_t word : d->reserved3) {
    if (word != 0) {
      findings.fail("a reserved word from offset 48 is not 0", "48");
    }
  }
  // Remembered before open. Since d points at the live descriptor, reading the field again after a
  // block shows whether the module swapped its entry.
  const auto entry = d->processEntry;
  harness.open();
  harness.process(0, 16);
  if (d->processEntry != entry) {
    findings.fail("processEntry changed after open");
  }
  return findings.outcome("moduleTag " + hex(d->moduleTag) +
                          ", version 1, reserved words 0, process entry fixed");
}

// Checks the descriptor as it stands after creation, without opening the module. The editions have
// different layouts, so the branch must come before the cast to ModuleDescriptor.
Outcome checkDescriptor(const PluginEntries& entries, uint32_t) {
  Harness harness(entries, 64);
  if (!harness.created()) {
    return fail("no instance was made: " + harness.creationError());
  }
  const uintptr_t hostData = harness.hostData();
  if (entries.edition == Edition::EventModule) {
    return checkEventDescriptor(harness);
  }
  const auto* d = static_cast<ModuleDescriptor*>(harness.descriptor());
  Findings findings;
  if (d->version != 1) {
    findings.fail("version is " + std::to_string(d->version) + ", not 1");
  }
  // The module has to store the value it was given at creation unchanged; the harness keeps its
  // own copy to compare with.
  if (d->hostData != hostData) {
    findings.fail("hostData is " + hex(d->hostData) + ", not the " +
                  hex(hostData) + " given to makeModule");
  }
  if (d->object == nullptr || d->dispatcher == nullptr ||
      d->processEntry == nullptr || d->eventEntry == nullptr) {
    // The checks go on after this failure, since the rest reads plain fields and calls none of
    // these entries.
    findings.fail("object, dispatcher, processEntry or eventEntry is null");
  }
  if (d->reserved0 != 0) findings.fail("the reserved word at 16 is not 0");
  for (uint32_t word : d->reserved) {
    if (word != 0) {
      findings.fail("a reserved word from offset 32 is not 0", "32");
    }
  }
  return findings.outcome("moduleTag " + hex(d->moduleTag) +
                          ", version 1, host data echoed, reserved words 0");
}

// Sends opcodes the module should not know and requires 0 for each, first on an instance that is
// not open and then on the same one opened.
Outcome checkDispatcher(const PluginEntries& entries, uint32_t) {
  Harness harness(entries, 64);
  if (!harness.created()) {
    return fail("no instance was made");
  }
  std::vector<int32_t> unknown = {13, 99, -1, INT32_MIN, INT32_MAX};
  // The common list holds a few stray values and both integer extremes; each edition then adds
  // opcodes that it must answer with 0 but that are not tested for the other.
  if (entries.edition == Edition::Module) {
    unknown.insert(unknown.end(), {4, 5, 7, 9, 10, 11});
  } else {
    unknown.push_back(MOD_CUSTOM);
  }
  Findings findings;
  // Asked before the instance is opened or has processed anything, so nothing can have been queued
  // yet.
  if (entries.edition == Edition::EventModule &&
      harness.dispatch(MOD_IS_QUEUE_EMPTY) != 1) {
    findings.fail("MOD_IS_QUEUE_EMPTY does not answer 1 with nothing queued");
  }
  // The unopened round must come first, because the same harness is used for both and is not
  // closed in between.
  for (bool opened : {false, true}) {
    if (opened) {
      harness.open();
    }
    for (int32_t opcode : unknown) {
      // Non-zero numbers go with a null pointer, so a module that wrongly acts on the opcode is
      // likely to give a non-zero answer or fault on the pointer.
      const intptr_t answer = harness.dispatch(opcode, 3, 7, nullptr, 1.0f);
      if (answer != 0) {
        findings.fail("opcode " + std::to_string(opcode) + " answered " +
                      std::to_string(answer) + ", not 0" +
                      (opened ? " (opened)" : " (before open)"));
      }
    }
  }
  return findings.outcome("opcodes outside the table answer 0");
}

}  // namespace

// The list is built on the first call and kept, so the returned reference stays valid. Its names
// must match those loadPlugin passes to add, or the listing and the results would disagree.
const std::vector<Check>& loadingSteps() {
  static const std::vector<Check> steps = {
      {"load.file", "the file opens and loads (in a child first)", nullptr,
       Where::Parent},
      {"load.entry-points",
       "the edition, told by the exports as a host tells it, and its entry "
       "points",
       nullptr, Where::Parent},
  };
  return steps;
}

// Goes from the cheapest test to the riskiest: file type, the host's own refusal, a trial load in
// a child, then the real load here. The first failure is recorded and ends the sequence, so a
// failed load.file leaves no load.entry-points step.
bool loadPlugin(const std::string& path, double seconds, PluginEntries& entries,
                std::vector<NamedOutcome>& steps) {
  // Records a step and tells whether it did not fail, which lets a caller record and return in one
  // statement. The verdict is read before the outcome is moved away.
  auto add = [&](const char* name, Outcome outcome) {
    const bool ok = outcome.verdict != Verdict::Fail;
    steps.push_back({name, std::move(outcome)});
    return ok;
  };
  // Told before anything opens the file: opening a FIFO waits for a writer
  // and a device has no end.
  struct stat status {};
  // stat follows symbolic links, so a link to a regular file is accepted and a dangling one fails
  // here.
  if (stat(path.c_str(), &status) != 0) {
    return add("load.file",
               fail("cannot open " + path + ": " + std::strerror(errno)));
  }
  if (!S_ISREG(status.st_mode)) {
    return add("load.file",
               fail(path + " is " + host::PluginFile::fileKind(status.st_mode) +
                    ", not a regular file"));
  }
  // A name without a slash would be searched for on the library path (and
  // might load a system library); a plug-in file is always meant as a file.
  const std::string file =
      path.find('/') == std::string::npos ? "./" + path : path;
  // What the host refuses before its loader sees the file (another
  // machine, a segment past the end) is said in the host's words.
  const std::string refusal = host::PluginFile::refusal(path);
  if (!refusal.empty()) {
    return add("load.file", fail(refusal));
  }
  // Keeps the path as the caller gave it, without the added "./"; checkExports reads the file
  // through it.
  entries.path = path;
  const Outcome opened = runInChild(
      [&] {
        // RTLD_NOW resolves undefined function symbols at once, so a missing one fails here and
        // not at a first call later. Static constructors run in this call too, which is why it
        // happens in a child with a time limit.
        void* probe = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (probe == nullptr) {
          // dlerror may return null, and building a string from null is undefined, hence the
          // fallback text.
          const char* error = dlerror();
          return fail(error != nullptr ? error : "dlopen");
        }
        return pass("loaded");
      },
      seconds);
  if (opened.verdict == Verdict::Fail) {
    return add("load.file", fail("loading: " + opened.reason));
  }
  add("load.file", pass("loaded"));
  // From here on the module is loaded into the validator's own process. A refusal by the host at
  // this stage is recorded under load.entry-points, as load.file has already passed.
  return add("load.entry-points", resolveEntries(file, entries));
}

// The export check reads the file without calling the module, so it can run in the parent. The
// others call module code and are marked for a child.
std::vector<Check> loadChecks() {
  return {
      {"load.exports",
       "the export table, read from the file itself, holds the edition's "
       "entry points and nothing else",
       &checkExports, Where::Parent},
      {"load.module-info",
       "module information: name, id, about text and frame version; other "
       "module indices answer 0",
       &checkModuleInfo, Where::Child},
      {"load.make-module",
       "every call makes a new instance; other indices and kinds make none",
       &checkMakeModule, Where::Child},
      {"load.descriptor",
       "the descriptor's version, entries, host data and reserved words",
       &checkDescriptor, Where::Child},
      {"load.dispatcher",
       "opcodes outside the table answer 0, before and "
       "after open",
       &checkDispatcher, Where::Child},
  };
}

}  // namespace validator
