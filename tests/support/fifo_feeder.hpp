// A writer for a FIFO that a test puts where a file is expected.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tarn::test {

// Opens a FIFO for writing as soon as someone opens it for reading, writes `text` and closes it:
// a reader that should never have opened it finds content, and one that never does leaves the
// writer waiting, without blocking it, until it is stopped.
class FifoFeeder {
 public:
  FifoFeeder(std::filesystem::path fifo, std::string text)
      : thread_([this, fifo = std::move(fifo), text = std::move(text)] {
          // A reader gone before the write is an error of the write, not the end of the test.
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
          while (!stop_) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
              continue;
            }
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
            return;
          }
        }) {}
  ~FifoFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarn::test
