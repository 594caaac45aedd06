#include <SDL.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>

#include "platform/gamecontroller/game_controllers.h"

namespace hx {
namespace {

// A button reads 0 or 1.
double buttonValue(SDL_GameController* controller, SDL_GameControllerButton button) {
  return SDL_GameControllerGetButton(controller, button) != 0 ? 1.0 : 0.0;
}

// An axis's travel in one direction, 0 to 1; the axis reaches -32768 one way
// and 32767 the other, so the longer side is clamped to 1.
double positivePart(std::int16_t value) { return value > 0 ? value / 32767.0 : 0.0; }
double negativePart(std::int16_t value) { return value < 0 ? std::min(1.0, -value / 32767.0) : 0.0; }

// A stick's two axes as four directions; SDL's y grows downward.
GamepadDirections stick(SDL_GameController* controller, SDL_GameControllerAxis x, SDL_GameControllerAxis y) {
  const std::int16_t across = SDL_GameControllerGetAxis(controller, x);
  const std::int16_t along = SDL_GameControllerGetAxis(controller, y);
  return {.up = negativePart(along), .down = positivePart(along), .left = negativePart(across),
          .right = positivePart(across)};
}

class SDLGameControllers final : public GameControllers {
 public:
  SDLGameControllers() {
    // SIGINT and SIGTERM stay the program's.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
      throw std::runtime_error(std::string("game controllers unavailable: ") + SDL_GetError());
    }
    // Values are polled; no event queue fills up unread.
    SDL_GameControllerEventState(SDL_IGNORE);
    SDL_JoystickEventState(SDL_IGNORE);
  }

  ~SDLGameControllers() override {
    for (const auto& [id, controller] : open_) SDL_GameControllerClose(controller);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    // The last user of SDL also lets go of what SDL keeps for the process
    // (hints, controller mappings).
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
  }

  std::vector<GameController> controllers() override {
    // Also finds controllers plugged in or out since the last call.
    SDL_GameControllerUpdate();
    std::vector<GameController> list;
    std::map<SDL_JoystickID, SDL_GameController*> still;
    const int count = SDL_NumJoysticks();
    for (int index = 0; index < count; ++index) {
      if (SDL_IsGameController(index) == SDL_FALSE) continue;
      const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(index);
      if (instance < 0) continue;
      SDL_GameController* controller = nullptr;
      if (const auto known = open_.find(instance); known != open_.end()) {
        controller = known->second;
        open_.erase(known);
      } else {
        controller = SDL_GameControllerOpen(index);
      }
      if (controller == nullptr) continue;
      still[instance] = controller;
      const char* name = SDL_GameControllerName(controller);
      list.push_back({.identifier = std::to_string(instance), .vendorName = name != nullptr ? name : ""});
    }
    for (const auto& [id, gone] : open_) SDL_GameControllerClose(gone);
    open_ = std::move(still);
    return list;
  }

  std::optional<ExtendedGamepadValues> read(const std::string& identifier) override {
    SDL_GameController* controller = nullptr;
    for (const auto& [id, open] : open_) {
      if (std::to_string(id) == identifier) controller = open;
    }
    if (controller == nullptr || SDL_GameControllerGetAttached(controller) == SDL_FALSE) return std::nullopt;
    return ExtendedGamepadValues{
        .buttonA = buttonValue(controller, SDL_CONTROLLER_BUTTON_A),
        .buttonB = buttonValue(controller, SDL_CONTROLLER_BUTTON_B),
        .buttonX = buttonValue(controller, SDL_CONTROLLER_BUTTON_X),
        .buttonY = buttonValue(controller, SDL_CONTROLLER_BUTTON_Y),
        .leftShoulder = buttonValue(controller, SDL_CONTROLLER_BUTTON_LEFTSHOULDER),
        .rightShoulder = buttonValue(controller, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER),
        .leftTrigger = positivePart(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT)),
        .rightTrigger = positivePart(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT)),
        .buttonMenu = buttonValue(controller, SDL_CONTROLLER_BUTTON_START),
        .leftThumbstickButton = buttonValue(controller, SDL_CONTROLLER_BUTTON_LEFTSTICK),
        .rightThumbstickButton = buttonValue(controller, SDL_CONTROLLER_BUTTON_RIGHTSTICK),
        .dpad = {.up = buttonValue(controller, SDL_CONTROLLER_BUTTON_DPAD_UP),
                 .down = buttonValue(controller, SDL_CONTROLLER_BUTTON_DPAD_DOWN),
                 .left = buttonValue(controller, SDL_CONTROLLER_BUTTON_DPAD_LEFT),
                 .right = buttonValue(controller, SDL_CONTROLLER_BUTTON_DPAD_RIGHT)},
        .leftThumbstick = stick(controller, SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY),
        .rightThumbstick = stick(controller, SDL_CONTROLLER_AXIS_RIGHTX, SDL_CONTROLLER_AXIS_RIGHTY),
    };
  }

 private:
  std::map<SDL_JoystickID, SDL_GameController*> open_;
};

}  // namespace

std::unique_ptr<GameControllers> makeSystemGameControllers() { return std::make_unique<SDLGameControllers>(); }

}  // namespace hx
