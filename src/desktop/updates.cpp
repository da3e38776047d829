// The update workflow. Until in-app updating is wired up, the status stays
// idle and reports that updating is not supported.
#include <boost/json.hpp>

#include "common/build_settings.hpp"
#include "desktop/app.hpp"

namespace lunvar::desktop {

boost::json::value ToJSON(const UpdateStatus& s) {
  return boost::json::object{{"version", s.Version},   {"supported", s.Supported},
                             {"phase", s.Phase},       {"newVersion", s.NewVersion},
                             {"mode", s.Mode},         {"progress", s.Progress},
                             {"message", s.Message},   {"dialog", s.Dialog}};
}

void App::startUpdateChecks(CancelToken) {}
void App::waitForUpdateTasks() {}

UpdateStatus App::GetUpdateStatus() {
  std::lock_guard lock(updates_.mu);
  UpdateStatus s = updates_.status;
  s.Version = std::string(build::Version);
  s.Supported = false;
  return s;
}

void App::CheckForUpdates(const std::string&) {}
void App::RespondToUpdate(bool) {}

}  // namespace lunvar::desktop
