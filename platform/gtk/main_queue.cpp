// The main-thread queue and the timers: work from any thread, run on the main thread in order.
#include "platform/gtk/gtk_internal.hpp"

#include "core/console.hpp"

namespace orv {
namespace gtk_detail {

// Appends under the lock and starts a drain only if none is pending, so three posts in a row share
// one idle source and run in posting order.
void MainQueue::post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex);
  items.push_back(std::move(work));
  ++outstanding;
  if (scheduled) return;
  scheduled = true;
  // The source owns this heap-held reference, so the queue outlives a pending drain; GLib's
  // destroy callback frees it.
  auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, keep, [](gpointer p) {
    delete static_cast<std::shared_ptr<MainQueue>*>(p);
  });
}

gboolean MainQueue::drain(gpointer p) {
  MainQueue& q = **static_cast<std::shared_ptr<MainQueue>*>(p);
  std::deque<std::function<void()>> batch;
  bool closed;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    // Work runs without the lock, so it may post again; with `scheduled` cleared, that post gets a
    // drain of its own.
    batch.swap(q.items);
    q.scheduled = false;
    // Read once per batch: a closed queue's items are dropped unrun but still counted off.
    closed = q.closed;
  }
  for (auto& work : batch) {
    if (!closed) {
      try {
        work();
      } catch (const std::exception& e) {
        say_error(std::string("[platform] main-thread work failed: ") + e.what());
      } catch (...) {
        say_error("[platform] main-thread work failed");
      }
    }
    // Captures are destroyed before the lock is taken, as their destructors may post, and before
    // the item stops counting as outstanding.
    work = nullptr;
    std::lock_guard<std::mutex> lock(q.mutex);
    --q.outstanding;
  }
  return G_SOURCE_REMOVE;
}

}  // namespace gtk_detail

using namespace gtk_detail;

void GtkPlatform::run_on_main(std::function<void()> work) {
  if (work) impl_->queue->post(std::move(work));
}

namespace {
struct Timer {
  std::shared_ptr<MainQueue> queue;
  std::function<void()> work;
};
}  // namespace

void GtkPlatform::run_after(std::int64_t delay_ms, std::function<void()> work) {
  if (!work) return;
  if (delay_ms < 0) delay_ms = 0;
  // Without this cap the cast would wrap: 5000000000 ms would become 705032704.
  if (delay_ms > G_MAXUINT) delay_ms = G_MAXUINT;
  auto* t = new Timer{impl_->queue, std::move(work)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms),
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Timer*>(p);
        if (!t->queue->is_closed()) {
          try {
            t->work();
          } catch (const std::exception& e) {
            say_error(std::string("[platform] timer work failed: ") + e.what());
          }
        }
        return G_SOURCE_REMOVE;
      },
      t, [](gpointer p) { delete static_cast<Timer*>(p); });
}

}  // namespace orv
