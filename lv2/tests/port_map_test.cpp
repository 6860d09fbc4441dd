// Port maps: the mainstream symbols hosts keep sessions by, the plain
// mapping of any plug-in file, overlays and bundle indexes that are refused
// with the place of the fault, and the descriptions written from a map.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "ketra_lv2/bundle.h"
#include "lv2_host.h"

namespace lv2_test {
namespace {

using ketra_lv2::PortType;

// Each call reads the bundle's index again and maps the entry whose URI matches exactly. An
// unlisted URI throws, which gtest reports as a failure carrying the URI, so callers need no check
// of their own. The map comes back by value, and the tests keep it in a local for as long as they
// use ports found in it.
ketra_lv2::PluginMap bundleMap(const std::string& uri) {
  for (const ketra_lv2::BundleEntry& entry :
       ketra_lv2::readBundleIndex(bundleDir())) {
    if (entry.uri == uri) return ketra_lv2::mapModuleEntry(bundleDir(), entry);
  }
  throw std::runtime_error(uri + " not in the bundle");
}

// Writes the map's ports in order as one line of text, so a single comparison checks symbols,
// types, directions and order together. An input ends in "<" and an output in ">", as in
// "midi_in:atom< out:audio>".
std::string portList(const ketra_lv2::PluginMap& map) {
  std::string list;
  for (const ketra_lv2::Port& port : map.ports) {
    // Everything but the three types named here prints as "atom", so a further PortType would need
    // its own branch to be told apart.
    const char* type = port.type == PortType::Audio     ? "audio"
                       : port.type == PortType::Cv      ? "cv"
                       : port.type == PortType::Control ? "control"
                                                        : "atom";
    // The separator goes in only once the list has text, because the comparison is exact and a
    // leading space would fail it. The inner parentheses are needed since ?: binds more loosely
    // than +.
    list += (list.empty() ? "" : " ") + port.symbol + ":" + type +
            (port.input ? "<" : ">");
  }
  return list;
}

// The symbols are the plug-ins' stable identity in every host's sessions.
TEST(Lv2PortMap, EditionsHaveTheirPortsInPinOrder) {
  struct Case {
    const char* uri;
    // Expected text in the form portList writes. In marrow, clock and division come after the
    // outputs, and marrow-cv does not have them.
    const char* ports;
  } cases[] = {
      {"urn:ketra:calder",
       "frequency:control< sync:audio< wave:control< on:control< out:audio>"},
      {"urn:ketra:rennet",
       "in:audio< cutoff:control< resonance:control< type:control< "
       "out:audio>"},
      {"urn:ketra:granor",
       "in:audio< bits:control< downsample:control< out:audio>"},
      {"urn:ketra:marrow",
       "midi_in:atom< gate:audio< on:control< mode:control< midi_out:atom> "
       "pulse:audio> clock:control< division:control<"},
      {"urn:ketra:calder-cv",
       "pitch:cv< sync:cv< wave:control< on_off:control< output:cv>"},
      {"urn:ketra:rennet-cv",
       "signal:cv< pitch:cv< resonance:cv< type:control< output:cv>"},
      {"urn:ketra:granor-cv", "signal:cv< bits:cv< downsample:cv< output:cv>"},
      {"urn:ketra:marrow-cv",
       "midi_in:atom< gate:cv< on_off:control< mode:control< midi_out:atom> "
       "pulse_out:cv>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(portList(bundleMap(c.uri)), c.ports) << c.uri;
  }
}

// What the mainstream controls offer: the module's list labels, the
// issue's ranges, defaults that select what the module starts with.
TEST(Lv2PortMap, MainstreamControls) {
  const ketra_lv2::PluginMap calder = bundleMap("urn:ketra:calder");
  const ketra_lv2::Port& frequency = *calder.find("frequency");
  EXPECT_EQ(frequency.conversion, ketra_lv2::Conversion::Pitch);
  // The range spans nine octaves, 13.75 * 2^9 = 7040, and the default lies five octaves up, 13.75
  // * 2^5 = 440. At a tenth per octave the pitch conversion turns these into 0.0, 0.9 and 0.5.
  EXPECT_EQ(frequency.minimum, 13.75f);
  EXPECT_EQ(frequency.maximum, 7040.0f);
  EXPECT_EQ(frequency.defaultValue, 440.0f);
  EXPECT_TRUE(frequency.logarithmic);
  const ketra_lv2::Port& wave = *calder.find("wave");
  // An assertion that ends the test, because indexing a shorter list below would be undefined. The
  // entry at index 1 has the value 2, so a point's value is not its position.
  ASSERT_EQ(wave.scalePoints.size(), 7u);
  EXPECT_EQ(wave.scalePoints[1].label, "Saw");
  EXPECT_EQ(wave.scalePoints[1].value, 2.0f);
  EXPECT_TRUE(calder.find("on")->toggled);
  EXPECT_EQ(calder.find("on")->defaultValue, 1.0f);
  // An optional port may be left unconnected by the host, as the lifecycle tests do with sync.
  EXPECT_TRUE(calder.find("sync")->optional);

  const ketra_lv2::PluginMap granor = bundleMap("urn:ketra:granor");
  // With the Tenths conversion the host sees whole numbers and the module gets a tenth of them: 16
  // bits become 1.6, and a downsample of 40 becomes 4.0, the maximum the -cv edition shows
  // directly.
  for (const char* symbol : {"bits", "downsample"}) {
    EXPECT_TRUE(granor.find(symbol)->integer) << symbol;
    EXPECT_EQ(granor.find(symbol)->conversion, ketra_lv2::Conversion::Tenths);
  }
  EXPECT_EQ(granor.find("bits")->maximum, 16.0f);
  EXPECT_EQ(granor.find("downsample")->maximum, 40.0f);

  const ketra_lv2::PluginMap rennet = bundleMap("urn:ketra:rennet");
  const ketra_lv2::Port& type = *rennet.find("type");
  ASSERT_EQ(type.scalePoints.size(), 2u);
  EXPECT_EQ(type.scalePoints[0].label, "Low Pass");
  EXPECT_EQ(type.scalePoints[1].value, 2.0f);

  const ketra_lv2::PluginMap marrow = bundleMap("urn:ketra:marrow");
  // With midiNotes set, a 0x8n message releases its note. The -cv edition checked below leaves it
  // unset and hands messages on as they come.
  EXPECT_TRUE(marrow.find("midi_in")->midiNotes);
  EXPECT_TRUE(marrow.find("gate")->clocked);
  std::vector<float> divisions;
  for (const auto& point : marrow.find("division")->scalePoints) {
    divisions.push_back(point.value);
  }
  // Order counts as well as content. The values divide a whole note: at 16, 120 beats a minute and
  // 48 kHz, a beat is 24000 samples and a step a quarter of that, 6000.
  EXPECT_EQ(divisions, (std::vector<float>{4, 8, 16, 32}));
  // The -cv edition: the module's own values and defaults (On/Off at Off).
  const ketra_lv2::PluginMap cv = bundleMap("urn:ketra:marrow-cv");
  EXPECT_FALSE(cv.find("midi_in")->midiNotes);
  EXPECT_EQ(cv.find("on_off")->defaultValue, 0.0f);
  const ketra_lv2::PluginMap crusherCv = bundleMap("urn:ketra:granor-cv");
  // The f suffix matters in these exact comparisons: the float nearest 1.6 is not equal to the
  // double 1.6.
  EXPECT_EQ(crusherCv.find("bits")->defaultValue, 1.6f);
  EXPECT_EQ(crusherCv.find("bits")->minimum, 0.1f);
  EXPECT_EQ(crusherCv.find("downsample")->maximum, 4.0f);
}

// Without an overlay any plug-in file of the format maps: valid, unique
// symbols, a port per pin, lists as enumerations.
TEST(Lv2PortMap, PlainMappingOfEveryPluginFile) {
  for (const char* file : {"Ketra Calder.sem", "Ketra Rennet.sem",
                           "Ketra Marrow Arpeggiator.sem", "Dorn-Granor.sep"}) {
    // The file is declared before the instance made from it, so the instance is destroyed first.
    host::PluginFile plugin(bundleDir() + "/" + file);
    host::Instance instance(plugin);
    const ketra_lv2::PluginMap map =
        ketra_lv2::mapModule("urn:test:plain", host::describeModule(plugin),
                             instance.pins(), nullptr);
    // Without an overlay no port is added or dropped. A mismatch ends the whole test, not just
    // this file's round.
    ASSERT_EQ(map.ports.size(), instance.pins().size()) << file;
    std::set<std::string> symbols;
    for (const ketra_lv2::Port& port : map.ports) {
      // insert reports false in its second member when the symbol is already in the set, which is
      // how a duplicate shows.
      EXPECT_TRUE(symbols.insert(port.symbol).second) << file << port.symbol;
      // A symbol counts as valid when symbolFor leaves it unchanged: "on_off" stays as it is,
      // while "On/Off" would come back different.
      EXPECT_EQ(ketra_lv2::symbolFor(port.symbol), port.symbol) << file;
      if (port.datatype == PIN_ENUM) {
        EXPECT_TRUE(port.enumeration) << file << " " << port.symbol;
        EXPECT_FALSE(port.scalePoints.empty());
      }
      if (port.datatype == PIN_AUDIO) {
        EXPECT_EQ(port.type, PortType::Audio);
      }
    }
    EXPECT_FALSE(map.hardRealTime) << "only an overlay declares it";
  }
}

// Pins of a module from elsewhere, as odd as the format allows: names
// twice or not at all, a malformed list, a default that is no choice, a
// datatype no module uses. Each still gets a port of a valid, unique
// symbol, and controls whose default lies within their range.
TEST(Lv2PortMap, PlainMappingOfOddPins) {
  // Builds a pin description by hand, so that mapping can be tried on pins no plug-in file has to
  // provide.
  auto pin = [](int32_t index, const char* name, int32_t direction,
                int32_t datatype, const char* defaultText,
                const char* extraText) {
    host::PinDescription description;
    description.index = index;
    description.name = name;
    description.info.direction = direction;
    description.info.datatype = datatype;
    // A null text leaves the field as the description starts out, since a string must not be made
    // from a null pointer.
    if (defaultText != nullptr) description.defaultText = defaultText;
    if (extraText != nullptr) description.extraText = extraText;
    return description;
  };
  const std::vector<host::PinDescription> pins = {
      pin(0, "Gain", PIN_INPUT, PIN_AUDIO, "5", nullptr),
      pin(1, "Gain", PIN_INPUT, PIN_AUDIO, nullptr, nullptr),
      pin(2, "", PIN_INPUT, PIN_ENUM, "1", "A=1,B"),
      pin(3, "Mode", PIN_INPUT, PIN_ENUM, "Z", "Low=4,High=9"),
      pin(4, "X", PIN_INPUT, 3, nullptr, nullptr),
      pin(5, "Level", PIN_INPUT, PIN_INT, "12", nullptr),
      pin(6, "Flag", PIN_INPUT, PIN_BOOL, "true", nullptr),
      pin(7, "MIDI", PIN_OUTPUT, PIN_MIDI, nullptr, nullptr),
  };
  // The quotes and the line break are there for the Turtle check below, where both must come out
  // escaped.
  host::ModuleText text;
  text.name = "Odd \"Module\"\nSecond line";
  const ketra_lv2::PluginMap map =
      ketra_lv2::mapModule("urn:test:odd", text, pins, nullptr);
  // The second "Gain" gets the suffix _2, counting uses of the name, as its index is 1. The
  // nameless pin is called after its index, pin_2, and not "port", which symbolFor gives for an
  // empty name. Datatype 3 ends up as a control.
  EXPECT_EQ(portList(map),
            "gain:audio< gain_2:audio< pin_2:control< mode:control< "
            "x:control< level:control< flag:control< midi:atom>");
  // Of the two entries in "A=1,B" just one becomes a scale point.
  EXPECT_EQ(map.find("pin_2")->scalePoints.size(), 1u);
  // "Z" is not among the choices, so the default becomes 4, the value of the first one, rather
  // than 0, which the list does not offer.
  EXPECT_EQ(map.find("mode")->defaultValue, 4.0f);
  EXPECT_EQ(map.find("level")->defaultValue, 12.0f);
  EXPECT_EQ(map.find("flag")->defaultValue, 1.0f);
  // The only MIDI pin here is an output, so an output alone is enough to need the URID map. The
  // description must then require the feature too, as checked below.
  EXPECT_TRUE(map.needsUridMap());
  const std::string turtle = ketra_lv2::pluginTurtle(map);
  EXPECT_NE(turtle.find("doap:name \"Odd \\\"Module\\\"\\nSecond line\""),
            std::string::npos)
      << turtle;
  EXPECT_NE(turtle.find("lv2:requiredFeature urid:map"), std::string::npos);
}

// Letters become lower case, a run of other characters becomes one underscore, and runs at either
// end are dropped. A leading digit gets an underscore in front, because an LV2 symbol may not
// start with a digit. In the last case the two bytes of the accented letter and the space form one
// run, giving "caf_out".
TEST(Lv2PortMap, SymbolsFromNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"MIDI In", "midi_in"},
      {"On/Off", "on_off"},
      {"Pulse Out", "pulse_out"},
      {"2nd Input", "_2nd_input"},
      {"", "port"},
      {"  Gain  ", "gain"},
      {"Caf\xc3\xa9 Out", "caf_out"}};
  for (const auto& [name, symbol] : cases) {
    EXPECT_EQ(ketra_lv2::symbolFor(name), symbol) << name;
  }
}

// An overlay that asks what a pin cannot do is refused, naming the file
// and the line or the pin.
TEST(Lv2PortMap, BadOverlaysAreRefusedWithTheirPlace) {
  host::PluginFile plugin(bundleDir() + "/Ketra Calder.sem");
  host::Instance instance(plugin);
  const host::ModuleText text = host::describeModule(plugin);
  struct Case {
    const char* overlay;
    // A fragment to be found anywhere in the error's text. Places read file:line:column, with the
    // column at the value: in the line symbol = "2pitch" the opening quote is the 10th character,
    // hence o.toml:2:10.
    const char* message;
  } cases[] = {
      {"[pins.Volume]\nsymbol = \"v\"\n", "no such pin"},
      {"[pins.Pitch]\nsymbol = \"2pitch\"\n", "o.toml:2:10: symbol"},
      {"[pins.Wave]\nconvert = \"pitch\"\n", "'convert' is for audio pins"},
      {"[pins.Pitch]\nport = \"control\"\nconvert = \"octaves\"\n",
       "o.toml:3:11: 'convert' is \"octaves\""},
      {"[pins.Output]\nport = \"control\"\n", "an output cannot be a control"},
      {"[pins.Pitch]\nport = \"control\"\nminimum = 5\nmaximum = 1\n",
       "minimum is not below"},
      {"[pins.Pitch]\nport = \"control\"\nminimum = 0\nlogarithmic = true\n",
       "logarithmic range"},
      {"[pins.Pitch]\ncolour = \"red\"\n", "unknown key 'colour'"},
      {"signals = \"midi\"\n", "'signals' is \"midi\""},
      {"[pins.Wave\n", "o.toml:1:"},
      {"[pins.Sync]\nsymbol = \"wave\"\n[pins.Wave]\nsymbol = \"wave\"\n",
       "is taken"},
      {"[presets.x]\nvolume = 3\n", "\"volume\" is no control input"},
  };
  for (const Case& c : cases) {
    // Parsing and mapping share one try because a fault may surface in either. The parser sees
    // only the text, so an unknown pin can be noticed only once mapModule has the module's pins.
    try {
      const ketra_lv2::Overlay overlay =
          ketra_lv2::parseOverlay(c.overlay, "o.toml");
      ketra_lv2::mapModule("urn:test:x", text, instance.pins(), &overlay);
      // Reached only if neither call threw. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted: " << c.overlay;
    } catch (const ketra_lv2::MapError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << error.what();
    }
  }
}

// An index names files of its own bundle only, each URI once.
TEST(Lv2PortMap, BundleIndexesAreChecked) {
  struct Case {
    const char* index;
    const char* message;  // null: accepted
  } cases[] = {
      {"[[plugin]]\nuri = \"urn:a:b\"\nfile = \"A.sem\"\n", nullptr},
      {"[[plugin]]\nuri = \"urn:a:b\"\nfile = \"../A.sem\"\n",
       "i.toml:3:8: 'file' is \"../A.sem\""},
      {"[[plugin]]\nuri = \"urn:a:b\"\nfile = \"/usr/lib/A.sem\"\n",
       "names a file of the bundle itself"},
      {"[[plugin]]\nuri = \"urn:a:b\"\npatch = \"sub/p.toml\"\n",
       "'patch' is \"sub/p.toml\""},
      {"[[plugin]]\nuri = \"urn:a:b\"\n", "either a 'file' or a 'patch'"},
      {"[[plugin]]\nuri = \"urn:a:b\"\nfile = \"A.sem\"\npatch = \"p.toml\"\n",
       "either a 'file' or a 'patch'"},
      {"[[plugin]]\nuri = \"a b\"\nfile = \"A.sem\"\n", "needs a 'uri'"},
      {"[[plugin]]\nuri = \"urn:a:b\"\nfile = \"A.sem\"\n[[plugin]]\nuri = "
       "\"urn:a:b\"\nfile = \"B.sem\"\n",
       "listed twice"},
      {"title = 3\n", "lists no [[plugin]]"},
      {"[[plugin]\nuri = \"urn:a:b\"\n", "i.toml:1:"},
  };
  for (const Case& c : cases) {
    try {
      ketra_lv2::parseBundleIndex(c.index, "i.toml");
      // Getting here means the index was accepted, which is right only for a case without a
      // message.
      EXPECT_EQ(c.message, nullptr) << "accepted: " << c.index;
    } catch (const ketra_lv2::MapError& error) {
      // Has to come before the search below, as passing a null pointer to find would be undefined.
      // It also reports an index that should have been accepted.
      ASSERT_NE(c.message, nullptr) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << error.what();
    }
  }
}

// A file that cannot be read is named with what it should have been.
TEST(Lv2PortMap, UnreadableFilesAreNamed) {
  // The same string builds both the path and the expected message, so a doubled slash after the
  // temporary directory does no harm.
  const std::string missing = testing::TempDir() + "/no-such-bundle";
  struct Case {
    // A std::function lets readers with different return types share one loop. The lambdas hold
    // the path by reference, so it must outlive the cases.
    std::function<void()> read;
    std::string message;
  } cases[] = {
      {[&] { ketra_lv2::readOverlay(missing + "/o.toml"); },
       missing + "/o.toml: cannot read the overlay"},
      {[&] { ketra_lv2::readBundleIndex(missing); },
       missing + "/plugins.toml: cannot read the bundle's index"},
  };
  for (const Case& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << "read: " << c.message;
    } catch (const ketra_lv2::MapError& error) {
      // Compares the whole message, not a fragment, so the path and the wording must both match.
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

// Two URIs whose last parts match get descriptions of different names.
TEST(Lv2PortMap, DescriptionNamesDoNotClash) {
  const auto entries = ketra_lv2::parseBundleIndex(
      "[[plugin]]\nuri = \"urn:a:amp\"\nfile = \"A.sem\"\n"
      "[[plugin]]\nuri = \"urn:b:amp\"\nfile = \"B.sem\"\n"
      "[[plugin]]\nuri = \"urn:c:manifest\"\nfile = \"C.sem\"\n",
      "i.toml");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].ttl, "amp.ttl");
  EXPECT_EQ(entries[1].ttl, "amp-2.ttl");
  // No other entry ends in "manifest", yet the name gets a suffix: manifest.ttl is the file every
  // LV2 bundle keeps for its own manifest, and a description of that name would collide with it.
  EXPECT_EQ(entries[2].ttl, "manifest-2.ttl");
}

TEST(Lv2PortMap, TurtleLiterals) {
  // Quotes, the line break and the backslash are escaped, while the control byte 1 is dropped from
  // the literal.
  EXPECT_EQ(ketra_lv2::turtleString("a \"b\"\n\\c\x01"),
            "\"a \\\"b\\\"\\n\\\\c\"");
  // A whole number keeps ".0", so that Turtle reads it as a decimal and not as an integer.
  EXPECT_EQ(ketra_lv2::turtleNumber(440.0), "440.0");
  EXPECT_EQ(ketra_lv2::turtleNumber(13.75), "13.75");
  // Nine significant digits are enough to read the same float back.
  EXPECT_EQ(ketra_lv2::turtleNumber(0.1f), "0.100000001");
  EXPECT_EQ(ketra_lv2::turtleNumber(-2.5), "-2.5");
  // Large values are written out in full, without an exponent.
  EXPECT_EQ(ketra_lv2::turtleNumber(1e30), "1000000000000000019884624838656.0");
}

// A control value becomes the value a list, switch or whole-number pin
// holds: rounded, within 16 bits for a list, anything above 0 on for a
// switch.
TEST(Lv2PortMap, ControlValuesForListsAndSwitches) {
  ketra_lv2::Port list;
  list.datatype = PIN_ENUM;
  list.defaultValue = 1.0f;
  // Copied after the default is set, so the two ports differ only in the toggled flag.
  ketra_lv2::Port toggle = list;
  toggle.toggled = true;
  EXPECT_EQ(ketra_lv2::convertToControl(list, 2.4f), 2);
  EXPECT_EQ(ketra_lv2::convertToControl(list, 2.6f), 3);
  // The value is limited to the 16-bit range, because converting a float beyond an integer type's
  // range is undefined.
  EXPECT_EQ(ketra_lv2::convertToControl(list, 1e9f), 32767);
  EXPECT_EQ(ketra_lv2::convertToControl(list, -1e9f), -32768);
  // NaN compares false with every limit, so clamping alone would not catch it. The port's default,
  // 1, is used instead.
  EXPECT_EQ(ketra_lv2::convertToControl(list, std::nanf("")), 1);
  // Rounding would turn 0.3 into 0, so this shows that a switch does not go through the list's
  // rounding.
  EXPECT_EQ(ketra_lv2::convertToControl(toggle, 0.3f), 1);
  EXPECT_EQ(ketra_lv2::convertToControl(toggle, 0.0f), 0);
}

}  // namespace
}  // namespace lv2_test
