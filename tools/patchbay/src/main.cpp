// patchbay: describe plug-in files, list them, check them, and render
// patches of wired modules to audio.
//
// Exit status: 0 on success, 1 when a render, a description or a check
// failed, 2 on a usage error, 128 + N when signal N stopped a render (130
// for Ctrl-C). Every error begins "patchbay: error: ".
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "builtins_list.h"
#include "describe.h"
#include "engine/patch.h"
#include "graph.h"

#ifdef KETRA_PATCHBAY_WITH_RENDER
#include "render.h"
#endif
#ifdef KETRA_PATCHBAY_WITH_VALIDATOR
#include "validator/command_line.h"
#endif
#ifdef KETRA_PATCHBAY_WITH_PLAY
#include "play.h"
#endif
#ifdef KETRA_PATCHBAY_WITH_LV2
#include "lv2_export.h"
#endif

namespace {

// Used instead of CLI11's own exit codes, so that scripts see one status for any command line that
// does not parse.
constexpr int kUsageError = 2;

// A number from the command line within the limits a patch has for it, so
// that a value out of range is a usage error named after its option.
// A limit as the messages show it: whole numbers in full.
std::string limitText(double limit) {
  // The bound of 1e15 keeps the cast well inside long long, and doubles of that size still hold
  // whole numbers exactly. UINT32_MAX thus reads 4294967295 in a message, with every digit, while
  // 0.5 goes to CLI11's formatting.
  if (limit == std::floor(limit) && std::fabs(limit) < 1e15) {
    return std::to_string(static_cast<long long>(limit));
  }
  return CLI::detail::to_string(limit);
}

// Builds a CLI11 check for a number between two limits. The upper limit is always allowed; the
// lower one only with lowestAllowed, and the wording follows: 0 to 10 reads "a number from 0 to
// 10" or "a number above 0 and up to 10". The description is help text only and may be empty. The
// attribute is there because the callers are inside the render block, which a build can leave out.
[[maybe_unused]] CLI::Validator numberWithin(double lowest, bool lowestAllowed,
                                             double highest, bool whole,
                                             const std::string& description) {
  const std::string expected =
      std::string(whole ? "a whole number" : "a number") +
      (lowestAllowed ? " from " : " above ") + limitText(lowest) +
      (lowestAllowed ? " to " : " and up to ") + limitText(highest);
  // Captured by value, since CLI11 keeps the check and runs it during parsing, long after this
  // function's arguments are gone.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // The whole text must be a number: empty text leaves end at the start, and "12x" leaves it
        // at the x. "1e3" passes as 1000, and "44100.5" fails where a whole number is wanted.
        // "nan" fails too, because each comparison with it is false.
        const bool fits = end != text.c_str() && *end == '\0' &&
                          (lowestAllowed ? value >= lowest : value > lowest) &&
                          value <= highest &&
                          (!whole || value == std::floor(value));
        // CLI11 takes an empty string as accepted and any other as the error message, to which it
        // adds the option's name.
        return fits ? std::string() : "must be " + expected + ", not " + text;
      },
      description);
}

