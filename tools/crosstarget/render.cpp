// crosstarget-render PLUGIN_DIR OUTPUT: renders a fixed set of scenarios
// through each of the four plug-ins and writes every output sample (as its
// bit pattern) and every MIDI message to OUTPUT, together with the results
// of the math library functions the modules use on the arguments they use
// them on. Built on every target; crosstarget-compare tells two such files
// apart.
//
// Inputs are made with integer arithmetic and exact float conversions only,
// so that every target feeds the plug-ins the same bits. The arpeggiator's
// random orders draw on the C library's rand(), which differs between
// targets by design, so only its Up and Down orders are rendered.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

uint64_t bitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A reproducible noise source in [-1, 1): 24 bits of a linear congruential
// generator, converted exactly.
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed) {}
  float next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f;
  }

 private:
  uint32_t state_;
};

class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) {}

  void samples(const std::string& key, const std::vector<float>& values) {
    out_ << "samples " << key << ' ' << values.size() << '\n';
    writeWords(values.size(), [&](size_t i) {
      char text[16];
      std::snprintf(text, sizeof text, "%08" PRIx32, bitsOf(values[i]));
      return std::string(text);
    });
  }

  void midi(const std::string& key, const std::vector<host::MidiReport>& all) {
    out_ << "midi " << key << ' ' << all.size() << '\n';
    for (const auto& report : all) {
      char text[64];
      std::snprintf(text, sizeof text, "%" PRId32 " %08" PRIx32 " %" PRIu32,
                    report.pin, static_cast<uint32_t>(report.message),
                    report.time);
      out_ << text << '\n';
    }
  }

  void probe(const std::string& key, const std::vector<uint64_t>& values) {
    out_ << "probe " << key << ' ' << values.size() << '\n';
    writeWords(values.size(), [&](size_t i) {
      char text[24];
      std::snprintf(text, sizeof text, "%016" PRIx64, values[i]);
      return std::string(text);
    });
  }

 private:
  void writeWords(size_t count, const std::function<std::string(size_t)>& at) {
    for (size_t i = 0; i < count; ++i) {
      out_ << at(i) << ((i % 8 == 7 || i + 1 == count) ? '\n' : ' ');
    }
  }
  std::ostream& out_;
};

std::string rateName(float rate) {
  return std::to_string(static_cast<int>(rate));
}

// One instance, opened at `rate` with blocks of `block` samples. The module
// is called in every block, asleep or not, so that what it renders itself
// is compared; everything it reports is recorded.
struct Session {
  Session(host::PluginFile& file, float rate, int32_t block)
      : instance(file, options(block)), blockLength(block) {
    instance.reportTo(&recorder);
    instance.setSampleRate(rate);
    instance.setBlockSize(block);
    instance.open();
  }
  static host::InstanceOptions options(int32_t block) {
    host::InstanceOptions chosen;
    chosen.bufferLength = block;
    chosen.processWhileSleeping = true;
    return chosen;
  }
  // Events of the next block, `offset` samples into it, in the order given.
  void status(int32_t pin, int32_t value, uint32_t offset = 0) {
    due.push_back(
        {instance.bufferClock() + offset, pin, host::EventKind::Status, value});
  }
  void midi(int32_t pin, int32_t message, uint32_t offset = 0) {
    due.push_back(
        {instance.bufferClock() + offset, pin, host::EventKind::Midi, message});
  }
  // Runs one block: `fill` writes the inputs, then the block is run with
  // its events and every audio output appended to `rendered`.
  void block(const std::function<void(int32_t)>& before, int32_t output) {
    before(blockLength);
    instance.run(blockLength, due, recorder);
    due.clear();
    const float* samples = instance.buffer(output);
    rendered.insert(rendered.end(), samples, samples + blockLength);
  }
  host::Instance instance;
  int32_t blockLength;
  host::Recorder recorder;
  std::vector<host::PinEvent> due;
  std::vector<float> rendered;
};

