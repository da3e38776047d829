// The GTK thread: GTK may only be used from the thread that runs its main
// loop. Everything that has to happen there is handed over by Post, the one
// way onto that thread; the window and the tray both use it.
#pragma once

#include <functional>

namespace lunvar::platform::gtkthread {

// Marks the calling thread as the GTK thread whose loop runs the default main
// context; Post accepts work from now on.
void Attach();
// Stops accepting work. Work that was posted but has not run is dropped
// (destroyed without running, so whoever waits on it learns it will not
// run). Called on the GTK thread once its loop has ended; that thread stays
// the GTK thread (Invoke still runs there at once, for the last clean-up).
void Detach();

// Whether the calling thread is the one that owns GTK.
bool OnGtkThread();
// Whether a GTK loop is attached and accepts work.
bool Attached();

// Runs `fn` on the GTK thread, after the work posted before it. False when no
// GTK loop accepts work; `fn` is then dropped. Safe from any thread. An
// exception from `fn` is caught and reported on standard error.
bool Post(std::function<void()> fn);

// Runs `fn` at once when called on the GTK thread, else posts it.
bool Invoke(std::function<void()> fn);

// Runs `fn` on the GTK thread and waits until it has run: at once when called
// there. False when it could not run (no GTK loop, or the loop ended first).
bool RunAndWait(const std::function<void()>& fn);

}  // namespace lunvar::platform::gtkthread
