// The Wayland clipboard through the compositor's data-control protocol
// (zwlr_data_control_manager_v1).
//
// The program's windows are XWayland's, and an X client's clipboard reaches the Wayland clipboard
// only while an XWayland window has the keyboard focus (wlroots refuses it otherwise): text
// dictated into a native Wayland application, which has the focus then, would never be on its
// clipboard. A data-control client sets the Wayland clipboard whatever has the focus, and
// XWayland passes it on to the X clients.
//
// Whoever pastes asks the clipboard's owner for the text, so the owner has to answer for as long
// as its text is on the clipboard: a thread of its own reads the connection, answers each request
// and lets the text go when another client takes the clipboard.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/adapters.h"
#include "platform/linux/wayland_handles.h"
#include "util/file_descriptor.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace lirra::platform::linux_adapters {
namespace {

// The names under which applications ask for plain text: Wayland's, and X11's that XWayland
// passes on.
constexpr std::array<const char*, 5> kTextTypes = {"text/plain;charset=utf-8", "text/plain",
                                                   "UTF8_STRING", "TEXT", "STRING"};

struct DataControlManagerDestroy {
  void operator()(zwlr_data_control_manager_v1* manager) const {
    zwlr_data_control_manager_v1_destroy(manager);
  }
};
using DataControlManagerPtr =
    std::unique_ptr<zwlr_data_control_manager_v1, DataControlManagerDestroy>;

struct DataControlDeviceDestroy {
  void operator()(zwlr_data_control_device_v1* device) const {
    zwlr_data_control_device_v1_destroy(device);
  }
};
using DataControlDevicePtr = std::unique_ptr<zwlr_data_control_device_v1, DataControlDeviceDestroy>;

struct DataControlSourceDestroy {
  void operator()(zwlr_data_control_source_v1* source) const {
    zwlr_data_control_source_v1_destroy(source);
  }
};
using DataControlSourcePtr = std::unique_ptr<zwlr_data_control_source_v1, DataControlSourceDestroy>;

struct DataControlOfferDestroy {
  void operator()(zwlr_data_control_offer_v1* offer) const {
    zwlr_data_control_offer_v1_destroy(offer);
  }
};
using DataControlOfferPtr = std::unique_ptr<zwlr_data_control_offer_v1, DataControlOfferDestroy>;

// The connection and its globals; it stays where it was made, as the listeners point at it.
struct ClipboardConnection {
  WlDisplayPtr display;
  WlSeatPtr seat;
  DataControlManagerPtr manager;
  DataControlDevicePtr device;
  // What the compositor offers of the clipboard's current text: never read, let go when the next
  // one comes.
  DataControlOfferPtr offer;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t /*version*/) {
  auto& connection = *static_cast<ClipboardConnection*>(data);
  if (!connection.seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    connection.seat.reset(
        static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
  } else if (!connection.manager &&
             std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    connection.manager.reset(static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1)));
  }
}

void on_global_remove(void* /*data*/, wl_registry* /*registry*/, std::uint32_t /*name*/) {}

constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_data_offer(void* /*data*/, zwlr_data_control_device_v1* /*device*/,
                   zwlr_data_control_offer_v1* /*offer*/) {}

void on_selection(void* data, zwlr_data_control_device_v1* /*device*/,
                  zwlr_data_control_offer_v1* offer) {
  static_cast<ClipboardConnection*>(data)->offer.reset(offer);
}

// The seat went away; the device is dead, and so is every write from now on.
void on_finished(void* data, zwlr_data_control_device_v1* /*device*/) {
  static_cast<ClipboardConnection*>(data)->device.reset();
}

constexpr zwlr_data_control_device_v1_listener kDeviceListener = {on_data_offer, on_selection,
                                                                  on_finished, nullptr};

// The seat, the data-control manager and the seat's data device; none when either global is
// missing.
std::unique_ptr<ClipboardConnection> connect_clipboard() {
  auto connection = std::make_unique<ClipboardConnection>();
  connection->display.reset(wl_display_connect(nullptr));
  if (!connection->display) return nullptr;
  {
    WlRegistryPtr registry(wl_display_get_registry(connection->display.get()));
    wl_registry_add_listener(registry.get(), &kRegistryListener, connection.get());
    if (wl_display_roundtrip(connection->display.get()) < 0) return nullptr;
  }
  if (!connection->seat || !connection->manager) return nullptr;
  connection->device.reset(zwlr_data_control_manager_v1_get_data_device(connection->manager.get(),
                                                                        connection->seat.get()));
  zwlr_data_control_device_v1_add_listener(connection->device.get(), &kDeviceListener,
                                           connection.get());
  if (wl_display_roundtrip(connection->display.get()) < 0) return nullptr;
  return connection;
}

// The text on the clipboard while it is ours, and the source that offers it.
struct OwnedText {
  std::string text;
  DataControlSourcePtr source;
};

// A reader that closes its end of the pipe before it has the whole text (it quit, or it wanted
// only the start) ends that answer with EPIPE; SIGPIPE, whose default ends the process, stays
// blocked on the thread that answers.
void block_broken_pipe_signal() {
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
}

