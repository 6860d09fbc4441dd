#include "validator/validator.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "checks.h"
#include "child_process.h"
#include "exports.h"
#include "harness.h"

namespace validator {
namespace {

// Time each check may take before it counts as hung.
constexpr unsigned kCheckSeconds = 60;

struct CheckReport {
  std::string name;
  Outcome outcome;
};

struct FileReport {
  std::string path;
  std::string edition;  // "sem", "sep" or "" when unknown
  std::vector<CheckReport> checks;
  int count(Verdict verdict) const {
    int n = 0;
    for (const auto& check : checks) {
      n += check.outcome.verdict == verdict ? 1 : 0;
    }
    return n;
  }
};

const char* verdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::Pass:
      return "PASS";
    case Verdict::Warn:
      return "WARN";
    default:
      return "FAIL";
  }
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Loads the file in the parent (after a child has survived loading it) and
// resolves its edition's entry points. Adds the loading checks to the
// report; false when the remaining checks cannot run.
bool load(const std::string& path, PluginEntries& entries, void*& handle,
          FileReport& report) {
  auto add = [&](const char* name, Outcome outcome) {
    const bool ok = outcome.verdict != Verdict::Fail;
    report.checks.push_back({name, std::move(outcome)});
    return ok;
  };
  // Told before anything opens the file: opening a FIFO waits for a writer
  // and a device has no end.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    return add("load.file", {Verdict::Fail, "cannot open " + path + ": " +
                                                std::strerror(errno)});
  }
  if (!S_ISREG(status.st_mode)) {
    return add("load.file",
               {Verdict::Fail, path + " is " + fileKind(status.st_mode) +
                                   ", not a regular file"});
  }
  // A name without a slash would be searched for on the library path (and
  // might load a system library); a plug-in file is always meant as a file.
  const std::string file =
      path.find('/') == std::string::npos ? "./" + path : path;
  const ExportTable table = readExports(path);
  auto exports = [&](const char* name) {
    for (const auto& exported : table.names) {
      if (exported == name) return true;
    }
    return false;
  };
  if (endsWith(path, ".sep")) {
    entries.edition = Edition::EventModule;
  } else if (endsWith(path, ".sem")) {
    entries.edition = Edition::Module;
  } else if (exports("main")) {
    entries.edition = Edition::EventModule;
  } else {
    entries.edition = Edition::Module;
  }
  report.edition = entries.edition == Edition::Module ? "sem" : "sep";
  const Outcome opened = runInChild(
      [&] {
        void* probe = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (probe == nullptr) {
          const char* error = dlerror();
          return Outcome{Verdict::Fail, error != nullptr ? error : "dlopen"};
        }
        return Outcome{Verdict::Pass, "loaded"};
      },
      kCheckSeconds);
  if (opened.verdict == Verdict::Fail) {
    return add("load.file", {Verdict::Fail, "loading: " + opened.reason});
  }
  handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return add("load.file", {Verdict::Fail, error != nullptr ? error : ""});
  }
  add("load.file",
      {Verdict::Pass, "loaded as a " + std::string(report.edition == "sem"
                                                       ? "\".sem\" module"
                                                       : "\".sep\" module")});
  entries.path = path;
  if (entries.edition == Edition::Module) {
    entries.getModuleProperties = reinterpret_cast<GetModulePropertiesFunction>(
        dlsym(handle, "getModuleProperties"));
    entries.makeModule =
        reinterpret_cast<MakeModuleFunction>(dlsym(handle, "makeModule"));
    if (entries.getModuleProperties == nullptr ||
        entries.makeModule == nullptr) {
      return add("load.entry-points",
                 {Verdict::Fail, std::string("missing ") +
                                     (entries.getModuleProperties == nullptr
                                          ? "getModuleProperties"
                                          : "makeModule") +
                                     " for a \".sem\" plug-in"});
    }
    return add("load.entry-points",
               {Verdict::Pass, "getModuleProperties and makeModule found"});
  }
  entries.eventMain =
      reinterpret_cast<eventframe::MainFunction>(dlsym(handle, "main"));
  if (entries.eventMain == nullptr) {
    return add("load.entry-points",
               {Verdict::Fail, "missing main for a \".sep\" plug-in"});
  }
  return add("load.entry-points", {Verdict::Pass, "main found"});
}

FileReport validateFile(const std::string& path, const Options& options) {
  FileReport report;
  report.path = path;
  PluginEntries entries;
  void* handle = nullptr;
  if (load(path, entries, handle, report)) {
    for (const Check& check : allChecks()) {
      Outcome outcome =
          check.inParent
              ? check.run(entries, options.seed)
              : runInChild([&] { return check.run(entries, options.seed); },
                           kCheckSeconds);
      report.checks.push_back({check.name, std::move(outcome)});
    }
  }
  // The library stays loaded: a plug-in's static destructors have no part
  // in the verdict, and unloading would run them in the validator itself.
  (void)handle;
  return report;
}

std::string jsonText(const std::string& text) {
  std::ostringstream out;
  out << '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\t':
        out << "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out << escaped;
        } else {
          out << c;
        }
    }
  }
  out << '"';
  return out.str();
}

void writeText(const FileReport& report, std::ostream& out) {
  out << report.path << "\n";
  for (const auto& check : report.checks) {
    out << "  " << verdictText(check.outcome.verdict) << "  " << std::left
        << std::setw(30) << check.name << check.outcome.reason << "\n";
  }
  out << "  " << report.count(Verdict::Pass) << " passed, "
      << report.count(Verdict::Warn) << " warnings, "
      << report.count(Verdict::Fail) << " failed\n";
}

void writeJson(const std::vector<FileReport>& reports, int failed,
               std::ostream& out) {
  out << "{\"files\": [";
  for (size_t f = 0; f < reports.size(); ++f) {
    const FileReport& report = reports[f];
    out << (f == 0 ? "" : ",") << "\n  {\"path\": " << jsonText(report.path)
        << ", \"edition\": " << jsonText(report.edition)
        << ", \"passed\": " << report.count(Verdict::Pass)
        << ", \"warnings\": " << report.count(Verdict::Warn)
        << ", \"failed\": " << report.count(Verdict::Fail) << ", \"checks\": [";
    for (size_t c = 0; c < report.checks.size(); ++c) {
      const CheckReport& check = report.checks[c];
      out << (c == 0 ? "" : ",") << "\n    {\"name\": " << jsonText(check.name)
          << ", \"result\": " << jsonText(verdictText(check.outcome.verdict))
          << ", \"reason\": " << jsonText(check.outcome.reason);
      if (check.outcome.measure >= 0.0) {
        out << ", \"nsPerSample\": " << check.outcome.measure;
      }
      out << "}";
    }
    out << "]}";
  }
  out << "],\n \"failed\": " << failed << "}\n";
}

}  // namespace

int validateFiles(const std::vector<std::string>& files, const Options& options,
                  std::ostream& out) {
  if (files.empty()) {
    out << "validate: no plug-in file given\n";
    return 2;
  }
  std::vector<FileReport> reports;
  int failed = 0;
  for (const auto& path : files) {
    reports.push_back(validateFile(path, options));
    failed += reports.back().count(Verdict::Fail);
    if (!options.json) {
      writeText(reports.back(), out);
      out.flush();
    }
  }
  if (options.json) {
    writeJson(reports, failed, out);
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace validator
