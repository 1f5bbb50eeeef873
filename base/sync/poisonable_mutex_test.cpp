#include "base/sync/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillmere::base::sync {
namespace {

TEST(PoisonableMutex, AHolderEndedByAnExceptionLeavesItUnusableForGood) {
  PoisonableMutex mutex;
  { PoisonableMutex::Lock lock(mutex); }
  EXPECT_TRUE(PoisonableMutex::Lock(mutex).usable());

  // An exception already in flight when the lock is taken is not the holder's fault.
  try {
    struct TakesTheLockWhileUnwinding {
      PoisonableMutex& mutex;
      ~TakesTheLockWhileUnwinding() { EXPECT_TRUE(PoisonableMutex::Lock(mutex).usable()); }
    } unwinding{mutex};
    throw std::runtime_error("before the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(PoisonableMutex::Lock(mutex).usable());

  EXPECT_THROW(
      {
        PoisonableMutex::Lock lock(mutex);
        throw std::runtime_error("half-changed tables");
      },
      std::runtime_error);
  EXPECT_FALSE(PoisonableMutex::Lock(mutex).usable());
  EXPECT_FALSE(PoisonableMutex::Lock(mutex).usable());
}

}  // namespace
}  // namespace quillmere::base::sync