#ifdef KETRA_PATCHBAY_WITH_RENDER
// The render command and its options, each within the patch limits.
CLI::App* addRenderCommand(CLI::App& app, patchbay::RenderRequest& request) {
  // The options hold references to the request's fields and write to them during parsing, so the
  // request must outlive the parse; main keeps it as a local for that. A field whose option is not
  // given keeps the value the struct started with.
  CLI::App* render = app.add_subcommand(
      "render",
      "Render a patch offline to a sound file (and a MIDI file and a "
      "plot)");
  render->footer(
      "A patch is a TOML file of [modules.NAME] tables (plugin = \"FILE\" or "
      "builtin = \"KIND\", and pin settings), [cables] and [output]; the "
      "README's \"Patches\" section describes it, `patchbay builtins` lists "
      "the built-ins, and examples/ has a patch for each module.");
  // A missing patch is caught while parsing, so it ends as a usage error before any rendering
  // begins.
  render->add_option("PATCH", request.patch, "the patch file (TOML)")
      ->required()
      ->check(CLI::ExistingFile);
  render->add_option(
      "-o,--output", request.wavPath,
      "the sound file: .wav, .flac, .ogg or .aiff (default: the patch "
      "file's name with .wav, in the current folder)");
  using Limits = engine::PatchLimits;
  // Zero itself is refused, as the lower limit is open here, while the longest length is still
  // accepted.
  render->add_option("--seconds", request.seconds, "length to render")
      ->check(numberWithin(0.0, false, Limits::kLongestSeconds, false,
                           "SECONDS in (0 - " +
                               CLI::detail::to_string(Limits::kLongestSeconds) +
                               "]"));
  // The limits are in the option's text already, so the check gets an empty description and adds
  // nothing to the help; its error message still names the range.
  render
      ->add_option("--sample-rate", request.sampleRate,
                   "samples a second: a whole number from " +
                       limitText(Limits::kLowestRate) + " to " +
                       limitText(Limits::kHighestRate))
      ->type_name("HZ")
      ->check(numberWithin(Limits::kLowestRate, true, Limits::kHighestRate,
                           true, ""));
  render->add_option("--block-size", request.blockSize, "samples a block")
      ->check(CLI::Range(Limits::kSmallestBlock, Limits::kLargestBlock));
  // Compared as text, because "float" is one of the choices; "024" is therefore refused although
  // it equals 24 as a number.
  render
      ->add_option("--bits", request.bits,
                   "the sample format: 16, 24, 32 or float (default: float "
                   "for WAV, 24 for FLAC and AIFF)")
      ->check(CLI::IsMember({"16", "24", "32", "float"}));
  // The exclamation mark makes this a negative flag: giving --no-dither stores false in
  // request.dither.
  render->add_flag("!--no-dither", request.dither,
                   "no TPDF dither of 16-bit samples");
  // With zero or one value allowed, a bare --normalize takes the default of -1. A word right after
  // it is read as its value, so "--normalize song.toml" would fail the range check instead of
  // naming the patch; hence the advice in the help.
  render
      ->add_option("--normalize", request.normalize,
                   "scale the sound so that its peak is DBFS (-1 when none "
                   "is given; write --normalize=-3, or put it after the "
                   "patch)")
      ->expected(0, 1)
      ->default_str("-1")
      ->type_name("[DBFS]")
      ->check(CLI::Range(-100.0, 0.0));
  render->add_option(
      "--plot", request.plotPath,
      "a picture of the waveform and its spectrum: .png, .svg or "
      ".pdf");
  render->add_option("--midi-out", request.midiPath,
                     "a MIDI file of the patch's MIDI output");
  // Checks only the form. The split is at the first equals sign, so a file name may contain more
  // of them: "keys=a=b.mid" passes, while "=a.mid" and "keys=" fail for an empty half. Whether the
  // file exists is not looked at here.
  const CLI::Validator moduleAndFile(
      [](std::string& text) {
        const size_t equals = text.find('=');
        return equals == std::string::npos || equals == 0 ||
                       equals + 1 == text.size()
                   ? std::string("must be MODULE=FILE, not \"") + text + "\""
                   : std::string();
      },
      "MODULE=FILE");
  render
      ->add_option("--midi-in", request.midiInputs,
                   "play a MIDI file into the patch's midi-in module "
                   "MODULE (repeatable)")
      ->check(moduleAndFile)
      ->type_name("MODULE=FILE.mid");
  render
      ->add_option("--audio-in", request.audioInputs,
                   "play a sound file into the patch's audio-in module "
                   "MODULE, mixed down to mono (repeatable)")
      ->check(moduleAndFile)
      ->type_name("MODULE=FILE.wav");
  render
      ->add_option("--set", request.settings,
                   "a setting over the patch's own, written as in the patch: "
                   "--set osc.Wave=Saw, --set lfo.rate=0.5 (repeatable)")
      ->type_name("MODULE.PIN=VALUE");
  // The range is that of an unsigned 32-bit number, so -1 is refused here with a message rather
  // than wrapped to a large seed.
  render
      ->add_option("--seed", request.seed,
                   "seed the C library's generator (the plug-ins' noise and "
                   "random orders) with N, over the patch's seed")
      ->type_name("N")
      ->check(numberWithin(0, true, UINT32_MAX, true, ""));
  render->add_flag("-q,--quiet", request.quiet,
                   "no summary line and no progress bar; errors and warnings "
                   "still go to standard error");
  // One value each time a repeatable option is given, so that the patch
  // after it is not taken for another.
  for (const char* repeatable : {"--midi-in", "--audio-in", "--set"}) {
    // One value is taken per use, and TakeAll gathers the uses: "--set osc.Wave=Saw --set
    // lfo.rate=0.5 song.toml" gives two settings and leaves song.toml as the patch. The names must
    // match options added above, since get_option throws for one it does not know.
    render->get_option(repeatable)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
  }
  return render;
}
#endif

