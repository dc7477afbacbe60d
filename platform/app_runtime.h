#pragma once

// Process-wide runtime services: the structured log and crash reporting.
#include "platform/crash_report.h"
#include "platform/structured_log.h"
