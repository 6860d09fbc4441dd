// A plug-in instance as a module of a patch, driven through the host
// library the way a host drives each edition: an instance on the first frame
// gets its events through the event entry, the block split at each event's
// sample; an instance on the event-queue frame gets them queued with their
// time and renders the whole block in one call.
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
  void deliver(const PinEvent& event, uint32_t time);
  void collectReports(std::vector<PinEvent>& reports);

  std::shared_ptr<host::PluginFile> file_;
  std::unique_ptr<host::Instance> instance_;
  std::string kindName_;
  std::vector<ModulePin> pins_;
};

}  // namespace engine

#endif  // ENGINE_PLUGIN_NODE_H