void renderOscillator(host::PluginFile& file, Writer& writer) {
  const int32_t pitch = 0, sync = 1, wave = 2, onOff = 3, output = 4;
  for (float rate : {44100.0f, 96000.0f}) {
    for (int16_t waveform = 1; waveform <= 7; ++waveform) {
      Session session(file, rate, 64);
      host::Instance& osc = session.instance;
      osc.setEnum(wave, waveform);
      osc.setEnum(onOff, 1);
      session.status(wave, PIN_STATIC);
      session.status(pitch, PIN_RUNNING);
      int64_t position = 0;
      for (int b = 0; b < 24; ++b) {
        if (b == 18 || b == 21) {
          osc.setEnum(onOff, b == 18 ? 0 : 1);
          session.status(onOff, PIN_STATIC);
        }
        session.block(
            [&](int32_t n) {
              float* p = osc.buffer(pitch);
              float* s = osc.buffer(sync);
              for (int32_t i = 0; i < n; ++i, ++position) {
                p[i] = -0.2f + 0.05f * static_cast<float>(b);
                // A rising saw with a period of 100 samples from block 12.
                s[i] = b < 12
                           ? 0.0f
                           : static_cast<float>(position % 100) / 50.0f - 1.0f;
              }
            },
            output);
      }
      writer.samples("Ketra Calder/wave " + std::to_string(waveform) + " at " +
                         rateName(rate),
                     session.rendered);
    }
  }
}

void renderBiquad(host::PluginFile& file, Writer& writer) {
  const int32_t signal = 0, pitch = 1, resonance = 2, type = 3, output = 4;
  for (float rate : {44100.0f, 48000.0f}) {
    for (int16_t filterType : {1, 2, 3}) {
      Session session(file, rate, 128);
      host::Instance& filter = session.instance;
      filter.setEnum(type, filterType);
      session.status(type, PIN_STATIC);
      session.status(signal, PIN_RUNNING);
      Noise noise(7);
      int64_t position = 0;
      const float resonances[] = {0.0f, 0.5f, 0.95f, -0.5f};
      for (int b = 0; b < 32; ++b) {
        if (filterType == 3 && b == 16) {
          filter.setEnum(type, 1);
          session.status(type, PIN_STATIC);
        }
        session.block(
            [&](int32_t n) {
              float* x = filter.buffer(signal);
              float* f = filter.buffer(pitch);
              float* r = filter.buffer(resonance);
              for (int32_t i = 0; i < n; ++i, ++position) {
                x[i] = noise.next();
                f[i] = static_cast<float>(position) / 3724.0f - 0.05f;
                r[i] = resonances[b % 4];
              }
            },
            output);
      }
      writer.samples("Ketra Rennet/type " + std::to_string(filterType) +
                         " at " + rateName(rate),
                     session.rendered);
    }
  }
}

void renderArpeggiator(host::PluginFile& file, Writer& writer) {
  const int32_t midiIn = 0, gate = 1, onOff = 2, mode = 3, pulseOut = 5;
  const struct {
    const char* name;
    int16_t mode;
    int16_t onOff;
  } settings[] = {
      {"up", 1, 1}, {"down", 2, 1}, {"through", 1, 0}, {"frozen", 7, 1}};
  for (const auto& setting : settings) {
    Session session(file, 44100.0f, 64);
    host::Instance& arp = session.instance;
    arp.setEnum(onOff, setting.onOff);
    arp.setEnum(mode, setting.mode);
    session.status(onOff, PIN_STATIC);
    session.status(mode, PIN_STATIC);
    session.status(gate, PIN_RUNNING);
    int64_t position = 0;
    for (int b = 0; b < 40; ++b) {
      if (b == 1) {
        session.midi(midiIn, MIDI_PACK(0x92, 67, 90));
        session.midi(midiIn, MIDI_PACK(0x92, 60, 80), 3);
        session.midi(midiIn, MIDI_PACK(0x92, 64, 70), 9);
      }
      if (b == 10) session.midi(midiIn, MIDI_PACK(0x93, 72, 100), 5);
      if (b == 20) session.midi(midiIn, MIDI_PACK(0x83, 64, 0));
      if (b == 25) session.midi(midiIn, MIDI_PACK(0xb1, 7, 127), 1);
      if (b == 30) session.midi(midiIn, MIDI_PACK(0xf8, 0, 0));
      if (b == 33) {
        for (int note : {60, 67, 72}) {
          session.midi(midiIn, MIDI_PACK(0x93, note, 0), 2);
        }
      }
      session.block(
          [&](int32_t n) {
            float* g = arp.buffer(gate);
            for (int32_t i = 0; i < n; ++i, ++position) {
              g[i] = (position % 37) < 18 ? 1.0f : 0.0f;
            }
          },
          pulseOut);
    }
    const std::string key =
        std::string("Ketra Marrow Arpeggiator/") + setting.name;
    writer.samples(key, session.rendered);
    writer.midi(key, session.recorder.midiReports());
  }
}

