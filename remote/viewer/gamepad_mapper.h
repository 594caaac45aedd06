#pragma once

#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/protocol/input_event.h"
#include "core/protocol/normalized_point.h"
#include "platform/gamecontroller/game_controllers.h"
#include "remote/viewer/gamepad_profile.h"

namespace hx {

class UserDefaults;

// Turns one game controller's state into a desktop session's input events
// as the profile says: one press when a target becomes active, one release
// when it stops, and a pointer move on every poll while a motion target is
// active. Keeps the list of connected controllers and the person's choice
// among them, and owns the profile: loaded when made, saved after every
// change. Its owner polls it sixty times a second.
//
// Lives on the model loop; `send` is called synchronously from `poll` and
// `releaseHeld` and must not call back into the mapper.
class GamepadMapper {
 public:
  using Send = std::function<void(const InputEvent&)>;
  // The 23 control values, in the order of GamepadProfile::controls().
  using Values = std::array<double, 23>;

  // Loads the profile from `storage` (the default one when nothing readable
  // is stored there). Both must outlive the mapper; no controller is looked
  // at before the first poll.
  GamepadMapper(UserDefaults& storage, GameControllers& source);

  // Called after every change of the profile, the controller list or the choice.
  std::function<void()> onChange;

  const GamepadProfile& profile() const { return profile_; }
  // Replaces the profile and saves it.
  void setProfile(GamepadProfile profile);
  const std::vector<GameController>& controllers() const { return controllers_; }
  // The chosen controller's identifier; empty for none.
  const std::string& selected() const { return selected_; }
  void select(std::string identifier);
  // The targets pressed and not yet released.
  const std::set<std::string>& held() const { return held_; }

  // Brings the controller list and the choice up to date: a new list only
  // when the identifiers differ, and the first controller chosen when none is.
  void refreshControllers();
  // One step: refresh, release everything when the choice changed, then map
  // the chosen controller's values when `active` and the profile is enabled,
  // otherwise release everything held. `point` is the pointer's position now.
  void poll(bool active, NormalizedPoint point, const Send& send);
  // Releases everything held; released keys carry no modifier flags.
  void releaseHeld(NormalizedPoint point, const Send& send);
  // The mapping step on one reading.
  void apply(const Values& values, NormalizedPoint point, const Send& send);

  // The 23 control values of one reading.
  static Values values(const ExtendedGamepadValues& reading);

 private:
  void save();
  void changed();
  // A press or release of `target`; nothing for a target that names no key or button.
  void post(const std::string& target, bool down, NormalizedPoint point, const Send& send) const;

  UserDefaults& storage_;
  GameControllers& source_;
  GamepadProfile profile_;
  std::vector<GameController> controllers_;
  std::string selected_;
  std::set<std::string> held_;
  // The choice that `held_` belongs to.
  std::string sourceID_;
};

}  // namespace hx
