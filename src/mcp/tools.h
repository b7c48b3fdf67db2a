#pragma once
// The tools a model gets: each one calls the typed operations the routes of the local API call
// (the session lookup and opening, the actions, the looks at the screen), so every behaviour and
// message is the route's own, plus the translation between the model's picture and the device's
// pixels.
//
// Model space. Each session remembers the size of the last screenshot a tool returned for it;
// coordinates a model sends later are in that picture and are mapped to device pixels, and
// positions in answers are mapped back. Before any screenshot, coordinates are device pixels.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "api/computer.h"
#include "mcp/protocol.h"

namespace orvik::api {
class Server;
}

namespace orvik::mcp {

// The tool table in its fixed order: name, title, description, inputSchema, outputSchema.
const Json& toolDefinitions();

class EngineTools final : public ToolSet {
 public:
  explicit EngineTools(api::Server& srv);
  const Json& definitions() const override { return toolDefinitions(); }
  task<ToolOutcome> call(std::string name, Json args, std::shared_ptr<OnceSignal> cancel) override;

  // The model space of a session: the picture's size and the frame it stands for now (not
  // mapped when there has been no screenshot or no frame).
  api::Space spaceOf(const std::string& sid);
  // The live session, or the error of its answer; an ended session's model space is forgotten.
  Result<std::shared_ptr<viewer::Session>> session(const std::string& sid);

 private:
  using Args = const Json&;
  using Cancel = std::shared_ptr<OnceSignal>;
  task<ToolOutcome> openSession(Args a, Cancel c);
  task<ToolOutcome> closeSession(Args a, Cancel c);
  task<ToolOutcome> listSessions(Args a, Cancel c);
  task<ToolOutcome> screenshot(Args a, Cancel c);
  task<ToolOutcome> computer(Args a, Cancel c);
  task<ToolOutcome> act(Args a, Cancel c);
  task<ToolOutcome> find(Args a, Cancel c);
  task<ToolOutcome> elements(Args a, Cancel c);
  task<ToolOutcome> readText(Args a, Cancel c);
  task<ToolOutcome> waitFor(Args a, Cancel c);
  task<ToolOutcome> clipboardGet(Args a, Cancel c);
  task<ToolOutcome> clipboardSet(Args a, Cancel c);
  task<ToolOutcome> saveTemplate(Args a, Cancel c);
  task<ToolOutcome> setDisplay(Args a, Cancel c);

  // The latest frame scaled to fit maxW x maxH; becomes the session's model space. Fills
  // `shot` (structured members) and `block` (the image), or returns the failure.
  task<std::optional<ToolOutcome>> takeScreenshot(const std::string& sid, int maxW, int maxH, int quality,
                                                  Json& shot, Json& block, Cancel c);
  struct WaitArgs {
    std::string text, element, tpl;
    bool gone = false, exact = false;
    double threshold = 0;  // template score; 0: the default
    int64_t timeoutMs = 15000;
  };
  // wait_for and act's "until": {met, timed_out, waited_ms, where?, candidates?} in model space.
  task<std::optional<ToolOutcome>> waitTarget(const std::string& sid, const WaitArgs& w, Json& out, Cancel c);

  // The nearest candidates of a text target on the session's screen now, in model space.
  task<Json> candidatesNow(const std::string& sid, const std::string& text, Cancel c);

  api::Server& srv_;
  std::map<std::string, std::pair<int, int>> space_;  // sid -> the last screenshot's width and height
};

}  // namespace orvik::mcp
