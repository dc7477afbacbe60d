#pragma once

// Process-wide runtime services: the structured log and diagnostics bundle, crash
// reporting and the runtime guard.
#include "platform/crash_report.h"
#include "platform/diagnostics_bundle.h"
#include "platform/runtime_guard.h"
#include "platform/structured_log.h"
