// An io_context run by a thread of its own, as the agent's loop is, and a way
// for the test's thread to run a step on it and wait for the result.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

namespace quillvex::testing {

class LoopThread {
 public:
  LoopThread() : thread_([this] { ioc.run(); }) {}
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `fn` on the loop and returns what it returns; a step that has not
  // run within a minute fails the test (and returns a default value).
  template <typename F>
  auto call(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    using Held = std::conditional_t<std::is_void_v<R>, int, R>;
    auto done = std::make_shared<std::promise<Held>>();
    auto fut = done->get_future();
    boost::asio::post(ioc, [&fn, done] {
      if constexpr (std::is_void_v<R>) {
        fn();
        done->set_value(0);
      } else {
        done->set_value(fn());
      }
    });
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not run the step within a minute";
      std::abort();  // the step still refers to this frame
    }
    if constexpr (!std::is_void_v<R>) return fut.get();
  }

  // Lets the loop end once nothing is left to do, and waits for it.
  void stop() {
    work_.reset();
    ioc.stop();
    if (thread_.joinable()) thread_.join();
  }

  boost::asio::io_context ioc{1};

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc.get_executor()};
  std::thread thread_;
};

}  // namespace quillvex::testing
