// The update workflow: a check 3 s after start and then an hour after each
// automatic run, checks on request, the confirmation dialog, the download
// with progress, cancellation, and the hand-off to the installer.
#include <boost/json.hpp>
#include <chrono>

#include "common/build_settings.hpp"
#include "common/strings.hpp"
#include "common/utf8_path.hpp"
#include "desktop/app.hpp"
#include "update/download.hpp"
#include "update/installer.hpp"

namespace lunvar::desktop {

// Runs one update attempt at a time, started by the timer loop or by the user, and reports its
// progress to the interface. Both ways meet in beginUpdateCheck, which stores the run in
// updates_.active and spawns a task that checks, may wait for an answer, downloads and starts the
// installer. RespondToUpdate passes that task its answer through the run's mutex and condition
// variable, or cancels its token. updates_.mu guards the shared status and the active run.
// startUpdateChecks must come first, because it stores the token without which no run begins.
boost::json::value ToJSON(const UpdateStatus& s) {
  return boost::json::object{{"version", s.Version},   {"supported", s.Supported},
                             {"phase", s.Phase},       {"newVersion", s.NewVersion},
                             {"mode", s.Mode},         {"progress", s.Progress},
                             {"message", s.Message},   {"dialog", s.Dialog},
                             {"platform", s.Platform}, {"installKind", s.InstallKind}};
}

namespace {

// Fills in the fields that describe this build on a copy, so the stored status holds just what the
// workflow sets.
UpdateStatus Outgoing(UpdateStatus s) {
  s.Version = std::string(build::Version);
  s.Supported = true;
  s.Platform = std::string(update::BuildPlatform().os);
  s.InstallKind = std::string(update::InstallKindName(update::ThisInstall().kind));
  return s;
}

UpdateStatus OnlyMessage(std::string message) {
  UpdateStatus s;
  s.Message = std::move(message);
  return s;
}

}  // namespace

// The caller must hold updates_.mu; this keeps the stored status and the order of the events in
// step. It may be called repeatedly with the same NewVersion, since the notice policy announces a
// version once.
void App::publishUpdateStatus(const UpdateStatus& status) {
  updates_.status = status;
  emit("update:status", {ToJSON(Outgoing(status))});
  if (notices_) notices_->UpdateAvailable(status.NewVersion, service_->Config().Notifications);
}

void App::toast(const std::string& message, bool error) { emit("update:toast", {message, error}); }

bool App::waitForUpdateTimer(const CancelToken& token, Duration delay) {
  return token.SleepFor(delay);
}

void App::startUpdateChecks(CancelToken token) {
  // An update the hand-off script could not install left the reason beside the configuration.
  const auto failedInstall = update::TakeInstallResult(Utf8Path(path_), build::Version);
  if (failedInstall) service_->Log("error", "system", *failedInstall);
  {
    std::lock_guard lock(updates_.mu);
    updates_.ctx = token;
    if (failedInstall) {
      UpdateStatus failed;
      failed.Phase = "failed";
      failed.Message = *failedInstall;
      publishUpdateStatus(failed);
    }
  }
  // After a failed install the next automatic try waits the full interval, so
  // that a refused or broken update is not retried at every start.
  const bool soon = !failedInstall;
  background_.Spawn([this, token, soon] {
    for (bool first = true;; first = false) {
      const Duration delay =
          first && soon ? options_.timings.firstUpdateCheck : options_.timings.updateInterval;
      // A false result means the wait was cancelled, which ends the loop.
      if (!waitForUpdateTimer(token, delay)) return;
      // The token is read anew each round, so one saved later is used without a restart. A blank
      // token skips the round and waits a full interval.
      const std::string saved = service_->Config().Token;
      if (TrimSpace(saved).empty()) continue;
      auto run = beginUpdateCheck(saved, false);
      if (!run) continue;
      std::unique_lock lock(run->mu);
      // Waiting for the run to end makes the next interval count from its end, however long the
      // user takes to answer.
      if (!token.Wait(run->cv, lock, [&] { return run->done; })) return;
    }
  });
}

std::shared_ptr<UpdateRun> App::beginUpdateCheck(const std::string& token, bool userRequested) {
  std::lock_guard lock(updates_.mu);
  // A null result means nothing was started: a run is active, the checks have not begun or were
  // cancelled, or the token is blank.
  if (updates_.active) return nullptr;
  if (!updates_.ctx || updates_.ctx->Cancelled()) return nullptr;
  if (TrimSpace(token).empty()) {
    publishUpdateStatus(OnlyMessage("请先在「账号与认证」中填写 Token"));
    return nullptr;
  }
  auto run = std::make_shared<UpdateRun>(updates_.ctx->Child());
  updates_.active = run;
  UpdateStatus checking;
  checking.Phase = "checking";
  checking.Message = "正在检查更新…";
  publishUpdateStatus(checking);
  background_.Spawn([this, run, token, userRequested] {
    UpdateStatus result = runUpdate(*run, token, userRequested);
    {
      std::lock_guard lock(updates_.mu);
      // After a successful hand-off the run stays active, which blocks another check while the
      // program is quitting.
      if (result.Phase != "installing") {
        updates_.active = nullptr;
        publishUpdateStatus(result);
      }
    }
    {
      // Setting done under the run's mutex keeps the timer loop from missing it between testing
      // the condition and going to sleep.
      std::lock_guard lock(run->mu);
      run->done = true;
    }
    run->cv.notify_all();
    run->ctx.Cancel();
  });
  return run;
}

UpdateStatus App::runUpdate(UpdateRun& run, const std::string& token, bool userRequested) {
  auto found = update::check(run.ctx, versionClient_, token, build::Version);
  if (!found) {
    if (run.ctx.Cancelled()) return {};
    service_->Log("warn", "system", "检查更新失败：" + found.error().text());
    // An automatic check fails quietly: the empty status clears the "checking" message and the
    // reason stays in the log. A user's check gets a "failed" status, with the error's own text if
    // it is a Business error.
    if (!userRequested) return {};
    UpdateStatus failed;
    failed.Phase = "failed";
    const Error* business = found.error().Find(ErrorKind::Business);
    failed.Message = business ? "检查更新失败：" + business->text() : "检查更新失败，请检查网络后重试";
    return failed;
  }
  if (!*found) return userRequested ? OnlyMessage("已是最新版本") : UpdateStatus{};
  const update::Package& pkg = **found;
  service_->Log("info", "system", "发现新版本 " + pkg.Version + "（" + pkg.Mode + "）");
  if (pkg.Mode == update::ModeNever) {
    return userRequested ? OnlyMessage("服务端标记版本 " + pkg.Version + " 为不更新") : UpdateStatus{};
  }
  UpdateStatus status;
  status.NewVersion = pkg.Version;
  status.Mode = pkg.Mode;
  status.Progress = -1;

  if (userRequested || pkg.Mode == update::ModeManual) {
    UpdateStatus confirm = status;
    confirm.Phase = "confirm";
    confirm.Dialog = true;
    confirm.Message = "发现新版本 " + pkg.Version + "，请在弹窗中确认";
    {
      std::lock_guard lock(updates_.mu);
      publishUpdateStatus(confirm);
    }
    // An automatic check may find the window hidden or minimised, so it is brought up for the
    // question to be seen.
    if (!userRequested) {
      if (Shell* shell = ctx_.load()) {
        shell->Show();
        shell->Restore();
      }
    }
    std::unique_lock lock(run.mu);
    // An answer given before this wait starts is not lost, because it is stored in run.decision
    // and tested first. Cancellation ends the wait without an answer.
    if (!run.ctx.Wait(run.cv, lock, [&] { return run.decision.has_value(); })) return {};
    if (!*run.decision) return OnlyMessage("已取消更新");
  } else {
    toast("发现新版本 " + pkg.Version + "，正在后台更新…", false);
  }
  return downloadAndInstall(run, pkg, userRequested, status);
}

UpdateStatus App::downloadAndInstall(UpdateRun& run, const update::Package& pkg, bool userRequested,
                                     UpdateStatus status) {
  const bool background = !userRequested && pkg.Mode == update::ModeAuto;
  status.Phase = "downloading";
  status.Message = "正在下载更新…";
  // The dialog stays open during the download just for a manual-mode update found by an automatic
  // check. A user's own check shows progress without it.
  status.Dialog = !userRequested && pkg.Mode == update::ModeManual;
  {
    std::lock_guard lock(updates_.mu);
    publishUpdateStatus(status);
  }
  const std::filesystem::path folder = Utf8Path(path_).parent_path();
  auto installer = update::download(run.ctx, downloadClient_, folder, pkg.URL, pkg.Hash, [&](int percent) {
    status.Progress = percent;
    {
      std::lock_guard lock(updates_.mu);
      publishUpdateStatus(status);
    }
    if (background && percent > 0 && percent % 25 == 0) {
      toast("正在下载更新 " + std::to_string(percent) + "%", false);
    }
  });
  if (installer && status.Dialog) {
    status.Progress = 100;
    status.Message = "下载完成，正在应用更新…";
    {
      std::lock_guard lock(updates_.mu);
      publishUpdateStatus(status);
    }
    waitForUpdateTimer(run.ctx, options_.timings.updatePause);
  }

  Error failure;
  {
    std::unique_lock lock(updates_.mu);
    // This test and the change to "installing" share one lock with RespondToUpdate, which cancels
    // only while the phase is "downloading". A refusal therefore either is seen here or comes too
    // late to have an effect.
    if (run.ctx.Cancelled()) return OnlyMessage("已取消更新");
    if (installer) {
      status.Phase = "installing";
      status.Dialog = false;
      status.Message = "下载完成，正在应用更新并重启…";
      publishUpdateStatus(status);
    } else {
      failure = installer.error();
    }
  }
  if (installer) {
    toast(status.Message, false);
    const bool silent = userRequested || pkg.Mode == update::ModeAuto;
    Status handedOver = options_.startInstaller
                            ? options_.startInstaller(*installer, Utf8Path(path_), silent)
                            : update::StartInstaller(*installer, Utf8Path(path_), silent);
    if (handedOver) {
      quitting_ = true;
      if (Shell* shell = ctx_.load()) shell->RequestQuit();
      return status;
    }
    failure = handedOver.error();
  }

  service_->Log("error", "system", "下载或应用更新失败：" + failure.text());
  status.Phase = "failed";
  status.Message = "更新失败，请稍后重试或前往官网下载";
  // Dialog is still set only when the download itself failed, as the "installing" step clears it.
  // A failed hand-off is thus reported by the toast.
  if (status.Dialog) {
    status.Message = "下载失败：" + failure.text();
  } else {
    toast("更新失败，请稍后重试或前往官网下载", true);
  }
  return status;
}

UpdateStatus App::GetUpdateStatus() {
  std::lock_guard lock(updates_.mu);
  return Outgoing(updates_.status);
}

void App::CheckForUpdates(const std::string& token) { (void)beginUpdateCheck(token, true); }

void App::RespondToUpdate(bool accept) {
  std::lock_guard lock(updates_.mu);
  if (auto run = updates_.active) {
    // Only the first answer counts; responded drops a second click made before the phase changes.
    // updates_.mu is taken before the run's mutex here, so code holding the run's mutex must not
    // take updates_.mu.
    if (updates_.status.Phase == "confirm" && !run->responded) {
      run->responded = true;
      {
        std::lock_guard runLock(run->mu);
        run->decision = accept;
      }
      run->cv.notify_all();
    } else if (updates_.status.Phase == "downloading" && !accept) {
      run->ctx.Cancel();  // with the dialog, or from the settings view during a background update
    }
    return;
  }
  // With no run active, a refusal merely closes a dialog left open by a failed update and keeps
  // its other fields.
  if (!accept && updates_.status.Dialog) {
    updates_.status.Dialog = false;
    publishUpdateStatus(updates_.status);
  }
}

}  // namespace lunvar::desktop
