#include "engine/plugin_node.h"

#include <algorithm>

namespace engine {

namespace {

// A patch runs for many blocks and reads only the statuses and MIDI the
// module reports, never the full list of its requests.
host::InstanceOptions instanceOptions() {
  host::InstanceOptions options;
  options.recordRequests = false;
  return options;
}

}  // namespace

PluginNode::PluginNode(std::shared_ptr<host::PluginFile> file)
    : file_(std::move(file)),
      instance_(std::make_unique<host::Instance>(*file_, instanceOptions())) {
  kindName_ = instance_->info().name;
  for (const host::PinDescription& description : instance_->pins()) {
    ModulePin pin;
    pin.name = description.name;
    pin.direction = description.info.direction;
    pin.datatype = description.info.datatype;
    pin.defaultText = description.defaultText;
    pin.extraText = description.extraText;
    pins_.push_back(std::move(pin));
  }
}

PluginNode::~PluginNode() {
  // The instance goes before the file it came from.
  instance_.reset();
}

void PluginNode::open(float sampleRate, int32_t blockSize,
                      std::vector<PinEvent>& reports) {
  instance_->setSampleRate(sampleRate);
  instance_->setBlockSize(blockSize);
  instance_->open();
  collectReports(reports);
}

float* PluginNode::buffer(int32_t pin) { return instance_->buffer(pin); }

void PluginNode::setControlValue(int32_t pin, int32_t value) {
  switch (pins_.at(pin).datatype) {
    case PIN_ENUM:
      instance_->setEnum(pin, static_cast<int16_t>(value));
      break;
    case PIN_BOOL:
      instance_->setBool(pin, value != 0);
      break;
    case PIN_INT:
      instance_->setInt(pin, value);
      break;
    default:
      break;
  }
}

void PluginNode::deliver(const PinEvent& event, uint32_t time) {
  if (event.kind == EventKind::Status) {
    instance_->sendStatus(event.pin, event.value, time);
  } else {
    instance_->sendMidi(event.pin, event.value, time);
  }
}

void PluginNode::render(uint32_t blockStart, int32_t count,
                        const std::vector<PinEvent>& events,
                        std::vector<PinEvent>& reports) {
  host::Instance& instance = *instance_;
  if (instance.bufferClock() != blockStart) instance.setBufferClock(blockStart);
  if (instance.edition() == host::Edition::EventModule) {
    // The frame keeps its own clock, which stood still while it slept; it
    // takes the host's clock again before the events are queued.
    if (instance.sleeping() && !events.empty()) instance.resume();
    // The frame splits the block itself at the queued times.
    for (const PinEvent& event : events) deliver(event, event.time);
    instance.process(0, count);
  } else {
    // Render up to each event, deliver it at its sample, render on.
    int32_t position = 0;
    for (const PinEvent& event : events) {
      const int32_t at = std::clamp(
          static_cast<int32_t>(event.time - blockStart), position, count);
      if (at > position) {
        instance.process(position, at - position);
        position = at;
      }
      deliver(event, blockStart + static_cast<uint32_t>(at));
    }
    if (position < count) instance.process(position, count - position);
  }
  collectReports(reports);
  instance.advance(count);
}

void PluginNode::collectReports(std::vector<PinEvent>& reports) {
  // Statuses and MIDI merged in time order; each list is in the order the
  // module made its requests.
  const auto& statuses = instance_->statusReports();
  const auto& messages = instance_->midiReports();
  size_t s = 0;
  size_t m = 0;
  while (s < statuses.size() || m < messages.size()) {
    const bool takeStatus =
        m == messages.size() ||
        (s < statuses.size() && statuses[s].time <= messages[m].time);
    if (takeStatus) {
      reports.push_back({statuses[s].time, statuses[s].pin, EventKind::Status,
                         statuses[s].status});
      ++s;
    } else {
      reports.push_back({messages[m].time, messages[m].pin, EventKind::Midi,
                         messages[m].message});
      ++m;
    }
  }
  instance_->clearRecord();
}

bool PluginNode::sleeping() const { return instance_->sleeping(); }

}  // namespace engine