void renderCrusher(host::PluginFile& file, Writer& writer) {
  const int32_t signal = 0, bits = 1, downsample = 2, output = 3;
  for (float bitDepth : {0.0f, 0.3f, 0.8f, 1.2f, 1.55f, 1.6f}) {
    for (float hold : {0.1f, 0.15f, 0.4f, 2.5f}) {
      Session session(file, 44100.0f, 256);
      host::Instance& crusher = session.instance;
      session.status(signal, PIN_RUNNING);
      Noise noise(11);
      for (int b = 0; b < 8; ++b) {
        // Events inside the block split it into spans, each of which
        // reads the controls at its first sample.
        session.status(bits, PIN_RUNNING, 17 + 13 * static_cast<uint32_t>(b));
        session.status(signal, PIN_RUNNING, 100);
        session.block(
            [&](int32_t n) {
              float* x = crusher.buffer(signal);
              float* d = crusher.buffer(bits);
              float* h = crusher.buffer(downsample);
              for (int32_t i = 0; i < n; ++i) {
                x[i] = 1.2f * noise.next();
                d[i] = bitDepth + 0.01f * static_cast<float>(i % 5);
                h[i] = hold;
              }
            },
            output);
      }
      char key[64];
      std::snprintf(key, sizeof key, "Dorn-Granor/bits %.2f hold %.2f",
                    static_cast<double>(bitDepth), static_cast<double>(hold));
      writer.samples(key, session.rendered);
    }
  }
}

// The math library on the arguments the modules give it: the oscillator's
// sine table, the filter's tangent, the powers of two of the oscillator's
// frequency and the crusher's grid.
void probeMathLibrary(Writer& writer) {
  std::vector<uint64_t> sineF, sineD, tangentF, tangentD, powerF, powerD, exp2F,
      exp2D;
  float theta = -3.1415927f;
  for (int i = 0; i < 256; ++i, theta += 0.024543693f) {
    sineF.push_back(bitsOf(std::sin(theta)));
    sineD.push_back(bitsOf(std::sin(static_cast<double>(theta))));
  }
  for (int i = 1; i <= 2000; ++i) {
    const float cutoff = 0.2f + static_cast<float>(i) * 7.35f;
    const double argument =
        static_cast<double>(cutoff) * 3.141592653589793 / 44100.0;
    tangentD.push_back(bitsOf(std::tan(argument)));
    tangentF.push_back(bitsOf(std::tan(static_cast<float>(argument))));
  }
  for (int i = 0; i <= 2000; ++i) {
    const float exponent = -6.0f + static_cast<float>(i) * 0.0105f;
    powerD.push_back(bitsOf(std::pow(2.0, static_cast<double>(exponent))));
    powerF.push_back(bitsOf(std::pow(2.0f, exponent)));
    exp2D.push_back(bitsOf(std::exp2(static_cast<double>(exponent))));
    exp2F.push_back(bitsOf(std::exp2(exponent)));
  }
  writer.probe("sin float", sineF);
  writer.probe("sin double", sineD);
  writer.probe("tan float", tangentF);
  writer.probe("tan double", tangentD);
  writer.probe("pow float", powerF);
  writer.probe("pow double", powerD);
  writer.probe("exp2 float", exp2F);
  writer.probe("exp2 double", exp2D);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: crosstarget-render PLUGIN_DIR OUTPUT\n";
    return 2;
  }
  const std::string folder = argv[1];
  std::ofstream out(argv[2], std::ios::binary);
  if (!out) {
    std::cerr << "crosstarget-render: cannot write " << argv[2] << "\n";
    return 2;
  }
  Writer writer(out);
  const struct {
    const char* file;
    void (*render)(host::PluginFile&, Writer&);
  } plugins[] = {{"Ketra Calder.sem", &renderOscillator},
                 {"Ketra Rennet.sem", &renderBiquad},
                 {"Ketra Marrow Arpeggiator.sem", &renderArpeggiator},
                 {"Dorn-Granor.sep", &renderCrusher}};
  int status = 0;
  for (const auto& plugin : plugins) {
    try {
      host::PluginFile file(folder + "/" + plugin.file);
      plugin.render(file, writer);
    } catch (const std::exception& error) {
      std::cerr << "crosstarget-render: " << plugin.file << ": " << error.what()
                << "\n";
      out << "missing " << plugin.file << "\n";
      status = 1;
    }
  }
  probeMathLibrary(writer);
  out << "end\n";
  return out ? status : 1;
}
