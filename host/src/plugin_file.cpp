// Loading a plug-in file and telling its edition by its exports: dlopen on
// POSIX systems, LoadLibrary on Windows.
#include <algorithm>
#include <memory>
#include <string>

#include "host/host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/child_process.h"
#endif

namespace host {

namespace {

#if defined(_WIN32)

// The system's text for the last error; its "%1" stands for the file.
std::string lastErrorText(const std::string& path) {
  DWORD code = GetLastError();
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = "error " + std::to_string(code);
  if (length > 0 && text != nullptr) {
    std::string system(text, length);
    while (!system.empty() && (system.back() == '\n' || system.back() == '\r' ||
                               system.back() == ' ' || system.back() == '.')) {
      system.pop_back();
    }
    for (size_t at = system.find("%1"); at != std::string::npos;
         at = system.find("%1", at + path.size())) {
      system.replace(at, 2, path);
    }
    message += ": " + system;
  }
  if (text != nullptr) {
    LocalFree(text);
  }
  return message;
}

// Under Wine a Unix path ("/work/...") names a file of the Unix side; Wine
// offers wine_get_dos_file_name to turn it into the drive path that
// LoadLibrary understands. On Windows proper the function does not exist
// and the path is taken as it is, with '/' turned into '\'.
std::string windowsPath(const std::string& path) {
  if (!path.empty() && path[0] == '/' && (path.size() < 2 || path[1] != '/')) {
    using ToDosName = WCHAR* (*)(const char*);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    auto toDos = kernel != nullptr
                     ? reinterpret_cast<ToDosName>(reinterpret_cast<void*>(
                           GetProcAddress(kernel, "wine_get_dos_file_name")))
                     : nullptr;
    if (toDos != nullptr) {
      WCHAR* wide = toDos(path.c_str());
      if (wide != nullptr) {
        int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr,
                                       nullptr);
        std::string dos(size > 0 ? static_cast<size_t>(size) : 0, '\0');
        if (size > 0) {
          WideCharToMultiByte(CP_ACP, 0, wide, -1, &dos[0], size, nullptr,
                              nullptr);
          dos.resize(static_cast<size_t>(size) - 1);
        }
        HeapFree(GetProcessHeap(), 0, wide);
        if (!dos.empty()) {
          return dos;
        }
      }
    }
  }
  std::string converted = path;
  for (char& c : converted) {
    if (c == '/') {
      c = '\\';
    }
  }
  return converted;
}

void* openLibrary(const std::string& path, std::string& error) {
  // The altered search order (dependencies looked for beside the plug-in)
  // is defined for full paths only.
  std::string file = windowsPath(path);
  DWORD size = GetFullPathNameA(file.c_str(), 0, nullptr, nullptr);
  if (size > 0) {
    std::string full(size, '\0');
    DWORD written = GetFullPathNameA(file.c_str(), size, &full[0], nullptr);
    if (written > 0 && written < size) {
      full.resize(written);
      file = full;
    }
  }
  HMODULE module =
      LoadLibraryExA(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    error = lastErrorText(path);
  }
  return reinterpret_cast<void*>(module);
}

void* findSymbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(
      GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
}

void closeLibrary(void* handle) {
  FreeLibrary(reinterpret_cast<HMODULE>(handle));
}

#else

// What the loader would make of the file, told before it is handed over:
// the loader maps every segment it is given and runs the file's code, so
// a file that cannot be what it claims is refused here with a reason.
// Opening a FIFO waits for a writer, and mapping a segment that reaches
// past the end of a truncated file raises SIGBUS inside the loader.

#if defined(__x86_64__)
constexpr unsigned kHostMachine = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned kHostMachine = EM_386;
#elif defined(__aarch64__)
constexpr unsigned kHostMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned kHostMachine = EM_ARM;
#else
constexpr unsigned kHostMachine = EM_NONE;  // not checked
#endif
constexpr int kHostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

std::string machineName(unsigned machine) {
  switch (machine) {
    case EM_386:
      return "x86";
    case EM_X86_64:
      return "x86-64";
    case EM_AARCH64:
      return "AArch64";
    case EM_ARM:
      return "ARM";
    case EM_RISCV:
      return "RISC-V";
    case EM_PPC:
      return "PowerPC";
    case EM_PPC64:
      return "PowerPC64";
    case EM_MIPS:
      return "MIPS";
    case EM_S390:
      return "S/390";
    case EM_SPARCV9:
      return "SPARC V9";
    case 258:
      return "LoongArch";
    default:
      return "machine " + std::to_string(machine);
  }
}

std::string truncatedText(uint64_t needed, uint64_t size) {
  return "the file is damaged or truncated: its headers describe " +
         std::to_string(needed) + " bytes but it holds " + std::to_string(size);
}

bool readAt(int fd, void* into, size_t length, uint64_t offset) {
  auto* bytes = static_cast<char*>(into);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, bytes + done, length - done,
                              static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The ELF header and every program header, wherever they lie: the file's
// type, its machine, and each loadable segment against the file's size.
template <class Header, class ProgramHeader>
std::string elfRefusal(int fd, uint64_t size) {
  Header header;
  if (size < sizeof header || !readAt(fd, &header, sizeof header, 0)) {
    return truncatedText(sizeof header, size);
  }
  if (header.e_type != ET_DYN) {
    return "not a shared library (ELF file type " +
           std::to_string(header.e_type) + ")";
  }
  if (kHostMachine != EM_NONE && header.e_machine != kHostMachine) {
    return "built for " + machineName(header.e_machine) + ", not for " +
           machineName(kHostMachine);
  }
  if (header.e_phnum == 0) {
    return "the file has no program headers";
  }
  if (header.e_phentsize != sizeof(ProgramHeader)) {
    return "program headers of " + std::to_string(header.e_phentsize) +
           " bytes, not " + std::to_string(sizeof(ProgramHeader));
  }
  const uint64_t tableEnd = static_cast<uint64_t>(header.e_phoff) +
                            uint64_t{header.e_phnum} * sizeof(ProgramHeader);
  if (tableEnd > size) {
    return truncatedText(tableEnd, size);
  }
  std::vector<ProgramHeader> segments(header.e_phnum);
  if (!readAt(fd, segments.data(), segments.size() * sizeof(ProgramHeader),
              header.e_phoff)) {
    return truncatedText(tableEnd, size);
  }
  uint64_t needed = tableEnd;
  bool loadable = false;
  for (const ProgramHeader& segment : segments) {
    if (segment.p_type != PT_LOAD) continue;
    loadable = true;
    needed = std::max(needed, static_cast<uint64_t>(segment.p_offset) +
                                  static_cast<uint64_t>(segment.p_filesz));
  }
  if (!loadable) {
    return "the file has no loadable segment";
  }
  return needed > size ? truncatedText(needed, size) : std::string();
}

// Why the file cannot be handed to the loader, or an empty text (also when
// the file is missing or no ELF file at all: the loader's own words say
// that best).
std::string loadRefusal(const std::string& file) {
  struct stat status {};
  if (stat(file.c_str(), &status) != 0) {
    return {};
  }
  if (!S_ISREG(status.st_mode)) {
    return std::string("not a regular file (") +
           PluginFile::fileKind(status.st_mode) + ")";
  }
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  std::string refusal;
  unsigned char ident[EI_NIDENT];
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    refusal = "not a regular file";
  } else if (readAt(fd, ident, sizeof ident, 0) &&
             std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
    const auto size = static_cast<uint64_t>(status.st_size);
    if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) {
      refusal = "invalid ELF class " + std::to_string(ident[EI_CLASS]) +
                " (neither 32-bit nor 64-bit)";
    } else if (ident[EI_DATA] != ELFDATA2LSB) {
      refusal =
          ident[EI_DATA] == ELFDATA2MSB
              ? "a big-endian ELF file"
              : "invalid ELF data encoding " + std::to_string(ident[EI_DATA]);
    } else if (ident[EI_CLASS] != kHostClass) {
      refusal =
          std::string(ident[EI_CLASS] == ELFCLASS64 ? "a 64-bit" : "a 32-bit") +
          " ELF file; this host loads " +
          (kHostClass == ELFCLASS64 ? "64-bit" : "32-bit") + " plug-ins";
    } else {
      refusal = kHostClass == ELFCLASS64
                    ? elfRefusal<Elf64_Ehdr, Elf64_Phdr>(fd, size)
                    : elfRefusal<Elf32_Ehdr, Elf32_Phdr>(fd, size);
    }
  }
  close(fd);
  return refusal;
}

