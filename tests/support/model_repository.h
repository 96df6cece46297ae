#pragma once

// The model repository on loopback, for the program's model downloads (the automation build
// takes its address from LIRRA_MODEL_REPOSITORY, and the digests to expect from
// LIRRA_MODEL_DIGESTS). Each catalogue model has a file of its own bytes, answered at its file
// name as the test sets it:
//
//   lirra::testing::ModelRepository repository;       // "small.en" trickles, the rest is whole
//   repository.address();                             // "http://127.0.0.1:<port>"
//   repository.digests();                              // "<id>=<sha256>,..." of every file
//   repository.serve("base.en", Serve::DropMidBody);   // how later requests for it are answered
//   repository.release("base.en");                     // held answers send the rest
//   repository.requests("base.en");                    // how often its file was asked for
//   repository.requested();                            // every path asked for, in order
//
// "small.en", the download of a first run, trickles unless the test says otherwise: the download
// shows as 42 % done for minutes and neither finishes nor fails while a test runs, so a program
// on a first run comes as far as it goes and then stays put. Unknown paths are answered 404.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "loopback_server.h"
#include "models/catalogue.h"
#include "signing_support.h"

namespace lirra::testing {

class ModelRepository {
 public:
  // How the repository answers for one model file.
  enum class Serve {
    Whole,        // the file, with its length
    DropMidBody,  // the length, half the file, then the connection breaks
    Altered,      // the file with one byte changed, so its digest is another
    Held,         // half the file, then nothing more until released (or the repository ends)
    Trickle,      // kTrickleBytes announced, kTrickleFirstBytes at once, then a byte every 50 ms
  };
  static constexpr std::size_t kTrickleBytes = 1'000'000;
  static constexpr std::size_t kTrickleFirstBytes = 420'000;

  ModelRepository() {
    for (const auto& model : models::catalogue()) {
      // The files are small: a test's small disk holds a first-run download's part beside them.
      const std::size_t size = model.id == "small.en"         ? 64 * 1024
                               : model.id == "large-v3-turbo" ? 1024 * 1024
                                                              : 256 * 1024;
      std::string bytes(size, '\0');
      for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7919 + model.id.size() * 131) >> 3);
      }
      files_[model.file] = File{model.id, std::move(bytes),
                                model.id == "small.en" ? Serve::Trickle : Serve::Whole, false};
    }
    server_.routes().Get(R"(/(.*))",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           answer(request, response);
                         });
    if (!server_.start()) throw std::runtime_error("the model repository cannot listen");
  }
  ModelRepository(const ModelRepository&) = delete;
  ModelRepository& operator=(const ModelRepository&) = delete;

  std::string address() const { return server_.url(); }

  // "<id>=<sha256>,..." of every model's file.
  std::string digests() const {
    std::string text;
    for (const auto& [name, file] : files_) {
      if (!text.empty()) text += ',';
      text += file.id + "=" + sha256_hex(file.bytes);
    }
    return text;
  }

  const std::string& bytes(const std::string& id) const { return find(id).bytes; }
  std::size_t half(const std::string& id) const { return bytes(id).size() / 2; }

  // How later requests for the model are answered; an answer under way goes on as it began.
  void serve(const std::string& id, Serve how) {
    std::lock_guard lock(mutex_);
    find(id).serve = how;
  }
  // Held answers for the model send the rest of the file.
  void release(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      find(id).released = true;
    }
    server_.wake();
  }
  // How often the model's file was asked for.
  int requests(const std::string& id) {
    std::lock_guard lock(mutex_);
    return requests_[find(id).id];
  }
  // The paths asked for so far, in order.
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  struct File {
    std::string id;
    std::string bytes;
    Serve serve = Serve::Whole;
    bool released = false;
  };

  File& find(const std::string& id) { return const_cast<File&>(std::as_const(*this).find(id)); }
  const File& find(const std::string& id) const {
    for (const auto& [name, file] : files_) {
      if (file.id == id) return file;
    }
    throw std::invalid_argument("no model " + id);
  }

  bool released(const File& file) {
    std::lock_guard lock(mutex_);
    return file.released;
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    requested_.push_back(request.path);
    const auto found = files_.find(request.matches[1]);
    if (found == files_.end()) {
      response.status = 404;
      return;
    }
    File& file = found->second;
    ++requests_[file.id];
    const Serve how = file.serve;
    std::string body = how == Serve::Trickle ? std::string(kTrickleBytes, '\0') : file.bytes;
    lock.unlock();
    if (how == Serve::Altered) body[body.size() / 3] ^= 0x5a;
    const std::size_t length = body.size();
    if (how == Serve::Trickle) {
      response.set_content_provider(
          length, "application/octet-stream",
          [this, body = std::move(body)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return trickle(body, offset, sink);
          });
      return;
    }
    response.set_content_provider(length, "application/octet-stream",
                                  [this, &file, how, body = std::move(body)](
                                      std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    return halves(file, how, body, offset, sink);
                                  });
  }

  bool trickle(const std::string& body, std::size_t offset, httplib::DataSink& sink) {
    if (offset < kTrickleFirstBytes) {
      return sink.write(body.data() + offset, kTrickleFirstBytes - offset);
    }
    return server_.pause(std::chrono::milliseconds(50)) && sink.write(body.data() + offset, 1);
  }

  // The first half at once, then what `how` says.
  bool halves(const File& file, Serve how, const std::string& body, std::size_t offset,
              httplib::DataSink& sink) {
    const std::size_t half = body.size() / 2;
    if (offset < half) return sink.write(body.data() + offset, half - offset);
    if (how == Serve::DropMidBody) return false;
    // Until released; a client that has gone (a killed program) frees the thread too.
    while (how == Serve::Held && !released(file)) {
      if (!server_.pause(std::chrono::milliseconds(50)) || !sink.is_writable()) return false;
    }
    return sink.write(body.data() + offset, body.size() - offset);
  }

  std::map<std::string, File> files_;  // by file name
  std::mutex mutex_;
  std::map<std::string, int> requests_;
  std::vector<std::string> requested_;
  LoopbackServer<> server_;  // last: its handlers use the members above
};

}  // namespace lirra::testing
