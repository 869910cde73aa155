#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <future>
#include <system_error>

#include "tests/common/test_env.h"
#include "web/connection_workers.h"

namespace ostral {
namespace {

using namespace std::chrono_literals;

// Out of threads (a task or process limit), the connection that needs a new
// one is refused as when every thread is busy; the next one is served once
// threads can be made again.
TEST(ConnectionWorkers, AThreadThatCannotBeStartedRefusesOnlyThatJob) {
  EXPECT_TRUE(test::RunUnprivileged([] {
    ConnectionWorkers workers(4);
    rlimit previous{};
    ::getrlimit(RLIMIT_NPROC, &previous);
    const rlimit none{0, previous.rlim_max};
    ::setrlimit(RLIMIT_NPROC, &none);
    bool accepted = true;
    try {
      accepted = workers.Submit([] {});
    } catch (const std::system_error &error) {
      ADD_FAILURE() << "Submit threw: " << error.what();
    }
    ::setrlimit(RLIMIT_NPROC, &previous);
    EXPECT_FALSE(accepted);

    std::promise<void> ran;
    auto done = ran.get_future();
    EXPECT_TRUE(workers.Submit([&ran] { ran.set_value(); }));
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    workers.Shutdown();
  }));
}

} // namespace
} // namespace ostral
