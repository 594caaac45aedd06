#include "tests/support/virtual_game_controller.h"

#include <SDL.h>

#include <stdexcept>

namespace hx::test {

struct VirtualGameController::State {
  int deviceIndex = -1;
  SDL_Joystick* joystick = nullptr;
  SDL_JoystickID instance = -1;
};

VirtualGameController::VirtualGameController(const std::string& name) : state_(new State) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) throw std::runtime_error(SDL_GetError());
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
  desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
  desc.name = name.c_str();
  state_->deviceIndex = SDL_JoystickAttachVirtualEx(&desc);
  if (state_->deviceIndex < 0) throw std::runtime_error(SDL_GetError());
  state_->joystick = SDL_JoystickOpen(state_->deviceIndex);
  if (state_->joystick == nullptr) throw std::runtime_error(SDL_GetError());
  state_->instance = SDL_JoystickInstanceID(state_->joystick);
}

VirtualGameController::~VirtualGameController() {
  detach();
  delete state_;
  SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

void VirtualGameController::setButton(int button, bool down) {
  if (state_->joystick != nullptr) SDL_JoystickSetVirtualButton(state_->joystick, button, down ? 1 : 0);
}

void VirtualGameController::setAxis(int axis, std::int16_t value) {
  if (state_->joystick != nullptr) SDL_JoystickSetVirtualAxis(state_->joystick, axis, value);
}

void VirtualGameController::detach() {
  if (state_->joystick == nullptr) return;
  SDL_JoystickClose(state_->joystick);
  state_->joystick = nullptr;
  // Detaching goes by device index, which moves as others come and go.
  for (int index = 0; index < SDL_NumJoysticks(); ++index) {
    if (SDL_JoystickGetDeviceInstanceID(index) == state_->instance) {
      SDL_JoystickDetachVirtual(index);
      break;
    }
  }
}

}  // namespace hx::test
