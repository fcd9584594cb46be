// Acts run at named hold points, for stress rounds: a cut, a close or a
// move started while a thread stands in the window a hold point marks, so
// that a round lands there far more often than by chance. The passing thread
// waits for the act, up to a bound, then goes on: an act that needs the
// passing thread (a close waiting for its call's pick) only delays it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace rillet {

// While it lives, each pass of an `rpc::holdPoint()` first runs what was
// installed before it (the jitter), then fires the trap armed at that name,
// if any: the trap aims its act from the passing thread, the act runs on a
// thread of its own, and the passing thread waits until the act returns or
// passes the trap's release point, or the trap's bound passed. A trap lets
// `skip` passes go by, then fires on the next `times`. Of the traps armed
// at one point, the first takes each pass; a pass it aimed at nothing goes
// on to the next. Passes come from any thread at any time: with
// no trap of their name armed they take no lock.
class holdTraps {
 public:
  using act = std::function<void()>;
  // Runs on the passing thread when the trap fires, and gives the act: it
  // may read what that thread is doing. Quick, and takes no lock a passing
  // thread may hold.
  using aim = std::function<act()>;
  static constexpr size_t kMaxTraps = 24;

  holdTraps();
  // Disarms, then lets the previous operation back in.
  ~holdTraps();
  holdTraps(const holdTraps&) = delete;
  holdTraps& operator=(const holdTraps&) = delete;

  struct trap {
    std::string point;
    int skip = 0;  // passes that go by before the first that fires
    int times = 1;
    std::chrono::microseconds wait{0};
    std::string what;       // names the act, for describe()
    std::string releaseAt{};  // a hold point the act passes; empty: none
    // With a release point: a hold point the passing thread passes after
    // it went on. The act, having let it go, waits there (up to `wait`)
    // until it passes this one, so what the passing thread does up to it
    // comes before the act's next steps. Empty: the act goes on at once.
    std::string resumeAt{};
    aim a;
  };
  // False when kMaxTraps were armed since the last disarm. The act may run
  // long (a close that waits for the passing thread's call); the hold
  // points it passes fire nothing, and its release point lets the passing
  // thread go on.
  bool arm(trap t);
  // No trap fires after this returns; waits for every act begun to end.
  void disarm();
  // Every trap armed since the last disarm, and how often it fired.
  std::string describe() const;

 private:
  struct shared;  // what passes reach, kept alive by the installed operation
  std::shared_ptr<shared> state_;
};

}  // namespace rillet
