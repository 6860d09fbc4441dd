// What patch text must be before the TOML parser sees it. The parser
// recurses once for every part of a dotted key and every table it opens, so
// a key of thousands of parts overflows the stack, and it cannot be trusted
// with bytes that are not UTF-8. These checks read the text once, with a
// scanner that knows TOML's strings, comments and brackets well enough to
// tell keys from values, and throw PatchError at the place of the fault.
#ifndef ENGINE_PATCH_TEXT_H
#define ENGINE_PATCH_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

// Limits far beyond what any patch needs ([modules.NAME] and a pin name
// are three parts, a sequence's notes four tables deep).
inline constexpr int kMaxKeyParts = 32;        // a.b.c is 3
inline constexpr size_t kMaxKeyLength = 1024;  // bytes, quotes included
inline constexpr int kMaxValueNesting = 32;    // arrays and inline tables
inline constexpr int kMaxTableDepth = 64;      // all of these together

// Throws PatchError ("FILE:LINE:COLUMN: what is wrong") when `text` is not
// UTF-8, or a key or a value nests beyond the limits above. Text that
// passes may still be bad TOML, which the parser reports.
void checkPatchText(std::string_view text, const std::string& path);

}  // namespace engine

#endif  // ENGINE_PATCH_TEXT_H
