// Handing raised alerts to the appliance's event log.
#pragma once

// The appliance's command-line logger.
inline constexpr const char* PUSH_LOG_TOOL = "/sbin/log_tool";
// Alerts sent per call; the rest wait for the next poll.
inline constexpr int PUSH_BATCH = 20;

// Sends the oldest waiting alerts (at most PUSH_BATCH) through PUSH_LOG_TOOL,
// one run per alert, and stamps each one the logger took (exit status 0).
// Runs with no transaction open. Alerts the logger did not take stay waiting.
// The SQLite result of the query (callers may ignore it).
int push_alerts();

// push_alerts through another logger program (absolute path).
int push_alerts_via(const char* tool);
