/*
 * Exercises OpenDeliveryFile against real files in a temporary directory, using short retry waits.
 * The tests check that it keeps existing content, creates a missing file, holds out other writers,
 * and ends in a FatalExit once its attempts are used up. Waits are counted through run_.random: a
 * copy taken before the call is later advanced and compared with the run's generator.
 */
#include "delivery/delivery_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "frame/fatal.h"
#include "support/fatal_of.h"
#include "support/temp_dir.h"

namespace pv {
namespace {

using test::FatalOf;

constexpr uint32_t kHold = os::kAccessWriteOnly | os::kShareDenyWrite;

class DeliveryFileTest : public ::testing::Test {
 protected:

  // Whether run_.random was drawn exactly `draws` times since `before`.
  bool DrawnTimes(Random before, int draws) {
    // Advances the by-value copy, then compares the next value of each generator. With draws = 20,
    // the 21st values must agree. Copying run_.random keeps the check itself from drawing on the
    // run's generator.
    for (int i = 0; i < draws; ++i) before.Next();
    Random now = run_.random;
    return now.Next() == before.Next();
  }

  test::TempDir dir_;
  pv::Run run_;
  // Waits of a few milliseconds, polled every millisecond.
  DeliveryRetry fast_{20, 3, 1, 1};
};

TEST_F(DeliveryFileTest, ExistingFileOpensAtItsStartUntruncatedAndHeld) {
  const std::string name = dir_.At("box");
  test::WriteFile(name, "abcdef");
  os::File file;
  // False means the file was already there; a newly created one gives true.
  EXPECT_FALSE(OpenDeliveryFile(run_, file, name, fast_));
  EXPECT_EQ(file.TakeError(), 0u);
  os::File other;
  EXPECT_EQ(other.Open(name, kHold, os::OpenAction::kOpenExisting), os::kSharingViolation);
  // Two bytes over "abcdef" tell the cases apart: "XYcdef" needs a start at offset 0 without
  // truncation, while appending would give "abcdefXY" and truncating "XY".
  EXPECT_EQ(file.Write("XY"), 0u);
  file.Close();
  EXPECT_EQ(test::ReadFile(name), "XYcdef");
}

TEST_F(DeliveryFileTest, MissingFileIsCreatedAndKeepsOtherWritersOut) {
  const std::string name = dir_.At("new");
  os::File file;
  EXPECT_TRUE(OpenDeliveryFile(run_, file, name, fast_));
  EXPECT_EQ(file.TakeError(), 0u);
  EXPECT_TRUE(dir_.Exists("new"));
  os::File other;
  EXPECT_EQ(other.Open(name, kHold, os::OpenAction::kOpenExisting), os::kSharingViolation);
  EXPECT_EQ(file.Write("m"), 0u);
  file.Close();
  EXPECT_EQ(test::ReadFile(name), "m");
}

struct RefusedCase {
  const char* what;
  os::ErrorCode code;
};

TEST_F(DeliveryFileTest, EveryRefusalIsRetriedTwentyTimesThenFatal) {
  const RefusedCase cases[] = {
      {"held", os::kSharingViolation},
      {"no directory", os::kPathNotFound},
      {"symbolic link", os::kAccessDenied},
      {"device", os::kAccessDenied},
      {"FIFO nobody reads", os::kAccessDenied},  // must not wait for a reader
      {"FIFO with a reader", os::kAccessDenied},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name;
    os::File holder;
    int reader = -1;
    const std::string what = c.what;
    if (what == "held") {
      name = dir_.At("held");
      test::WriteFile(name, "kept");
      ASSERT_EQ(holder.Open(name, kHold, os::OpenAction::kOpenExisting), 0u);
    } else if (what == "no directory") {
      name = dir_.At("missing/box");
    } else if (what == "symbolic link") {
      test::WriteFile(dir_.At("target"), "kept");
      name = dir_.At("link");
      ASSERT_EQ(symlink(dir_.At("target").c_str(), name.c_str()), 0);
    } else if (what == "device") {
      name = "/dev/null";
    } else {
      name = dir_.At(what == "FIFO nobody reads" ? "fifo" : "read fifo");
      ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
      if (what == "FIFO with a reader") {
        // O_NONBLOCK lets this open return although no writer exists. With a reader present, a
        // plain write-only open of the FIFO would succeed, so this case shows that the refusal
        // doesn't depend on a missing reader.
        reader = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
      }
    }
    Random before = run_.random;
    os::File file;
    FatalExit e = FatalOf([&] { OpenDeliveryFile(run_, file, name, fast_); });
    EXPECT_EQ(e.log_text,
              "FATAL ERROR: Cannot open file (7) " + name + ". Code=" + std::to_string(c.code));
    EXPECT_NE(e.console.find("Cannot open file (7) " + name + "\r\n"), std::string::npos);
    EXPECT_TRUE(DrawnTimes(before, 20)) << "not one wait after each of the 20 attempts";
    if (reader >= 0) {
      char byte;
      // End of file gives 0 and an empty pipe with a writer gives -1, so only a byte actually
      // written makes this fail.
      EXPECT_LE(read(reader, &byte, 1), 0) << "something was written into the FIFO";
      close(reader);
    }
  }
  EXPECT_EQ(dir_.Read("held"), "kept");
  // Unchanged content shows that the link was not followed for writing.
  EXPECT_EQ(dir_.Read("target"), "kept");
  EXPECT_FALSE(dir_.Exists("missing"));
}

TEST_F(DeliveryFileTest, AWaitEndsAsSoonAsTheHolderLetsGo) {
  const std::string name = dir_.At("box");
  test::WriteFile(name, "old");
  os::File holder;
  ASSERT_EQ(holder.Open(name, kHold, os::OpenAction::kOpenExisting), 0u);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.Close();
  });
  // One attempt and one long window: only a retry inside the window can
  // succeed.
  Random before = run_.random;
  os::File file;
  bool returned = false;
  // An exception leaving the test here would destroy a joinable std::thread and terminate the
  // process, so it is caught and the join below is reached on both paths.
  try {
    OpenDeliveryFile(run_, file, name, DeliveryRetry{1, 20000, 1, 2});
    returned = true;
  } catch (const FatalExit& e) {
    ADD_FAILURE() << e.log_text;
  }
  release.join();
  ASSERT_TRUE(returned);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.TakeError(), 0u);
  // The draw belongs to the wait, not to each poll inside it: one attempt draws once, however
  // often it polls before the release after about 100 ms.
  EXPECT_TRUE(DrawnTimes(before, 1));
}

}  // namespace
}  // namespace pv
