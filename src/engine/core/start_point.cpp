/*
 * Forwards each start point reached to one process-wide observer hook, which tests replace through
 * observe_start_points_for_testing; the hook's notify call is made on the caller's thread.
 */
#include "engine/core/start_point.hpp"
#include "engine/core/start_point_testing.hpp"

#include <utility>

#include "support/observer_hook.hpp"

namespace kestrune::engine {

namespace {

constinit support::ObserverHook<SessionShared&, StartPoint> observer;

}  // namespace

void reached_start_point(SessionShared& shared, StartPoint point) {
  observer.notify(shared, point);
}

void observe_start_points_for_testing(StartPointObserver replacement) {
  observer.install(std::move(replacement));
}

}  // namespace kestrune::engine