// Hands the text to a reader; the descriptor is the reader's pipe, ours to close.
void on_send(void* data, zwlr_data_control_source_v1* /*source*/, const char* /*mime_type*/,
             std::int32_t fd) {
  FileDescriptor pipe(fd);
  // Blocking, so that a text longer than the pipe holds goes out whole as the reader reads.
  const int flags = ::fcntl(pipe.get(), F_GETFL);
  if (flags >= 0) ::fcntl(pipe.get(), F_SETFL, flags & ~O_NONBLOCK);
  (void)write_all(pipe.get(), static_cast<OwnedText*>(data)->text);
}

// Another client took the clipboard.
void on_cancelled(void* data, zwlr_data_control_source_v1* /*source*/) {
  auto& owned = *static_cast<OwnedText*>(data);
  owned.source.reset();
  owned.text.clear();
}

constexpr zwlr_data_control_source_v1_listener kSourceListener = {on_send, on_cancelled};

// A write handed to the clipboard's thread; the caller waits for its result.
struct PendingWrite {
  std::string text;
  std::optional<ClipboardWrite> result;
};

class WaylandClipboard : public Clipboard {
 public:
  WaylandClipboard(std::unique_ptr<ClipboardConnection> connection, FileDescriptor wake)
      : connection_(std::move(connection)), wake_(std::move(wake)) {
    thread_ = std::thread([this] {
      block_broken_pipe_signal();
      serve();
    });
  }

  ~WaylandClipboard() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }

  WaylandClipboard(const WaylandClipboard&) = delete;
  WaylandClipboard& operator=(const WaylandClipboard&) = delete;

  ClipboardWrite set_text(std::string_view utf8) override {
    std::unique_lock lock(mutex_);
    // One write at a time: the next waits until the one before has its result.
    idle_.wait(lock, [&] { return !pending_ || stopping_; });
    if (stopping_) return ClipboardWrite::Failed;
    pending_.emplace(PendingWrite{std::string(utf8), std::nullopt});
    wake();
    done_.wait(lock, [&] { return pending_->result.has_value(); });
    const ClipboardWrite result = *pending_->result;
    pending_.reset();
    idle_.notify_all();
    return result;
  }

 private:
  wl_display* display() const { return connection_->display.get(); }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // The clipboard's thread: reads the connection, and takes each write handed to it.
  void serve() {
    while (wait_for_work()) {
      wl_display_dispatch_pending(display());
      take_pending_write();
    }
    std::lock_guard lock(mutex_);
    if (pending_ && !pending_->result) pending_->result = ClipboardWrite::Failed;
    done_.notify_all();
  }

  // Waits until the compositor sent something or a write or the end is asked for; false once
  // the clipboard ends or the connection is gone.
  bool wait_for_work() {
    while (wl_display_prepare_read(display()) != 0) wl_display_dispatch_pending(display());
    wl_display_flush(display());
    std::array<pollfd, 2> waiters{
        {{wl_display_get_fd(display()), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    const int ready = ::poll(waiters.data(), waiters.size(), -1);
    if (ready > 0 && (waiters[0].revents & POLLIN) != 0) {
      if (wl_display_read_events(display()) < 0) return false;
    } else {
      wl_display_cancel_read(display());
    }
    if ((waiters[0].revents & (POLLERR | POLLHUP)) != 0) return false;
    if ((waiters[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    std::lock_guard lock(mutex_);
    return !stopping_;
  }

  void take_pending_write() {
    std::unique_lock lock(mutex_);
    if (!pending_ || pending_->result) return;
    std::string text = pending_->text;
    lock.unlock();
    const ClipboardWrite result = place(std::move(text));
    lock.lock();
    pending_->result = result;
    done_.notify_all();
  }

  // Offers the text as the clipboard's, and waits until the compositor has made it so.
  ClipboardWrite place(std::string text) {
    if (!connection_->device) return ClipboardWrite::Failed;
    auto owned = std::make_unique<OwnedText>();
    owned->text = std::move(text);
    owned->source.reset(
        zwlr_data_control_manager_v1_create_data_source(connection_->manager.get()));
    zwlr_data_control_source_v1_add_listener(owned->source.get(), &kSourceListener, owned.get());
    for (const char* type : kTextTypes)
      zwlr_data_control_source_v1_offer(owned->source.get(), type);
    zwlr_data_control_device_v1_set_selection(connection_->device.get(), owned->source.get());
    // The text before goes: its source is cancelled by the compositor, or by us here.
    owned_ = std::move(owned);
    if (wl_display_roundtrip(display()) < 0) return ClipboardWrite::Failed;
    return owned_->source ? ClipboardWrite::Done : ClipboardWrite::Busy;
  }

  std::unique_ptr<ClipboardConnection> connection_;
  FileDescriptor wake_;
  std::unique_ptr<OwnedText> owned_;  // the clipboard's thread's alone
  std::mutex mutex_;
  std::condition_variable done_;
  std::condition_variable idle_;
  std::optional<PendingWrite> pending_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything else is there
};

}  // namespace

std::shared_ptr<Clipboard> make_wayland_clipboard() {
  auto connection = connect_clipboard();
  if (!connection) return nullptr;
  FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.is_open()) return nullptr;
  return std::make_shared<WaylandClipboard>(std::move(connection), std::move(wake));
}

}  // namespace lirra::platform::linux_adapters
