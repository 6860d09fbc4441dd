#include <fontconfig/fontconfig.h>

#include <memory>
#include <string>

#include "plot.h"

namespace patchbay {

namespace {

struct CharSetDeleter {
  void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};
struct PatternDeleter {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FontSetDeleter {
  void operator()(FcFontSet* fonts) const { FcFontSetDestroy(fonts); }
};

// The characters the plot draws: the text's (its control characters are
// not drawn) and the printable ASCII of the axes' labels and numbers.
std::unique_ptr<FcCharSet, CharSetDeleter> charactersDrawn(
    const std::string& text) {
  std::unique_ptr<FcCharSet, CharSetDeleter> set(FcCharSetCreate());
  for (FcChar32 c = 0x21; c < 0x7f; ++c) FcCharSetAddChar(set.get(), c);
  const auto* bytes = reinterpret_cast<const FcChar8*>(text.data());
  int left = static_cast<int>(text.size());
  while (left > 0) {
    FcChar32 character = 0;
    const int length = FcUtf8ToUcs4(bytes, &character, left);
    if (length <= 0) break;  // not UTF-8 from here on
    if (character >= 0x20 && character != 0x7f) {
      FcCharSetAddChar(set.get(), character);
    }
    bytes += length;
    left -= length;
  }
  return set;
}

// A family name goes into the drawing library's text markup as it is.
bool fitsMarkup(const std::string& family) {
  return !family.empty() &&
         family.find_first_of("&<>\"',") == std::string::npos;
}

}  // namespace

std::string plotFontFamily(const std::string& text) {
  FcConfig* config = FcConfigGetCurrent();  // loads the configuration once
  const auto needed = charactersDrawn(text);
  std::unique_ptr<FcPattern, PatternDeleter> pattern(
      FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
  if (config == nullptr || pattern == nullptr) return "sans";
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcFontSet, FontSetDeleter> fonts(
      FcFontSort(config, pattern.get(), FcFalse, nullptr, &result));
  if (fonts == nullptr) return "sans";
  // The fonts in the order fontconfig prefers for sans-serif text: the
  // first that has every character, else the one that has the most (the
  // rest then fall back to other fonts, glyph by glyph).
  std::string best = "sans";
  FcChar32 bestCount = 0;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcCharSet* has = nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &has) !=
            FcResultMatch ||
        FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) !=
            FcResultMatch) {
      continue;
    }
    const std::string name(reinterpret_cast<const char*>(family));
    if (!fitsMarkup(name)) continue;
    if (FcCharSetIsSubset(needed.get(), has)) return name;
    const FcChar32 count = FcCharSetIntersectCount(needed.get(), has);
    if (count > bestCount) {
      best = name;
      bestCount = count;
    }
  }
  return best;
}

}  // namespace patchbay