// A first word that names no command would otherwise be told only that a
// command is required: says so, with the closest commands. True when it
// did.
bool reportUnknownCommand(CLI::App& app, int argc, char** argv) {
  // A leading dash means an option such as --help or --version, and no argument at all means there
  // is no word to name; both are left to CLI11.
  if (argc <= 1 || argv[1][0] == '-') return false;
  std::vector<std::string> commands;
  // The empty filter asks for every registered command; the call without arguments would list only
  // those already parsed, which is none at this point. So this has to run after all commands are
  // added, and it knows just those this build includes.
  for (const CLI::App* command : app.get_subcommands({})) {
    commands.push_back(command->get_name());
  }
  if (std::find(commands.begin(), commands.end(), argv[1]) != commands.end()) {
    return false;
  }
  std::cerr << "patchbay: error: unknown command \"" << argv[1]
            << "\"; the commands, closest first: "
            << engine::joinedNames(engine::closestNames(argv[1], commands))
            << "\nRun with --help for more information.\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "patchbay: describe plug-in files and render patches of wired "
      "modules to audio"};
  // Exactly one command must be given, which is what lets the chain of parsed() tests below pick a
  // single branch.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("patchbay ") + KETRA_VERSION);
  // CLI11's own messages ("PATCH: File does not exist") read as every other
  // error of patchbay's.
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    // CLI11 calls this from exit() to word a failed parse; the text goes to standard error there.
    return std::string("patchbay: error: ") + error.what() +
           "\nRun with --help for more information.\n";
  });

  // CLI11 keeps references to these variables and fills them in parse(), so they live in main next
  // to the app. The same holds for the request structs further down.
  std::vector<std::string> infoFiles;
  bool infoJson = false;
  CLI::App* info = app.add_subcommand(
      "info",
      "What a host learns from plug-in files: edition, names, about "
      "text, frame version and pins");
  info->add_option("NAME", infoFiles,
                   "plug-in files (.sem, .sep); or a built-in's kind (lfo), "
                   "or a plug-in on the search path by its file name, its "
                   "stem (\"Ketra Rennet\") or its module's name (\"Ketra "
                   "Biquad 1\")")
      ->required();
  info->add_flag("--json", infoJson, "one JSON document");

  bool builtinsJson = false;
  CLI::App* builtins = app.add_subcommand(
      "builtins", "The built-in modules a patch may use: settings and pins");
  builtins->add_flag("--json", builtinsJson, "one JSON document");

  std::string graphPatch;
  CLI::App* graph = app.add_subcommand(
      "graph",
      "Print a patch as a Graphviz DOT graph: its modules, pins and cables "
      "(draw it with dot -Tsvg)");
  graph->add_option("PATCH", graphPatch, "the patch file (TOML)")
      ->required()
      ->check(CLI::ExistingFile);

  std::vector<std::string> listFolders;
  bool listJson = false;
  CLI::App* list = app.add_subcommand(
      "list",
      "Every plug-in file in the folders, or on the search path "
      "(KETRA_PLUGIN_PATH, then the build's plugins/ folder)");
  list->add_option("DIR", listFolders, "folders to look in");
  list->add_flag("--json", listJson, "one JSON document");

#ifdef KETRA_PATCHBAY_WITH_RENDER
  patchbay::RenderRequest request;
  CLI::App* render = addRenderCommand(app, request);
#endif

#ifdef KETRA_PATCHBAY_WITH_PLAY
  patchbay::PlayRequest playRequest;
  CLI::App* play = patchbay::addPlayCommand(app, playRequest);
#endif

#ifdef KETRA_PATCHBAY_WITH_LV2
  patchbay::Lv2Request lv2Request;
  CLI::App* lv2 = patchbay::addLv2Command(app, lv2Request);
#endif

#ifdef KETRA_PATCHBAY_WITH_VALIDATOR
  validator::CommandLine validateLine;
  CLI::App* validate = app.add_subcommand(
      "validate", "Check plug-in files for conformance and robustness");
  validator::addCommandLine(*validate, validateLine);
  validateLine.options.errorPrefix = "patchbay: error: ";
#endif

  // Comes after the last command is added, so that the suggestions are complete, and before the
  // parse, whose own message would hide the unknown word.
  if (reportUnknownCommand(app, argc, argv)) {
    return kUsageError;
  }
  try {
    // CLI11 reports help and version requests by throwing as well. Those types derive from
    // ParseError, so their handlers must stand before the general one, or --help would end with
    // the usage status.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& error) {
    // exit() is called for the message it prints; its return value, a code of CLI11's own, is
    // dropped in favour of the documented 2.
    app.exit(error);
    return kUsageError;
  }

  // From here on the parse has succeeded, and the chosen command's return value becomes the exit
  // status of the process.
  if (info->parsed()) {
    return patchbay::describeFiles(infoFiles, infoJson, std::cout, std::cerr);
  }
  if (list->parsed()) {
    return patchbay::listPlugins(listFolders, listJson, std::cout, std::cerr);
  }
  if (graph->parsed()) {
    return patchbay::printGraph(graphPatch, std::cout, std::cerr);
  }
  if (builtins->parsed()) {
    return patchbay::listBuiltins(builtinsJson, std::cout);
  }
#ifdef KETRA_PATCHBAY_WITH_RENDER
  if (render->parsed()) {
    // The progress bar is drawn only on a terminal, so that standard error sent to a file or a
    // pipe holds messages alone. It is set here because no option controls it directly.
    request.progress = isatty(STDERR_FILENO) != 0;
    return patchbay::renderPatch(request, std::cout, std::cerr);
  }
#endif
#ifdef KETRA_PATCHBAY_WITH_PLAY
  if (play->parsed()) {
    return patchbay::playPatch(playRequest, std::cout, std::cerr);
  }
#endif
#ifdef KETRA_PATCHBAY_WITH_LV2
  if (lv2->parsed()) {
    return patchbay::exportLv2(lv2Request, std::cout, std::cerr);
  }
#endif
#ifdef KETRA_PATCHBAY_WITH_VALIDATOR
  if (validate->parsed()) {
    return validator::runCommandLine(validateLine, std::cout);
  }
#endif
  // Reached only if a registered command had no branch above; a new command needs one, inside the
  // same build condition as its registration.
  return kUsageError;
}
