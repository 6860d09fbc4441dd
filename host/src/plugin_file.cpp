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

#include <cstring>
#include <fstream>
#include <vector>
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

// The bytes an ELF file must hold for what its headers describe: the
// program header table and every segment's file contents. Mapping a segment
// that reaches past the end of a truncated file would raise SIGBUS inside
// the loader, so such a file is refused before it is opened. 0 when the
// file is no ELF file (the loader then says what is wrong with it).
template <class Header, class ProgramHeader>
uint64_t elfBytesNeeded(const std::vector<char>& bytes, uint64_t fileSize) {
  Header header;
  if (bytes.size() < sizeof header) {
    return sizeof header;
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  uint64_t needed =
      static_cast<uint64_t>(header.e_phoff) +
      static_cast<uint64_t>(header.e_phnum) * sizeof(ProgramHeader);
  if (needed > fileSize || header.e_phentsize != sizeof(ProgramHeader)) {
    return needed > fileSize ? needed : 0;
  }
  for (uint32_t i = 0; i < header.e_phnum; ++i) {
    ProgramHeader segment;
    const uint64_t at = header.e_phoff + uint64_t{i} * sizeof segment;
    if (at + sizeof segment > bytes.size()) {
      return at + sizeof segment;
    }
    std::memcpy(&segment, bytes.data() + at, sizeof segment);
    if (segment.p_type == PT_LOAD) {
      const uint64_t end = static_cast<uint64_t>(segment.p_offset) +
                           static_cast<uint64_t>(segment.p_filesz);
      if (end > needed) {
        needed = end;
      }
    }
  }
  return needed;
}

// Why the file cannot be handed to the loader, or an empty text.
std::string truncatedElfReason(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) {
    return {};  // the loader names a missing or unreadable file
  }
  const auto size = static_cast<uint64_t>(in.tellg());
  // The headers lie at the start; 64 KiB holds them in every file we make.
  std::vector<char> bytes(static_cast<size_t>(std::min<uint64_t>(size, 65536)));
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (bytes.size() < EI_NIDENT ||
      std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return {};
  }
  const uint64_t needed =
      bytes[EI_CLASS] == ELFCLASS64
          ? elfBytesNeeded<Elf64_Ehdr, Elf64_Phdr>(bytes, size)
          : elfBytesNeeded<Elf32_Ehdr, Elf32_Phdr>(bytes, size);
  if (needed > size) {
    return "the file is damaged or truncated: its headers describe " +
           std::to_string(needed) + " bytes but it holds " +
           std::to_string(size);
  }
  return {};
}

void* openLibrary(const std::string& path, std::string& error) {
  // A name without a slash would be searched for on the library path;
  // a plug-in file is always meant as a file.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  error = truncatedElfReason(file);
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