// The file a probe's child loaded, kept reachable until the child ends (a
// leak checker in the child sees no leak).
PluginFile* volatile probedInChild = nullptr;

// A name without a slash would be searched for on the library path; a
// plug-in file is always meant as a file.
std::string asFilePath(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

void* openLibrary(const std::string& path, std::string& error) {
  const std::string file = asFilePath(path);
  error = loadRefusal(file);
  if (!error.empty()) {
    return nullptr;
  }
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    error = text != nullptr ? text : "unknown dlopen failure";
  }
  return handle;
}

void* findSymbol(void* handle, const char* name) { return dlsym(handle, name); }

void closeLibrary(void* handle) { dlclose(handle); }

#endif

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char* editionName(Edition edition) {
  return edition == Edition::Module ? "first edition (.sem)"
                                    : "event-queue edition (.sep)";
}

}  // namespace

PluginFile::PluginFile(const std::string& path) : path_(path) {
  if (path.empty()) {
    throw LoadError("cannot load plug-in file: the path is empty");
  }
  std::string error;
  void* handle = openLibrary(path, error);
  if (handle == nullptr) {
    throw LoadError("cannot load plug-in file '" + path + "': " + error);
  }
  library_ = std::shared_ptr<void>(handle, closeLibrary);

  void* properties = findSymbol(handle, "getModuleProperties");
  void* make = findSymbol(handle, "makeModule");
  void* eventMain = findSymbol(handle, "main");
  bool hasModuleExports = properties != nullptr || make != nullptr;
  bool namedModule = endsWith(path, ".sem");
  bool namedEventModule = endsWith(path, ".sep");

  std::string refusal;
  if (hasModuleExports && eventMain != nullptr) {
    // Both editions' entries: the file name decides, if it says anything.
    if (namedEventModule) {
      edition_ = Edition::EventModule;
    } else if (namedModule) {
      edition_ = Edition::Module;
    } else {
      refusal = "exports both getModuleProperties/makeModule and main";
    }
  } else if (hasModuleExports) {
    edition_ = Edition::Module;
  } else if (eventMain != nullptr) {
    edition_ = Edition::EventModule;
  } else {
    refusal =
        "exports neither getModuleProperties and makeModule (first "
        "edition) nor main (event-queue edition)";
  }

  if (refusal.empty()) {
    if (edition_ == Edition::Module) {
      if (properties == nullptr) {
        refusal = "missing export getModuleProperties";
      } else if (make == nullptr) {
        refusal = "missing export makeModule";
      } else if (namedEventModule) {
        refusal =
            "named .sep but exports getModuleProperties and makeModule "
            "(first edition), not main";
      }
    } else if (namedModule) {
      refusal =
          "named .sem but exports only main (event-queue edition); "
          "missing export getModuleProperties";
    }
  }

  if (!refusal.empty()) {
    throw LoadError("plug-in file '" + path + "': " + refusal);
  }

  if (edition_ == Edition::Module) {
    getModuleProperties_ =
        reinterpret_cast<GetModulePropertiesFunction>(properties);
    makeModule_ = reinterpret_cast<MakeModuleFunction>(make);
  } else {
    eventMain_ = reinterpret_cast<eventframe::MainFunction>(eventMain);
  }
}

