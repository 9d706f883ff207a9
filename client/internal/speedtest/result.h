#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace client::speedtest {

// One measurement as the backend receives it. Latencies and durations are
// whole milliseconds, rates megabits per second, packet loss a percentage.
struct Result {
  double Ping = 0;
  double Jitter = 0;
  double MinLatency = 0;
  double MaxLatency = 0;
  double Download = 0;
  double Upload = 0;
  double PacketLoss = 0;
  double TestDurationPing = 0;
  double TestDurationDownload = 0;
  double TestDurationUpload = 0;
  double TestDurationTotal = 0;
  std::string ExternalIP{};
  std::string ClientLat{};
  std::string ClientLon{};
  std::string ISP{};
  std::string Hostname{};
  std::string ConnectionType{};
  std::string ServerName{};
  std::string ServerID{};
  std::string ServerHost{};
  std::string ServerCountry{};
  std::string ServerSponsor{};
  std::string ServerLat{};
  std::string ServerLon{};
  double ServerDistance = 0;
  std::string Status = "completed";
  std::optional<std::string> SpeedtestURL{};
  std::string MeasuredAt{};
};

// The compact JSON document: keys in field order, empty texts of the
// client and server fields left out, "speedtest_url" null when absent. A
// number that is not finite cannot be written and is an error.
platform::Result<std::string> EncodeResult(const Result& result);

}  // namespace client::speedtest
