/*
 * Turns one measurement record into the JSON text that the scheduler posts and keeps. Table order
 * is output order: numbers first, then texts, then the fields with rules of their own. Writer
 * calls go unchecked along the way; the closing Finish yields either the document or the error.
 */
#include "client/internal/speedtest/result.h"

#include <utility>

#include "platform/json/writer.h"

namespace client::speedtest {

platform::Result<std::string> EncodeResult(const Result& r) {
  platform::json::Writer w;
  w.BeginObject();
  const std::pair<const char*, double> measures[] = {
      {"ping", r.Ping},
      {"jitter", r.Jitter},
      {"min_latency", r.MinLatency},
      {"max_latency", r.MaxLatency},
      {"download", r.Download},
      {"upload", r.Upload},
      {"packet_loss", r.PacketLoss},
      {"test_duration_ping", r.TestDurationPing},
      {"test_duration_download", r.TestDurationDownload},
      {"test_duration_upload", r.TestDurationUpload},
      {"test_duration_total", r.TestDurationTotal},
  };
  // Zeros are written too, so a measure that was never set still appears as 0.
  for (const auto& [key, value] : measures) {
    w.Key(key);
    w.Double(value);
  }
  // Pointers into r spare copying the strings; r outlives the table.
  const std::pair<const char*, const std::string*> texts[] = {
      {"external_ip", &r.ExternalIP},   {"client_lat", &r.ClientLat},         {"client_lon", &r.ClientLon},
      {"isp", &r.ISP},                  {"hostname", &r.Hostname},            {"connection_type", &r.ConnectionType},
      {"server_name", &r.ServerName},   {"server_id", &r.ServerID},           {"server_host", &r.ServerHost},
      {"server_country", &r.ServerCountry}, {"server_sponsor", &r.ServerSponsor}, {"server_lat", &r.ServerLat},
      {"server_lon", &r.ServerLon},
  };
  for (const auto& [key, value] : texts) {
    // Status and measured_at bypass this test and are written even when empty.
    if (value->empty()) continue;
    w.Key(key);
    w.String(*value);
  }
  w.Key("server_distance");
  w.Double(r.ServerDistance);
  w.Key("status");
  w.String(r.Status);
  w.Key("speedtest_url");
  if (r.SpeedtestURL) {
    w.String(*r.SpeedtestURL);
  } else {
    w.Null();
  }
  w.Key("measured_at");
  w.String(r.MeasuredAt);
  w.EndObject();
  return std::move(w).Finish();
}

}  // namespace client::speedtest