std::string PluginFile::refusal(const std::string& path) {
#if defined(_WIN32)
  (void)path;
  return {};
#else
  return path.empty() ? std::string() : loadRefusal(asFilePath(path));
#endif
}

const char* PluginFile::fileKind(unsigned mode) {
#if defined(_WIN32)
  (void)mode;
#else
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
#endif
  return "a special file";
}

void PluginFile::probe(const std::string& path, double seconds) {
#if defined(_WIN32)
  (void)path;
  (void)seconds;
#else
  const std::string prefix = "cannot load plug-in file '" + path + "': ";
  if (path.empty()) {
    throw LoadError("cannot load plug-in file: the path is empty");
  }
  // What can be told from the file is told without a child.
  const std::string refusal = loadRefusal(asFilePath(path));
  if (!refusal.empty()) {
    throw LoadError(prefix + refusal);
  }
  // The child loads the file as the caller would and reports the load
  // error, if any. It is left loaded: the child ends without running the
  // file's static destructors, which are no part of loading it.
  const ChildEnd end = runInChildProcess(
      [&] {
        try {
          probedInChild = new PluginFile(path);
          return std::string();
        } catch (const std::exception& error) {
          return std::string(error.what());
        }
      },
      seconds);
  if (!end.started) {
    throw LoadError(prefix +
                    "cannot open it in a child process first: " + end.message);
  }
  if (end.timedOut) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g s", seconds);
    throw LoadError(prefix + "the plug-in did not finish loading within " +
                    limit);
  }
  if (end.signal != 0) {
    throw LoadError(prefix + "the plug-in crashed while loading (" +
                    signalAbbreviation(end.signal) + ")");
  }
  if (!end.reported) {
    throw LoadError(prefix +
                    "the plug-in ended the process while loading (exit "
                    "status " +
                    std::to_string(end.exitStatus) + ")");
  }
  if (!end.message.empty()) {
    throw LoadError(end.message);
  }
#endif
}

PluginFile::PluginFile(const std::string& path, Edition expected)
    : PluginFile(path) {
  if (edition_ != expected) {
    // The target constructor has finished, so the destructor runs and the
    // file is unloaded.
    throw LoadError("plug-in file '" + path + "' is of the " +
                    editionName(edition_) + ", not the " +
                    editionName(expected));
  }
}

PluginFile::~PluginFile() = default;

int PluginFile::liveInstances() const {
  return library_ ? static_cast<int>(library_.use_count()) - 1 : 0;
}

GetModulePropertiesFunction PluginFile::getModuleProperties() const {
  return getModuleProperties_;
}

MakeModuleFunction PluginFile::makeModule() const { return makeModule_; }

eventframe::MainFunction PluginFile::eventMain() const { return eventMain_; }

void* PluginFile::symbol(const char* name) const {
  if (!library_ || name == nullptr) {
    return nullptr;
  }
  return findSymbol(library_.get(), name);
}

}  // namespace host
