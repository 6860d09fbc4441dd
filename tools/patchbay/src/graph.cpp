#include "graph.h"

#include <string>
#include <vector>

#include "engine/search_path.h"

namespace patchbay {

namespace {

// A DOT quoted string of label text whose backslashes are escapes
// already (a record's, or escaped by labelText): quotes escaped.
std::string quoted(const std::string& escaped) {
  std::string out = "\"";
  for (const char c : escaped) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Plain text for a label: a backslash stands for itself, a line break
// ends the line.
std::string labelText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// Text inside a record label, where braces, bars, angle brackets, spaces
// and backslashes mean something: each escaped.
std::string recordText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '{' || c == '}' || c == '|' || c == '<' || c == '>' || c == '\\' ||
        c == ' ') {
      out += '\\';
    }
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A record's port name: the pin's index, which is unique and needs no
// escaping.
std::string port(bool input, int32_t pin) {
  return (input ? "i" : "o") + std::to_string(pin);
}

// A module's node: by its index, so that no name needs escaping.
std::string nodeOf(int32_t module) { return "m" + std::to_string(module); }

}  // namespace

void writeGraph(engine::Patch& patch, std::ostream& out) {
  engine::Engine& engine = *patch.engine;
  out << "digraph " << quoted(labelText(patch.name)) << " {\n"
      << "  rankdir=LR;\n"
      << "  node [shape=record, fontname=\"sans-serif\"];\n"
      << "  edge [fontname=\"sans-serif\"];\n";
  for (int32_t module = 0; module < engine.moduleCount(); ++module) {
    engine::Node& node = engine.node(module);
    std::string inputs;
    std::string outputs;
    const std::vector<engine::ModulePin>& pins = node.pins();
    for (size_t i = 0; i < pins.size(); ++i) {
      const bool input = pins[i].isInput();
      std::string& side = input ? inputs : outputs;
      if (!side.empty()) side += "|";
      side += "<" + port(input, static_cast<int32_t>(i)) + "> " +
              recordText(pins[i].name);
    }
    const std::string title = recordText(engine.moduleName(module)) + "\\n" +
                              recordText("(" + node.kindName() + ")");
    std::string label = "{";
    if (!inputs.empty()) label += "{" + inputs + "}|";
    label += title;
    if (!outputs.empty()) label += "|{" + outputs + "}";
    label += "}";
    out << "  " << nodeOf(module) << " [label=" << quoted(label) << "];\n";
  }
  for (int32_t module = 0; module < engine.moduleCount(); ++module) {
    const std::vector<engine::ModulePin>& pins = engine.node(module).pins();
    for (size_t i = 0; i < pins.size(); ++i) {
      if (!pins[i].isInput()) continue;
      const engine::PinRef input{module, static_cast<int32_t>(i)};
      const engine::PinRef source = engine.sourceOf(input);
      if (source.module < 0) continue;
      out << "  " << nodeOf(source.module) << ":" << port(false, source.pin)
          << ":e -> " << nodeOf(module) << ":" << port(true, input.pin)
          << ":w;\n";
    }
  }
  // Where the outputs go.
  auto files = [&](const char* id, const char* label,
                   const std::vector<engine::PinRef>& outputs,
                   const std::vector<std::string>& channels) {
    if (outputs.empty()) return;
    out << "  " << id << " [shape=note, label=" << quoted(label) << "];\n";
    for (size_t i = 0; i < outputs.size(); ++i) {
      out << "  " << nodeOf(outputs[i].module) << ":"
          << port(false, outputs[i].pin) << ":e -> " << id;
      if (i < channels.size()) out << " [label=" << quoted(channels[i]) << "]";
      out << ";\n";
    }
  };
  const std::vector<std::string> channels =
      patch.audioOutputs.size() == 2 ? std::vector<std::string>{"left", "right"}
                                     : std::vector<std::string>{};
  files("wav", "sound file", patch.audioOutputs, channels);
  files("midi", "MIDI file", patch.midiOutputs, {});
  out << "}\n";
}

int printGraph(const std::string& patchPath, std::ostream& out,
               std::ostream& errors) {
  try {
    engine::PatchOptions options;
    options.pluginFolders = engine::defaultPluginFolders();
    engine::Patch patch = engine::loadPatch(patchPath, options);
    writeGraph(patch, out);
    return 0;
  } catch (const std::exception& error) {
    errors << "patchbay: error: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace patchbay
