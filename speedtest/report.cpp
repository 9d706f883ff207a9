/*
 * Builds the report by streaming keys and values into a single JSON writer, in the order
 * timestamp, user, servers. The helpers write into that same writer at its current position, so
 * each Key must be followed by exactly one value and each Begin call by its End. Durations are
 * written as whole nanoseconds.
 */
#include "speedtest/report.h"

#include <time.h>

#include <optional>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/json/writer.h"

namespace speedtest {

namespace json = platform::json;

namespace {

// The key is written even without a value, so a reader can tell a test that has not run (null)
// from one that took no time (0).
void WriteDuration(json::Writer& w, const char* key, const std::optional<Duration>& d) {
  w.Key(key);
  if (d) {
    w.Int(d->count());
  } else {
    w.Null();
  }
}

void WriteServer(json::Writer& w, const Server& s) {
  w.BeginObject();
  // The array holds pointers into `s`, so no string is copied. Latitude and longitude are text in
  // the record and stay JSON strings, while the distance below is a number.
  const std::pair<const char*, const std::string*> texts[] = {
      {"url", &s.URL},         {"lat", &s.Lat},         {"lon", &s.Lon}, {"name", &s.Name},
      {"country", &s.Country}, {"sponsor", &s.Sponsor}, {"id", &s.ID},   {"host", &s.Host}};
  for (const auto& [key, value] : texts) {
    w.Key(key);
    w.String(*value);
  }
  w.Key("distance");
  w.Double(s.Distance);
  // Counts go out unchanged, so a server whose pre-measurement failed shows a latency of -1.
  const std::pair<const char*, Duration> durations[] = {
      {"latency", s.Latency}, {"max_latency", s.MaxLatency}, {"min_latency", s.MinLatency}, {"jitter", s.Jitter}};
  for (const auto& [key, value] : durations) {
    w.Key(key);
    w.Int(value.count());
  }
  w.Key("dl_speed");
  w.Double(s.DLSpeed.value);
  w.Key("ul_speed");
  w.Double(s.ULSpeed.value);
  w.Key("test_duration");
  w.BeginObject();
  WriteDuration(w, "ping", s.TestDuration.Ping);
  WriteDuration(w, "download", s.TestDuration.Download);
  WriteDuration(w, "upload", s.TestDuration.Upload);
  WriteDuration(w, "total", s.TestDuration.Total);
  w.EndObject();
  w.Key("packet_loss");
  w.BeginObject();
  w.Key("sent");
  w.Int(s.PacketLoss.Sent);
  w.Key("dup");
  w.Int(s.PacketLoss.Dup);
  w.Key("max");
  w.Int(s.PacketLoss.Max);
  w.EndObject();
  w.EndObject();
}

// The local time as "2006-01-02 15:04:05.000".
std::string Timestamp() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // localtime_r fills this local struct rather than the static one used by localtime, so reports
  // made in several threads do not overwrite each other's time.
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  // The division truncates, so 999,999,999 ns gives "999" and the fraction never grows to four
  // digits; 7 ms is padded to "007".
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03d}", local, now.tv_nsec / 1'000'000);
}

}  // namespace

platform::Result<std::string> Report(const User* user, const Servers& servers) {
  json::Writer w;
  w.BeginObject();
  w.Key("timestamp");
  w.String(Timestamp());
  w.Key("user_info");
  if (user) {
    w.BeginObject();
    const std::pair<const char*, const std::string*> fields[] = {
        {"ip", &user->IP}, {"lat", &user->Lat}, {"lon", &user->Lon}, {"isp", &user->Isp}};
    for (const auto& [key, value] : fields) {
      w.Key(key);
      w.String(*value);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("servers");
  w.BeginArray();
  for (const auto& s : servers) WriteServer(w, *s);
  w.EndArray();
  w.EndObject();
  return std::move(w).Finish();
}

}  // namespace speedtest
