/*
 * Gives the wall clock as fractional seconds since the clock's epoch.
 */
#include "desktop/qt_text.h"

#include "core/clock.h"

#include <chrono>

namespace desktop {

double wall_seconds()
{
    return std::chrono::duration<double>(core::now().time_since_epoch()).count();
}

} // namespace desktop
