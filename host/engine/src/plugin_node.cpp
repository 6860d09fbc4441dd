#include "engine/plugin_node.h"

namespace engine {

namespace {

// A patch runs for many blocks and reads only the statuses and MIDI the
// module reports, never the full list of its requests.
host::InstanceOptions instanceOptions() {
  host::InstanceOptions options;
  options.recordRequests = false;
  return options;
}

// Reports a block may hold before the lists grow.
constexpr size_t kReportRoom = 1024;

}  // namespace

PluginNode::Reports::Reports() {
  statuses_.reserve(kReportRoom);
  messages_.reserve(kReportRoom);
}

void PluginNode::Reports::status(const host::StatusReport& report) {
  statuses_.push_back(report);
}

void PluginNode::Reports::midi(const host::MidiReport& report) {
  messages_.push_back(report);
}

void PluginNode::Reports::moveInto(std::vector<PinEvent>& reports) {
  // Statuses and MIDI merged in time order; each list is in the order the
  // module made its requests.
  size_t s = 0;
  size_t m = 0;
  while (s < statuses_.size() || m < messages_.size()) {
    const bool takeStatus =
        m == messages_.size() ||
        (s < statuses_.size() && statuses_[s].time <= messages_[m].time);
    if (takeStatus) {
      reports.push_back({statuses_[s].time, statuses_[s].pin, EventKind::Status,
                         statuses_[s].status});
      ++s;
    } else {
      reports.push_back({messages_[m].time, messages_[m].pin, EventKind::Midi,
                         messages_[m].message});
      ++m;
    }
  }
  statuses_.clear();
  messages_.clear();
}

PluginNode::PluginNode(std::shared_ptr<host::PluginFile> file)
    : file_(std::move(file)),
      instance_(std::make_unique<host::Instance>(*file_, instanceOptions())) {
  instance_->reportTo(&reports_);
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
  reports_.moveInto(reports);
}

float* PluginNode::buffer(int32_t pin) { return instance_->buffer(pin); }

void PluginNode::setControlValue(int32_t pin, int32_t value) {
  instance_->setControl(pin, value);
}

void PluginNode::render(uint32_t blockStart, int32_t count,
                        const std::vector<PinEvent>& events,
                        std::vector<PinEvent>& reports) {
  host::Instance& instance = *instance_;
  if (instance.bufferClock() != blockStart) instance.setBufferClock(blockStart);
  instance.run(count, events, reports_);
  if (reports_.any()) reports_.moveInto(reports);  // most blocks report nothing
}

bool PluginNode::sleeping() const { return instance_->sleeping(); }

}  // namespace engine
