// A plug-in instance as a module of a patch: each block runs through
// host::Instance::run, which splits it at the event times for the first
// edition and queues the events for the event-queue edition; what the module
// reports comes back through a sink of the node's own.
#ifndef ENGINE_PLUGIN_NODE_H
#define ENGINE_PLUGIN_NODE_H

#include <memory>
#include <string>
#include <vector>

#include "engine/node.h"
#include "host/host.h"

namespace engine {

class PluginNode : public Node {
 public:
  // Creates an instance of the plug-in; throws host::LoadError when it
  // cannot be made.
  explicit PluginNode(std::shared_ptr<host::PluginFile> file);
  ~PluginNode() override;

  std::string kindName() const override { return kindName_; }
  const std::vector<ModulePin>& pins() const override { return pins_; }
  void open(float sampleRate, int32_t blockSize,
            std::vector<PinEvent>& reports) override;
  float* buffer(int32_t pin) override;
  void setControlValue(int32_t pin, int32_t value) override;
  void render(uint32_t blockStart, int32_t count,
              const std::vector<PinEvent>& events,
              std::vector<PinEvent>& reports) override;
  bool sleeping() const override;

  host::Instance& instance() { return *instance_; }
  const std::string& path() const { return file_->path(); }

 private:
  // The statuses and MIDI of one block (or of open), kept apart until they
  // are merged into the engine's list in time order. Room for a block's
  // reports is made up front, so that a block allocates nothing.
  class Reports final : public host::ReportSink {
   public:
    Reports();
    void status(const host::StatusReport& report) override;
    void midi(const host::MidiReport& report) override;
    void moveInto(std::vector<PinEvent>& reports);
    bool any() const { return !statuses_.empty() || !messages_.empty(); }

   private:
    std::vector<host::StatusReport> statuses_;
    std::vector<host::MidiReport> messages_;
  };

  std::shared_ptr<host::PluginFile> file_;
  std::unique_ptr<host::Instance> instance_;
  std::string kindName_;
  std::vector<ModulePin> pins_;
  Reports reports_;
};

}  // namespace engine

#endif  // ENGINE_PLUGIN_NODE_H
